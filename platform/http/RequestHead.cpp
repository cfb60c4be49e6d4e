#include "platform/http/RequestHead.h"

#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace {

std::uint32_t NameHash(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(AsciiLower(c));
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

void CRequestHead::Reset() {
    for (const CHeaderGroup& group : m_Unknown) m_Slots[group.m_Slot] = -1;
    m_Unknown.clear();
    m_Hashes.clear();
    m_Lines.clear();
    m_Known.fill(CHeaderGroup{});
    m_Method = m_MethodLength = m_Target = m_TargetLength = 0;
    m_Version = 11;
    m_Verb = HttpVerbUnknown;
    m_HeadLength = 0;
    m_Chunked = false;
    m_HasContentLength = false;
    m_ContentLength = 0;
    m_Expect100 = false;
    m_CloseRequested = false;
}

std::int32_t CRequestHead::FindUnknown(std::string_view name, std::uint32_t hash, const char* base) const {
    std::size_t mask = m_Slots.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        std::int32_t index = m_Slots[slot];
        if (index < 0) return -1;
        const CHeaderGroup& group = m_Unknown[static_cast<std::size_t>(index)];
        const CHeaderLine& first = m_Lines[static_cast<std::size_t>(group.m_First)];
        if (m_Hashes[static_cast<std::size_t>(index)] == hash &&
            EqualsNoCase(Text(base, first.m_Name, first.m_NameLength), name))
            return index;
    }
}

void CRequestHead::GrowSlots() {
    std::size_t size = m_Slots.empty() ? 64 : m_Slots.size() * 2;
    m_Slots.assign(size, -1);
    for (std::size_t index = 0; index < m_Unknown.size(); ++index) {
        std::size_t slot = m_Hashes[index] & (size - 1);
        while (m_Slots[slot] >= 0) slot = (slot + 1) & (size - 1);
        m_Slots[slot] = static_cast<std::int32_t>(index);
        m_Unknown[index].m_Slot = static_cast<std::uint32_t>(slot);
    }
}

bool CRequestHead::AddLine(int knownId, std::string_view name, std::string_view value, const char* base) {
    auto lineIndex = static_cast<std::int32_t>(m_Lines.size());
    CHeaderLine line;
    line.m_Name = static_cast<std::uint32_t>(name.data() - base);
    line.m_NameLength = static_cast<std::uint32_t>(name.size());
    line.m_Value = static_cast<std::uint32_t>(value.data() - base);
    line.m_ValueLength = static_cast<std::uint32_t>(value.size());

    CHeaderGroup* group = nullptr;
    if (knownId >= 0) {
        group = &m_Known[static_cast<std::size_t>(knownId)];
    } else {
        if ((m_Unknown.size() + 1) * 2 > m_Slots.size()) GrowSlots();
        std::uint32_t hash = NameHash(name);
        std::int32_t index = FindUnknown(name, hash, base);
        if (index < 0) {
            std::size_t slot = hash & (m_Slots.size() - 1);
            while (m_Slots[slot] >= 0) slot = (slot + 1) & (m_Slots.size() - 1);
            index = static_cast<std::int32_t>(m_Unknown.size());
            m_Slots[slot] = index;
            m_Unknown.emplace_back();
            m_Unknown.back().m_Slot = static_cast<std::uint32_t>(slot);
            m_Hashes.push_back(hash);
        }
        group = &m_Unknown[static_cast<std::size_t>(index)];
    }
    std::uint64_t length = group->m_Count == 0 ? value.size() : std::uint64_t{group->m_Length} + 2 + value.size();
    if (length > kMaxValueLength) return false;
    group->m_Length = static_cast<std::uint32_t>(length);
    if (group->m_Count++ == 0)
        group->m_First = lineIndex;
    else
        m_Lines[static_cast<std::size_t>(group->m_Last)].m_Next = lineIndex;
    group->m_Last = lineIndex;
    m_Lines.push_back(line);
    return true;
}

std::string_view CRequestHead::FirstValue(const char* base, int id) const {
    const CHeaderGroup& group = Known(id);
    if (group.m_Count == 0) return {};
    const CHeaderLine& line = m_Lines[static_cast<std::size_t>(group.m_First)];
    return Text(base, line.m_Value, line.m_ValueLength);
}

HTTP_VERB VerbFromMethod(std::string_view method) {
    struct CVerbName {
        std::string_view m_Name;
        HTTP_VERB m_Verb;
    };
    static constexpr CVerbName kVerbs[] = {
        {"GET", HttpVerbGET},         {"POST", HttpVerbPOST},         {"HEAD", HttpVerbHEAD},
        {"PUT", HttpVerbPUT},         {"DELETE", HttpVerbDELETE},     {"OPTIONS", HttpVerbOPTIONS},
        {"TRACE", HttpVerbTRACE},     {"CONNECT", HttpVerbCONNECT},   {"TRACK", HttpVerbTRACK},
        {"MOVE", HttpVerbMOVE},       {"COPY", HttpVerbCOPY},         {"PROPFIND", HttpVerbPROPFIND},
        {"PROPPATCH", HttpVerbPROPPATCH}, {"MKCOL", HttpVerbMKCOL},   {"LOCK", HttpVerbLOCK},
        {"UNLOCK", HttpVerbUNLOCK},   {"SEARCH", HttpVerbSEARCH},
    };
    for (const CVerbName& verb : kVerbs)
        if (verb.m_Name == method) return verb.m_Verb;
    return HttpVerbUnknown;
}

}  // namespace Platform::Http
