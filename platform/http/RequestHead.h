// One parsed request head, kept as offsets into the connection's read buffer
// until it is written into the application's buffer. A connection holds one
// only while it reads and answers a request; heads go back to a shared pool
// in between, so that an idle connection costs nothing for them and a busy
// server allocates nothing once it is warm.
#pragma once

#include <memory>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HttpApi.h"
#include "platform/http/CookedUrl.h"

namespace Platform::Http {

struct CHeaderLine {
    std::uint32_t m_Name = 0;
    std::uint32_t m_NameLength = 0;
    std::uint32_t m_Value = 0;
    std::uint32_t m_ValueLength = 0;
    std::int32_t m_Next = -1;  // the next line of the same header
};

// All lines of one header; they reach the application joined with ", ".
struct CHeaderGroup {
    std::int32_t m_First = -1;
    std::int32_t m_Last = -1;
    std::uint32_t m_Count = 0;
    std::uint32_t m_Length = 0;  // of the joined value
};

// The largest joined value the record's 16-bit lengths can carry.
constexpr std::uint32_t kMaxValueLength = 65535;

class CRequestHead {
  public:
    void Reset();

    // Records one header line. knownId is an HTTP_HEADER_ID or -1. False
    // when the joined value would outgrow the record's 16-bit lengths.
    bool AddLine(int knownId, std::string_view name, std::string_view value, const char* base);
    // Groups the unknown lines by name once the head is complete. False when
    // a joined value would outgrow the record's 16-bit lengths.
    bool GroupUnknown(const char* base);

    const CHeaderGroup& Known(int id) const { return m_Known[static_cast<std::size_t>(id)]; }
    std::string_view FirstValue(const char* base, int id) const;
    std::string_view Text(const char* base, std::uint32_t offset, std::uint32_t length) const {
        return std::string_view(base + offset, length);
    }

    std::uint32_t m_Method = 0;
    std::uint32_t m_MethodLength = 0;
    std::uint32_t m_Target = 0;
    std::uint32_t m_TargetLength = 0;
    int m_Version = 11;  // 10 or 11
    HTTP_VERB m_Verb = HttpVerbUnknown;
    std::vector<CHeaderLine> m_Lines;
    std::array<CHeaderGroup, HttpHeaderRequestMaximum> m_Known{};
    std::vector<CHeaderGroup> m_Unknown;  // in order of first appearance
    std::uint32_t m_HeadLength = 0;
    bool m_Chunked = false;
    bool m_HasContentLength = false;
    std::uint64_t m_ContentLength = 0;
    bool m_Expect100 = false;
    bool m_CloseRequested = false;  // "Connection: close" or HTTP/1.0
    CCookedUrl m_Url;
    std::string m_Scratch;

    // Whether the tables grew past what ordinary requests need; such a head
    // is freed rather than kept in the pool.
    bool Oversized() const;

  private:
    // Unknown lines in arrival order, grouped at the end of the head. Sorting
    // by name costs n log n whatever the names are: a hash of names a client
    // chooses can be made to collide.
    std::vector<std::int32_t> m_UnknownLines;
};

// A head from the pool, or a new one. Any thread.
std::unique_ptr<CRequestHead> TakeRequestHead();
// Back to the pool, which keeps a bounded number (their line tables stay
// grown); null is ignored. Any thread.
void GiveRequestHead(std::unique_ptr<CRequestHead> head);

// The verb enumeration for a method token; methods are case-sensitive.
HTTP_VERB VerbFromMethod(std::string_view method);

}  // namespace Platform::Http
