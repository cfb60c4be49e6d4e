/*
 * Describes a Kerberos token in readable lines, using only the parts that are not encrypted.
 * ExplainToken strips the GSSAPI wrapper if there is one, and ExplainMessage picks a routine by
 * the outer tag. Those routines step through the DER fields with CDerReader, which must be asked
 * for tags in the order they are encoded. Fields that cannot be read come back as empty optionals,
 * so a damaged token still yields as much text as possible. Contents are views into the token,
 * which must outlive them.
 */
#include "platform/sspi/KerberosExplain.h"

#include <cstring>
#include <optional>
#include <string>

namespace Platform::Kerberos {
namespace {

using Explain::CLines;
using Explain::Printable;
using CBytesView = std::span<const std::uint8_t>;

// One DER element: its tag byte (single-byte tags only, which is all Kerberos
// uses) and its contents. Definite lengths of up to four bytes.
struct CElement {
    std::uint8_t m_Tag = 0;
    CBytesView m_Content;
};

// Reads the elements of one constructed value in turn.
class CDerReader {
  public:
    explicit CDerReader(CBytesView bytes) : m_Rest(bytes) {}

    bool AtEnd() const { return m_Rest.empty(); }

    // Returns the next element and moves past it. On malformed or truncated input the reader stays
    // where it was, so a loop must stop at the first failure or it would never end.
    std::optional<CElement> Next() {
        if (m_Rest.size() < 2) return std::nullopt;
        CElement element;
        element.m_Tag = m_Rest[0];
        if ((element.m_Tag & 0x1F) == 0x1F) return std::nullopt;
        std::size_t length = m_Rest[1];
        std::size_t at = 2;
        // With the high bit set, the low seven bits count the length bytes that follow: 82 01 00
        // means two bytes and a length of 256. A count of 0 is the indefinite form, which DER does
        // not allow.
        if ((length & 0x80) != 0) {
            std::size_t digits = length & 0x7F;
            if (digits == 0 || digits > 4 || m_Rest.size() < 2 + digits) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | m_Rest[2 + i];
            at += digits;
        }
        // Compares with what is left instead of adding at to length. The subtraction cannot
        // underflow, since the checks above ensure at least at bytes.
        if (length > m_Rest.size() - at) return std::nullopt;
        element.m_Content = m_Rest.subspan(at, length);
        m_Rest = m_Rest.subspan(at + length);
        return element;
    }

    // The next element when it has this tag; nothing is consumed otherwise.
    std::optional<CElement> Take(std::uint8_t tag) {
        // Reads on a copy so that a missing optional field leaves the reader in place for the next
        // tag.
        CDerReader copy = *this;
        std::optional<CElement> element = copy.Next();
        if (!element || element->m_Tag != tag) return std::nullopt;
        *this = copy;
        return element;
    }

  private:
    CBytesView m_Rest;
};

// The content of the single element inside an explicit [n] tag, if it has `tag`.
std::optional<CElement> Inner(const CElement& outer, std::uint8_t tag) {
    CDerReader reader(outer.m_Content);
    return reader.Take(tag);
}

// Reads an INTEGER inside an explicit tag, taking an empty optional so that the result of Take can
// be passed straight in. Values longer than four bytes are refused.
std::optional<long> Integer(const std::optional<CElement>& explicitTag) {
    if (!explicitTag) return std::nullopt;
    std::optional<CElement> value = Inner(*explicitTag, 0x02);
    if (!value || value->m_Content.empty() || value->m_Content.size() > 4) return std::nullopt;
    // Starting from -1 extends the sign: the bytes FF 7B give -133, while 00 85 gives 133.
    long result = (value->m_Content[0] & 0x80) != 0 ? -1 : 0;
    for (std::uint8_t byte : value->m_Content)
        result = static_cast<long>((static_cast<unsigned long>(result) << 8) | byte);
    return result;
}

std::optional<std::string> KerberosString(const CElement& element) {
    if (element.m_Tag != 0x1B) return std::nullopt;  // GeneralString
    return Printable(
        std::string_view(reinterpret_cast<const char*>(element.m_Content.data()), element.m_Content.size()));
}

std::optional<std::string> Realm(const std::optional<CElement>& explicitTag) {
    if (!explicitTag) return std::nullopt;
    CDerReader reader(explicitTag->m_Content);
    // Next is used instead of Inner because KerberosString checks the tag itself.
    std::optional<CElement> value = reader.Next();
    return value ? KerberosString(*value) : std::nullopt;
}

// PrincipalName ::= SEQUENCE { name-type [0] Int32, name-string [1] SEQUENCE OF KerberosString }
std::optional<std::string> Principal(const std::optional<CElement>& explicitTag) {
    if (!explicitTag) return std::nullopt;
    std::optional<CElement> sequence = Inner(*explicitTag, 0x30);
    if (!sequence) return std::nullopt;
    CDerReader fields(sequence->m_Content);
    // The name type is not shown, but it must be readable, and taking it moves the reader on to
    // the strings.
    if (!Integer(fields.Take(0xA0))) return std::nullopt;
    std::optional<CElement> strings = fields.Take(0xA1);
    if (!strings) return std::nullopt;
    std::optional<CElement> list = Inner(*strings, 0x30);
    if (!list) return std::nullopt;
    CDerReader parts(list->m_Content);
    std::string name;
    while (!parts.AtEnd()) {
        std::optional<CElement> part = parts.Next();
        std::optional<std::string> text = part ? KerberosString(*part) : std::nullopt;
        // One bad component rejects the whole name, so that a partial principal is never shown as
        // if complete.
        if (!text) return std::nullopt;
        if (!name.empty()) name += '/';
        name += *text;
    }
    return name;
}

// EncryptedData ::= SEQUENCE { etype [0] Int32, kvno [1] UInt32 OPTIONAL, cipher [2] OCTET STRING }
std::optional<std::string> EncryptedHeader(const std::optional<CElement>& explicitTag) {
    if (!explicitTag) return std::nullopt;
    std::optional<CElement> sequence = Inner(*explicitTag, 0x30);
    if (!sequence) return std::nullopt;
    CDerReader fields(sequence->m_Content);
    std::optional<long> etype = Integer(fields.Take(0xA0));
    if (!etype) return std::nullopt;
    std::string text = EnctypeName(*etype);
    // The key version is optional. When it is absent, Take consumes nothing and the text holds
    // only the encryption type.
    if (std::optional<long> kvno = Integer(fields.Take(0xA1))) text += ", key version " + std::to_string(*kvno);
    return text;
}

std::string Or(const std::optional<std::string>& value) {
    return value ? *value : "(unreadable)";
}

// AP-REQ ::= [APPLICATION 14] SEQUENCE { pvno [0], msg-type [1], ap-options [2]
// BIT STRING, ticket [3] Ticket, authenticator [4] EncryptedData }
void ExplainApReq(const CElement& message, CLines& lines) {
    lines.Add("Kerberos AP-REQ");
    std::optional<CElement> sequence = Inner(message, 0x30);
    if (!sequence) {
        lines.Add("(not a SEQUENCE)");
        return;
    }
    CDerReader fields(sequence->m_Content);
    // The version and message type are taken only to move past them, since Take looks at nothing
    // but the front element.
    fields.Take(0xA0);
    fields.Take(0xA1);
    std::optional<CElement> options = fields.Take(0xA2);
    std::optional<CElement> bits = options ? Inner(*options, 0x03) : std::nullopt;
    // The first content byte of a BIT STRING counts unused bits, so the flags begin at index 1.
    // Bit 0 is the highest bit, which puts use-session-key at 0x40 and mutual-required at 0x20.
    // The contents 00 20 00 00 00 therefore ask for mutual authentication only.
    if (bits && bits->m_Content.size() >= 2) {
        std::uint8_t first = bits->m_Content[1];
        lines.Add(std::string("mutual authentication: ") +
                  ((first & 0x20) != 0 ? "asked (mutual-required)" : "not asked"));
        if ((first & 0x40) != 0) lines.Add("use-session-key: set (user-to-user)");
    } else {
        lines.Add("ap-options: (unreadable)");
    }
    std::optional<CElement> ticketTag = fields.Take(0xA3);
    // A Ticket has its own application tag, 0x61, between the field tag and its SEQUENCE, so three
    // layers are opened. A failure in one of them passes down as an empty optional.
    std::optional<CElement> ticket = ticketTag ? Inner(*ticketTag, 0x61) : std::nullopt;
    std::optional<CElement> ticketSequence = ticket ? Inner(*ticket, 0x30) : std::nullopt;
    if (!ticketSequence) {
        lines.Add("ticket: (unreadable)");
    } else {
        CDerReader ticketFields(ticketSequence->m_Content);
        ticketFields.Take(0xA0);
        lines.Add("realm: " + Or(Realm(ticketFields.Take(0xA1))));
        lines.Add("service principal: " + Or(Principal(ticketFields.Take(0xA2))));
        lines.Add("ticket encryption: " + Or(EncryptedHeader(ticketFields.Take(0xA3))));
    }
    // Independent of the ticket's contents: the outer reader is already past field 3 even when the
    // ticket inside could not be read.
    lines.Add("authenticator encryption: " + Or(EncryptedHeader(fields.Take(0xA4))));
}

// AP-REP ::= [APPLICATION 15] SEQUENCE { pvno [0], msg-type [1], enc-part [2] EncryptedData }
void ExplainApRep(const CElement& message, CLines& lines) {
    lines.Add("Kerberos AP-REP (the server's proof for mutual authentication)");
    std::optional<CElement> sequence = Inner(message, 0x30);
    if (!sequence) return;
    CDerReader fields(sequence->m_Content);
    fields.Take(0xA0);
    fields.Take(0xA1);
    lines.Add("encryption: " + Or(EncryptedHeader(fields.Take(0xA2))));
}

// KRB-ERROR ::= [APPLICATION 30] SEQUENCE { pvno [0], msg-type [1], ctime [2]
// OPTIONAL, cusec [3] OPTIONAL, stime [4], susec [5], error-code [6], ... }
void ExplainError(const CElement& message, CLines& lines) {
    lines.Add("Kerberos KRB-ERROR");
    std::optional<CElement> sequence = Inner(message, 0x30);
    if (!sequence) return;
    CDerReader fields(sequence->m_Content);
    // Skips the fields before the error code. Absent optional ones consume nothing, so the loop
    // works with or without the client times.
    for (std::uint8_t tag = 0xA0; tag <= 0xA5; ++tag) fields.Take(tag);
    if (std::optional<long> code = Integer(fields.Take(0xA6))) lines.Add("error code: " + std::to_string(*code));
}

// Returns true once the tag is recognised, even if the body then proves unreadable. False means
// that no line was added, which lets ExplainToken write its own. Bytes after the first element are
// ignored.
bool ExplainMessage(CBytesView bytes, CLines& lines) {
    CDerReader reader(bytes);
    std::optional<CElement> message = reader.Next();
    if (!message) return false;
    switch (message->m_Tag) {
        // Constructed application tags are 0x60 plus the number: 14 gives 0x6E, 15 gives 0x6F and
        // 30 gives 0x7E.
        case 0x6E:
            ExplainApReq(*message, lines);
            return true;
        case 0x6F:
            ExplainApRep(*message, lines);
            return true;
        case 0x7E:
            ExplainError(*message, lines);
            return true;
        default:
            return false;
    }
}

constexpr std::uint8_t kKerberosOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
// Differs from kKerberosOid only in the fourth byte, 0x82 instead of 0x86.
constexpr std::uint8_t kMsKerberosOid[] = {0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02};

}  // namespace

std::string EnctypeName(long enctype) {
    switch (enctype) {
        case 1:
            return "des-cbc-crc";
        case 2:
            return "des-cbc-md4";
        case 3:
            return "des-cbc-md5";
        case 16:
            return "des3-cbc-sha1";
        case 17:
            return "aes128-cts-hmac-sha1-96";
        case 18:
            return "aes256-cts-hmac-sha1-96";
        case 19:
            return "aes128-cts-hmac-sha256-128";
        case 20:
            return "aes256-cts-hmac-sha384-192";
        case 23:
            return "arcfour-hmac";
        case 24:
            return "arcfour-hmac-exp";
        case 25:
            return "camellia128-cts-cmac";
        case 26:
            return "camellia256-cts-cmac";
        default:
            // Unlisted numbers, negative ones included, still give usable text, such as "enctype
            // 99".
            return "enctype " + std::to_string(enctype);
    }
}

// Returns false, with no line added, when the token is not recognised as Kerberos. The caller can
// then try another explanation.
bool ExplainToken(std::span<const std::uint8_t> token, Explain::CLines& lines) {
    CDerReader reader(token);
    std::optional<CElement> outer = reader.Take(0x60);
    // Without the 0x60 wrapper the token may be a bare Kerberos message, so all of it is tried as
    // one.
    if (!outer) return ExplainMessage(token, lines);
    // InitialContextToken: the mechanism OID, a two-byte token id, the message.
    CDerReader inner(outer->m_Content);
    std::optional<CElement> oid = inner.Take(0x06);
    if (!oid) return false;
    bool microsoft = oid->m_Content.size() == sizeof kMsKerberosOid &&
                     std::memcmp(oid->m_Content.data(), kMsKerberosOid, sizeof kMsKerberosOid) == 0;
    bool kerberos = oid->m_Content.size() == sizeof kKerberosOid &&
                    std::memcmp(oid->m_Content.data(), kKerberosOid, sizeof kKerberosOid) == 0;
    if (!kerberos && !microsoft) return false;
    // The token id is not DER, so the reader cannot step over it. The offset is taken from the end
    // of the OID instead: tag, length and 9 content bytes put the token id at 11.
    std::size_t used =
        static_cast<std::size_t>(oid->m_Content.data() + oid->m_Content.size() - outer->m_Content.data());
    CBytesView rest = outer->m_Content.subspan(used);
    lines.Add(microsoft ? "Kerberos 5 GSSAPI token (Microsoft's OID 1.2.840.48018.1.2.2)"
                        : "Kerberos 5 GSSAPI token (1.2.840.113554.1.2.2)");
    if (rest.size() < 2) {
        lines.Add("(no token id)");
        return true;
    }
    // The token id is skipped unchecked, because the message's own tag decides how it is
    // explained. Its two bytes are printed, in decimal, only when that fails.
    CBytesView message = rest.subspan(2);
    if (!ExplainMessage(message, lines)) {
        lines.Add("token id " + std::to_string(rest[0]) + " " + std::to_string(rest[1]) + ": (unreadable message)");
    }
    return true;
}

}  // namespace Platform::Kerberos
