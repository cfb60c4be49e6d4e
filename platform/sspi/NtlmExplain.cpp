/*
 * Turns one raw NTLM message into indented lines of text for a human reader. ExplainMessage checks
 * the signature and dispatches on the type; each Explain function checks the fixed header length,
 * then reads flags and fields at their offsets. Variable-length data goes through Field, which
 * bounds-checks it, and AV pairs through AddAvPairs. Nothing is kept between calls: all output
 * goes to the caller's CLines, and malformed parts become remarks in it. The U16, U32 and U64
 * readers do no checking, so a length test must come before them.
 */
#include "platform/sspi/NtlmExplain.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/sspi/NtlmAcceptor.h"
#include "platform/sspi/SspiText.h"

namespace Platform::Ntlm {
namespace {

using Explain::CLines;
using Explain::Printable;

// One flag bit and the text AddFlags prints for it.
struct CFlagName {
    std::uint32_t m_Bit;
    const char* m_Name;
};

// MS-NLMP 2.2.2.5, lowest bit first.
constexpr CFlagName kFlagNames[] = {
    {0x00000001, "NTLMSSP_NEGOTIATE_UNICODE"},
    {0x00000002, "NTLM_NEGOTIATE_OEM"},
    {0x00000004, "NTLMSSP_REQUEST_TARGET"},
    {0x00000008, "r10 (reserved)"},
    {0x00000010, "NTLMSSP_NEGOTIATE_SIGN"},
    {0x00000020, "NTLMSSP_NEGOTIATE_SEAL"},
    {0x00000040, "NTLMSSP_NEGOTIATE_DATAGRAM"},
    {0x00000080, "NTLMSSP_NEGOTIATE_LM_KEY"},
    {0x00000100, "r9 (reserved)"},
    {0x00000200, "NTLMSSP_NEGOTIATE_NTLM"},
    {0x00000400, "r8 (reserved)"},
    {0x00000800, "NTLMSSP_ANONYMOUS"},
    {0x00001000, "NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED"},
    {0x00002000, "NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED"},
    {0x00004000, "r7 (reserved)"},
    {0x00008000, "NTLMSSP_NEGOTIATE_ALWAYS_SIGN"},
    {0x00010000, "NTLMSSP_TARGET_TYPE_DOMAIN"},
    {0x00020000, "NTLMSSP_TARGET_TYPE_SERVER"},
    {0x00040000, "r6 (reserved)"},
    {0x00080000, "NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY"},
    {0x00100000, "NTLMSSP_NEGOTIATE_IDENTIFY"},
    {0x00200000, "r5 (reserved)"},
    {0x00400000, "NTLMSSP_REQUEST_NON_NT_SESSION_KEY"},
    {0x00800000, "NTLMSSP_NEGOTIATE_TARGET_INFO"},
    {0x01000000, "r4 (reserved)"},
    {0x02000000, "NTLMSSP_NEGOTIATE_VERSION"},
    {0x04000000, "r3 (reserved)"},
    {0x08000000, "r2 (reserved)"},
    {0x10000000, "r1 (reserved)"},
    {0x20000000, "NTLMSSP_NEGOTIATE_128"},
    {0x40000000, "NTLMSSP_NEGOTIATE_KEY_EXCH"},
    {0x80000000, "NTLMSSP_NEGOTIATE_56"},
};

// Response lengths tell the protocol versions apart: an NTLMv1 response is exactly 24 bytes, an
// NTLMv2 one is a 16-byte proof followed by a blob whose AV pairs start after 28 fixed bytes.
constexpr std::size_t kNtlmV1ResponseSize = 24;
constexpr std::size_t kNtProofSize = 16;
constexpr std::size_t kBlobFixedSize = 28;

// Little-endian whatever the host: bytes 34 12 give 0x1234. The caller guarantees that at + 1 is
// inside b.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(U16(b, at)) | (static_cast<std::uint32_t>(U16(b, at + 2)) << 16);
}
std::uint64_t U64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(U32(b, at)) | (static_cast<std::uint64_t>(U32(b, at + 4)) << 32);
}

// A Len/MaxLen/Offset triple at `at`, or nullopt when the header is too short
// or the field points outside the message.
std::optional<std::span<const std::uint8_t>> Field(std::span<const std::uint8_t> m, std::size_t at) {
    if (m.size() < at + 8) return std::nullopt;
    // The MaxLen at bytes 2 and 3 of the triple is skipped; only Len and Offset count.
    std::size_t length = U16(m, at);
    std::size_t offset = U32(m, at + 4);
    // Tested before the offset, so an empty field is accepted whatever its offset says.
    if (length == 0) return std::span<const std::uint8_t>{};
    // Subtracting instead of adding offset and length avoids overflow. In a 100-byte message,
    // offset 90 with length 10 fits and length 11 does not.
    if (offset > m.size() || length > m.size() - offset) return std::nullopt;
    return m.subspan(offset, length);
}

std::string Text(std::span<const std::uint8_t> bytes, bool unicode) {
    // Decoding comes first, then Printable runs over the result, so it works on characters and not
    // on raw message bytes.
    return Printable(unicode ? SspiText::FromUtf16Le(bytes) : SspiText::FromOem(bytes));
}

// Keeps three cases apart in the output: a field outside the message, an empty one, and one with
// text, where the encoding used is named as well.
void AddNameField(std::span<const std::uint8_t> m, std::size_t at, const char* label, bool unicode, CLines& lines) {
    std::optional<std::span<const std::uint8_t>> field = Field(m, at);
    if (!field) {
        lines.Add(std::string(label) + ": (points outside the message)");
    } else if (field->empty()) {
        lines.Add(std::string(label) + ": (empty)");
    } else {
        lines.Add(std::string(label) + ": \"" + Text(*field, unicode) + "\" (" + (unicode ? "UTF-16" : "OEM") + ")");
    }
}

void AddFlags(std::uint32_t flags, CLines& lines) {
    lines.Add("flags: " + Explain::Hex32(flags));
    lines.Indent(lines.Depth() + 1);
    // The table has an entry for each of the 32 bits, so a set bit always yields a line, reserved
    // ones included.
    for (const CFlagName& name : kFlagNames) {
        if ((flags & name.m_Bit) != 0) lines.Add(name.m_Name);
    }
    lines.Indent(lines.Depth() - 1);
}

void AddVersion(std::span<const std::uint8_t> m, std::size_t at, std::uint32_t flags, CLines& lines) {
    // The version is optional: it is skipped without a remark when the flag is clear or the 8
    // bytes are not there.
    if ((flags & kNegotiateVersion) == 0 || m.size() < at + 8) return;
    char text[96];
    // Bytes 4 to 6 of the structure are not printed. For example 0A 00 61 4A 00 00 00 0F reads as
    // 10.0 build 19041, revision 15.
    std::snprintf(text, sizeof text, "version: %u.%u build %u, NTLM revision %u", m[at], m[at + 1], U16(m, at + 2),
                  m[at + 7]);
    lines.Add(text);
}

// FILETIME as UTC calendar time.
std::string FileTime(std::uint64_t value) {
    // Seconds from 1601-01-01 to 1970-01-01, the distance between the FILETIME and Unix epochs.
    constexpr std::uint64_t kEpochSeconds = 11644473600ULL;
    std::uint64_t seconds = value / 10'000'000ULL;
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. The upper
    // bound is the last second of year 9999, which keeps years at four digits. A value of
    // 116444736000000000 gives 11644473600 seconds and prints as 1970-01-01 00:00:00 UTC.
    if (seconds < kEpochSeconds || seconds - kEpochSeconds > 253402300799ULL) return "(out of range)";
    std::time_t unix = static_cast<std::time_t>(seconds - kEpochSeconds);
    std::tm utc{};
    gmtime_r(&unix, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// Returns null for an unknown id; AddAvPairs then falls back to the number.
const char* AvName(std::uint16_t id) {
    switch (id) {
        case 0:
            return "MsvAvEOL";
        case 1:
            return "MsvAvNbComputerName";
        case 2:
            return "MsvAvNbDomainName";
        case 3:
            return "MsvAvDnsComputerName";
        case 4:
            return "MsvAvDnsDomainName";
        case 5:
            return "MsvAvDnsTreeName";
        case 6:
            return "MsvAvFlags";
        case 7:
            return "MsvAvTimestamp";
        case 8:
            return "MsvAvSingleHost";
        case 9:
            return "MsvAvTargetName";
        case 10:
            return "MsvAvChannelBindings";
        default:
            return nullptr;
    }
}

// Walks id, length, value records until MsvAvEOL. Each round consumes at least the 4-byte header,
// so the loop ends on any input.
void AddAvPairs(std::span<const std::uint8_t> pairs, CLines& lines) {
    std::size_t at = 0;
    while (true) {
        // at never exceeds pairs.size(), so this subtraction cannot wrap; the length check below
        // keeps it that way. An empty list ends up here too.
        if (pairs.size() - at < 4) {
            lines.Add("(AV pairs end without MsvAvEOL)");
            return;
        }
        std::uint16_t id = U16(pairs, at);
        std::size_t length = U16(pairs, at + 2);
        at += 4;
        // The terminator ends the walk before its length is looked at, and bytes after it are
        // ignored.
        if (id == kAvEol) return;
        if (pairs.size() - at < length) {
            lines.Add("(an AV pair runs past the end)");
            return;
        }
        std::span<const std::uint8_t> value = pairs.subspan(at, length);
        at += length;
        const char* name = AvName(id);
        std::string label = name != nullptr ? name : "AV pair " + std::to_string(id);
        // These ids hold names, decoded as UTF-16 whatever the message's own Unicode flag says.
        if ((id >= 1 && id <= 5) || id == 9) {
            lines.Add(label + ": \"" + Text(value, true) + "\"");
        } else if (id == kAvFlags && length == 4) {
            std::uint32_t flags = U32(value, 0);
            std::string text = label + ": " + Explain::Hex32(flags);
            if ((flags & 0x1) != 0) text += " account-authentication-constrained";
            if ((flags & kAvFlagMicPresent) != 0) text += " MIC-present";
            if ((flags & 0x4) != 0) text += " untrusted-SPN-source";
            lines.Add(text);
        } else if (id == kAvTimestamp && length == 8) {
            lines.Add(label + ": " + FileTime(U64(value, 0)));
        } else if (id == 10 && length == 16) {
            // Sixteen zero bytes mean the client has no bindings to report. Otherwise only the
            // presence of the hash is told, not its value.
            bool zero = true;
            for (std::uint8_t byte : value) zero = zero && byte == 0;
            lines.Add(label + (zero ? ": all zero (no channel bindings)" : ": present"));
        } else {
            // Unknown ids land here, as do known ones whose length is not the expected one, so
            // fixed-size reads above never leave the value.
            lines.Add(label + ": " + std::to_string(length) + " bytes");
        }
    }
}

void ExplainNegotiate(std::span<const std::uint8_t> m, CLines& lines) {
    lines.Add("NTLM NEGOTIATE_MESSAGE (type 1)");
    // The flags occupy bytes 12 to 15, after the signature and the type.
    if (m.size() < 16) {
        lines.Add("(too short for its flags)");
        return;
    }
    std::uint32_t flags = U32(m, 12);
    AddFlags(flags, lines);
    // The client's own names are always OEM in this message.
    if (m.size() >= 32) {
        // The two name fields end at byte 32; a shorter message is explained by its flags alone.
        AddNameField(m, 16, "domain", false, lines);
        AddNameField(m, 24, "workstation", false, lines);
        AddVersion(m, 32, flags, lines);
    }
}

void ExplainChallenge(std::span<const std::uint8_t> m, CLines& lines) {
    lines.Add("NTLM CHALLENGE_MESSAGE (type 2)");
    // 48 bytes reach the end of the target info triple at 40. The server challenge in between is
    // not printed.
    if (m.size() < 48) {
        lines.Add("(too short)");
        return;
    }
    std::uint32_t flags = U32(m, 20);
    // The flags come after the target name in the header but are read first, since they decide how
    // that name is decoded.
    bool unicode = (flags & kNegotiateUnicode) != 0;
    AddNameField(m, 12, "target name", unicode, lines);
    AddFlags(flags, lines);
    std::optional<std::span<const std::uint8_t>> info = Field(m, 40);
    if (!info) {
        lines.Add("target info: (points outside the message)");
    } else {
        lines.Add("target info:");
        lines.Indent(lines.Depth() + 1);
        AddAvPairs(*info, lines);
        lines.Indent(lines.Depth() - 1);
    }
    AddVersion(m, 48, flags, lines);
}

void ExplainAuthenticate(std::span<const std::uint8_t> m, CLines& lines) {
    lines.Add("NTLM AUTHENTICATE_MESSAGE (type 3)");
    // Six 8-byte triples from byte 12 to 59, then the flags at 60 to 63.
    if (m.size() < 64) {
        lines.Add("(too short for its fields and flags)");
        return;
    }
    std::uint32_t flags = U32(m, 60);
    bool unicode = (flags & kNegotiateUnicode) != 0;
    AddFlags(flags, lines);
    AddNameField(m, 28, "domain", unicode, lines);
    AddNameField(m, 36, "user", unicode, lines);
    AddNameField(m, 44, "workstation", unicode, lines);

    std::optional<std::span<const std::uint8_t>> lm = Field(m, 12);
    std::optional<std::span<const std::uint8_t>> nt = Field(m, 20);
    std::optional<std::span<const std::uint8_t>> key = Field(m, 52);
    if (!lm || !nt) {
        lines.Add("responses: (point outside the message)");
        // The lengths below need both responses, so the MIC, session key and version lines are
        // left out as well.
        return;
    }
    // The response is classified by length alone: above 24 bytes NTLMv2, exactly 24 NTLMv1, and
    // with an empty NT response the LM one decides.
    if (nt->size() > kNtlmV1ResponseSize) {
        lines.Add("response: NTLMv2 (NT response " + std::to_string(nt->size()) + " bytes)");
        // The least that can be read is 16 + 28 = 44 bytes. An NT response of 25 to 43 bytes still
        // counts as NTLMv2 but gets this remark.
        if (nt->size() < kNtProofSize + kBlobFixedSize) {
            lines.Add("(NTLMv2 client challenge too short)");
        } else {
            std::span<const std::uint8_t> blob = nt->subspan(kNtProofSize);
            lines.Add("client timestamp: " + FileTime(U64(blob, 8)));
            lines.Add("AV pairs:");
            lines.Indent(lines.Depth() + 1);
            AddAvPairs(blob.subspan(kBlobFixedSize), lines);
            lines.Indent(lines.Depth() - 1);
        }
    } else if (nt->size() == kNtlmV1ResponseSize) {
        // Both forms have a 24-byte NT response, so only this flag distinguishes them.
        bool ess = (flags & kNegotiateExtendedSessionSecurity) != 0;
        lines.Add(std::string("response: NTLMv1") +
                  (ess ? " with extended session security (NTLM2 session response)" : "") + " (NT response 24 bytes)");
    } else if (nt->empty() && lm->size() == kNtlmV1ResponseSize) {
        lines.Add("response: LM only");
    } else if (nt->empty() && (lm->empty() || (lm->size() == 1 && (*lm)[0] == 0))) {
        lines.Add("response: none (anonymous)");
    } else {
        lines.Add("response: NT " + std::to_string(nt->size()) + " bytes, LM " + std::to_string(lm->size()) +
                  " bytes (neither NTLMv1 nor NTLMv2)");
    }
    // The MIC sits in the header when the payload starts after it.
    std::size_t lowest = m.size();
    // Visits the six triples at 12, 20, 28, 36, 44 and 52 for the lowest payload offset. Empty
    // fields are skipped because their offsets need not mean anything.
    for (std::size_t at = 12; at <= 52; at += 8) {
        std::optional<std::span<const std::uint8_t>> f = Field(m, at);
        if (f && !f->empty()) lowest = std::min<std::size_t>(lowest, U32(m, at + 4));
    }
    // Judged by layout, not by the MIC's bytes or MsvAvFlags: the MIC would fill bytes 72 to 87,
    // so a payload starting at 88 leaves room and one starting at 72 does not.
    lines.Add(lowest >= kMicOffset + kMicSize ? "MIC field: present in the header"
                                              : "MIC field: none (no room for it)");
    // A session key field that points outside the message gets no line.
    if (key)
        lines.Add("encrypted random session key: " +
                  (key->empty() ? std::string("none") : std::to_string(key->size()) + " bytes"));
    AddVersion(m, 64, flags, lines);
}

}  // namespace

void ExplainMessage(std::span<const std::uint8_t> message, Explain::CLines& lines) {
    // The size is tested first so that memcmp stays in bounds: 8 signature bytes, its NUL
    // included, plus the 4-byte type read below.
    if (message.size() < 12 || std::memcmp(message.data(), "NTLMSSP\0", 8) != 0) {
        lines.Add("not an NTLM message (" + std::to_string(message.size()) + " bytes)");
        return;
    }
    switch (U32(message, 8)) {
        case 1:
            return ExplainNegotiate(message, lines);
        case 2:
            return ExplainChallenge(message, lines);
        case 3:
            return ExplainAuthenticate(message, lines);
        default:
            lines.Add("NTLM message of unknown type " + std::to_string(U32(message, 8)));
    }
}

}  // namespace Platform::Ntlm
