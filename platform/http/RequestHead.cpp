/*
 * Stores a request head as offsets and line indexes, and recycles heads through a process-wide
 * pool under a mutex. AddLine records each line in turn and chains known headers at once, while
 * unknown ones wait until GroupUnknown sorts and chains them after the last line. Both count the
 * length of the value joined with ", " and refuse one above kMaxValueLength. Text is found again
 * through a base pointer, so the offsets stay good if the buffer moves, as long as the new base is
 * passed.
 */
#include "platform/http/RequestHead.h"

#include <algorithm>
#include <vector>

#include "platform/ThreadSafety.h"
#include "platform/http/UrlText.h"

namespace Platform::Http {

namespace {

// Enough for the requests in flight on a busy server; idle connections hold
// none, so the pool is all their heads cost.
constexpr std::size_t kPooledHeads = 256;
constexpr std::size_t kPooledLines = 64;
constexpr std::size_t kPooledText = 4096;

struct CHeadPool {
    Tessaloom::CMutex m_Mutex;
    std::vector<std::unique_ptr<CRequestHead>> m_Heads GUARDED_BY(m_Mutex);
};

CHeadPool& Pool() {
    static CHeadPool pool;
    return pool;
}

}  // namespace

// A pooled head still holds the fields of its last request, so Reset must run before it is filled
// again. The lock's scope ends before a new head is allocated.
std::unique_ptr<CRequestHead> TakeRequestHead() {
    CHeadPool& pool = Pool();
    {
        Tessaloom::CMutexLock lock(pool.m_Mutex);
        if (!pool.m_Heads.empty()) {
            std::unique_ptr<CRequestHead> head = std::move(pool.m_Heads.back());
            pool.m_Heads.pop_back();
            return head;
        }
    }
    return std::make_unique<CRequestHead>();
}

void GiveRequestHead(std::unique_ptr<CRequestHead> head) {
    // An oversized head is freed here as the parameter goes out of scope, and so is one that finds
    // the pool full.
    if (!head || head->Oversized()) return;
    CHeadPool& pool = Pool();
    Tessaloom::CMutexLock lock(pool.m_Mutex);
    if (pool.m_Heads.size() >= kPooledHeads) return;
    // Reserved once, for the pool's upper bound, so later returns never reallocate under the lock.
    if (pool.m_Heads.capacity() == 0) pool.m_Heads.reserve(kPooledHeads);
    pool.m_Heads.push_back(std::move(head));
}

bool CRequestHead::Oversized() const {
    // Capacities are compared, not sizes, because Reset empties the tables without giving their
    // memory back.
    return m_Lines.capacity() > kPooledLines || m_Unknown.capacity() > kPooledLines ||
           m_UnknownLines.capacity() > kPooledLines || m_Scratch.capacity() > kPooledText ||
           m_Url.m_Text.capacity() > kPooledText || m_Url.m_Work.capacity() > kPooledText;
}

void CRequestHead::Reset() {
    m_Unknown.clear();
    m_UnknownLines.clear();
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

// `name` and `value` must point into the buffer that starts at `base`. A refused line leaves both
// the group and m_Lines unchanged.
bool CRequestHead::AddLine(int knownId, std::string_view name, std::string_view value, const char* base) {
    auto lineIndex = static_cast<std::int32_t>(m_Lines.size());
    CHeaderLine line;
    line.m_Name = static_cast<std::uint32_t>(name.data() - base);
    line.m_NameLength = static_cast<std::uint32_t>(name.size());
    line.m_Value = static_cast<std::uint32_t>(value.data() - base);
    line.m_ValueLength = static_cast<std::uint32_t>(value.size());

    if (knownId < 0) {
        m_UnknownLines.push_back(lineIndex);
        m_Lines.push_back(line);
        return true;
    }
    CHeaderGroup* group = &m_Known[static_cast<std::size_t>(knownId)];
    // The test is on the count, not the length, so an empty first value still gets its separator:
    // "" and then "abc" come to 0 + 2 + 3 = 5. The sum is 64 bits wide and is checked before it is
    // narrowed.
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

bool CRequestHead::GroupUnknown(const char* base) {
    auto name = [&](std::int32_t index) {
        const CHeaderLine& line = m_Lines[static_cast<std::size_t>(index)];
        return Text(base, line.m_Name, line.m_NameLength);
    };
    auto less = [](std::string_view a, std::string_view b) {
        std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common; ++i) {
            char x = AsciiLower(a[i]);
            char y = AsciiLower(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    };
    // Lines of one name stay in arrival order.
    std::sort(m_UnknownLines.begin(), m_UnknownLines.end(), [&](std::int32_t a, std::int32_t b) {
        std::string_view x = name(a);
        std::string_view y = name(b);
        if (less(x, y)) return true;
        // std::sort is not stable, so equal names are ordered by line index.
        return !less(y, x) && a < b;
    });
    m_Unknown.clear();
    for (std::size_t at = 0; at < m_UnknownLines.size();) {
        std::int32_t first = m_UnknownLines[at];
        CHeaderGroup& group = m_Unknown.emplace_back();
        group.m_First = first;
        std::uint64_t length = 0;
        std::int32_t last = -1;
        for (; at < m_UnknownLines.size() && EqualsNoCase(name(m_UnknownLines[at]), name(first)); ++at) {
            std::int32_t index = m_UnknownLines[at];
            CHeaderLine& line = m_Lines[static_cast<std::size_t>(index)];
            // The chain is rebuilt from scratch, so the group's last line is sure to end it.
            line.m_Next = -1;
            length += (group.m_Count == 0 ? 0 : 2) + std::uint64_t{line.m_ValueLength};
            if (last >= 0) m_Lines[static_cast<std::size_t>(last)].m_Next = index;
            last = index;
            ++group.m_Count;
        }
        if (length > kMaxValueLength) return false;
        group.m_Last = last;
        group.m_Length = static_cast<std::uint32_t>(length);
    }
    // The record lists unknown headers in order of first appearance.
    std::sort(m_Unknown.begin(), m_Unknown.end(),
              [](const CHeaderGroup& a, const CHeaderGroup& b) { return a.m_First < b.m_First; });
    return true;
}

// Gives the first line's value alone, not the joined one. An absent header and an empty value both
// come back empty; the group's m_Count tells them apart.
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
        {"GET", HttpVerbGET},
        {"POST", HttpVerbPOST},
        {"HEAD", HttpVerbHEAD},
        {"PUT", HttpVerbPUT},
        {"DELETE", HttpVerbDELETE},
        {"OPTIONS", HttpVerbOPTIONS},
        {"TRACE", HttpVerbTRACE},
        {"CONNECT", HttpVerbCONNECT},
        {"TRACK", HttpVerbTRACK},
        {"MOVE", HttpVerbMOVE},
        {"COPY", HttpVerbCOPY},
        {"PROPFIND", HttpVerbPROPFIND},
        {"PROPPATCH", HttpVerbPROPPATCH},
        {"MKCOL", HttpVerbMKCOL},
        {"LOCK", HttpVerbLOCK},
        {"UNLOCK", HttpVerbUNLOCK},
        {"SEARCH", HttpVerbSEARCH},
    };
    // The comparison is exact, so "get" falls through to HttpVerbUnknown.
    for (const CVerbName& verb : kVerbs)
        if (verb.m_Name == method) return verb.m_Verb;
    return HttpVerbUnknown;
}

}  // namespace Platform::Http
