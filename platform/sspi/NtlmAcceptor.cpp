/*
 * Runs the server half of an NTLM logon one message at a time: a NEGOTIATE is answered with a
 * CHALLENGE, and the AUTHENTICATE that follows is checked against it. Accept picks the handler by
 * message type, and the handshake state decides whether an answer is in turn. OnNegotiate keeps
 * the received message, the sent one and the server challenge, because VerifyAuthenticate needs
 * all three to recompute the proof and the MIC. OnAuthenticate spends the challenge before
 * verifying, so a further attempt needs a new NEGOTIATE. The session key, flags and user name are
 * stored only once each check has passed.
 */
#include "platform/sspi/NtlmAcceptor.h"

#include <algorithm>

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/sspi/SspiText.h"

namespace Platform::Ntlm {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t kNegotiateType = 1;
constexpr std::uint32_t kChallengeType = 2;
constexpr std::uint32_t kAuthenticateType = 3;
// Where the CHALLENGE payload starts: signature 8, type 4, target name triple 8, flags 4,
// challenge 8, reserved 8, target info triple 8 and version 8 make 56.
constexpr std::size_t kChallengeHeaderSize = 56;
// Signature and type take 12 bytes, six triples of 8 bytes take 48, and the flags at offset 60
// take 4, which makes 64.
constexpr std::size_t kAuthenticateFixedSize = 64;  // up to and including NegotiateFlags
constexpr std::size_t kNtProofSize = 16;
constexpr std::size_t kBlobFixedSize = 28;  // NTLMv2_CLIENT_CHALLENGE up to its AvPairs
// An NT response of this length or shorter is never treated as NTLMv2.
constexpr std::size_t kNtlmV1ResponseSize = 24;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTimeSeconds = 11644473600ULL;

// Bounds-checked reads of little-endian fields of one message.
class CReader {
  public:
    explicit CReader(std::span<const std::uint8_t> bytes) : m_Bytes(bytes) {}

    std::size_t Size() const { return m_Bytes.size(); }
    // Makes no check itself: the caller must already know that at + 2 lies within the message. The
    // bytes 34 12 read as 0x1234.
    std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(m_Bytes[at] | (m_Bytes[at + 1] << 8)); }
    std::uint32_t U32(std::size_t at) const {
        // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does
        // not land in the sign bit of an int.
        return static_cast<std::uint32_t>(m_Bytes[at]) | (static_cast<std::uint32_t>(m_Bytes[at + 1]) << 8) |
               (static_cast<std::uint32_t>(m_Bytes[at + 2]) << 16) |
               (static_cast<std::uint32_t>(m_Bytes[at + 3]) << 24);
    }
    // The size test comes first and guards the two reads after it, so `minimum` must be at least
    // 12, the end of the type field.
    bool HasHeader(std::uint32_t type, std::size_t minimum) const {
        return m_Bytes.size() >= minimum && std::memcmp(m_Bytes.data(), kSignature, sizeof kSignature) == 0 &&
               U32(8) == type;
    }
    // A Len/MaxLen/Offset triple at `at`; nullopt when it points outside.
    std::optional<std::span<const std::uint8_t>> Field(std::size_t at, std::size_t& offset) const {
        std::size_t length = U16(at);
        offset = U32(at + 4);
        // An empty field is valid whatever its offset says. The offset is still handed back
        // unchecked, so a caller that compares offsets must skip empty fields.
        if (length == 0) return std::span<const std::uint8_t>{};
        // Subtracting instead of adding keeps the test free of wraparound. In a 100-byte message,
        // offset 90 with length 10 passes and length 11 does not.
        if (offset > m_Bytes.size() || length > m_Bytes.size() - offset) return std::nullopt;
        return m_Bytes.subspan(offset, length);
    }
    std::optional<std::span<const std::uint8_t>> Field(std::size_t at) const {
        std::size_t offset = 0;
        return Field(at, offset);
    }

  private:
    // A view, not a copy: the message must outlive the reader and the spans that Field returns.
    std::span<const std::uint8_t> m_Bytes;
};

// Builds a message by appending little-endian values. Triples whose payload size is not yet known
// go out as zeros and are filled in later by PatchField.
class CWriter {
  public:
    void U8(std::uint8_t v) { m_Bytes.push_back(v); }
    void U16(std::uint16_t v) {
        U8(static_cast<std::uint8_t>(v));
        U8(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v));
        U16(static_cast<std::uint16_t>(v >> 16));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Bytes(std::span<const std::uint8_t> bytes) { m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end()); }
    void AvPair(std::uint16_t id, std::span<const std::uint8_t> value) {
        U16(id);
        // The length travels in 16 bits, so a value has to stay below 65536 bytes.
        U16(static_cast<std::uint16_t>(value.size()));
        Bytes(value);
    }
    // Writes the Len/MaxLen/Offset triple of a payload placed at `offset`.
    void PatchField(std::size_t at, std::size_t length, std::size_t offset) {
        // Len and MaxLen get the same value. The eight bytes at `at` must have been written
        // before: PatchField(12, 10, 56) turns them into 0A 00 0A 00 38 00 00 00.
        for (std::size_t i = 0; i < 2; ++i) {
            m_Bytes[at + i] = static_cast<std::uint8_t>(length >> (8 * i));
            m_Bytes[at + 2 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        for (std::size_t i = 0; i < 4; ++i) m_Bytes[at + 4 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    }
    CBytes& Out() { return m_Bytes; }

  private:
    CBytes m_Bytes;
};

// The flags of our CHALLENGE: what the client asked for and this server can
// honour, plus what every answer from it carries.
std::uint32_t ChallengeFlags(std::uint32_t requested) {
    std::uint32_t flags =
        kRequestTarget | kNegotiateNtlm | kNegotiateAlwaysSign | kTargetTypeServer | kNegotiateTargetInfo;
    // Exactly one character set is set in the answer: Unicode wins when the client offers both,
    // and OEM is the fallback when it offers neither.
    flags |= (requested & kNegotiateUnicode) != 0 ? kNegotiateUnicode : kNegotiateOem;
    constexpr std::uint32_t kEchoed = kNegotiateSign | kNegotiateSeal | kNegotiateExtendedSessionSecurity |
                                      kNegotiateIdentify | kNegotiateVersion | kNegotiate128 | kNegotiateKeyExchange |
                                      kNegotiate56;
    // Requested bits outside this mask are dropped, so kNegotiateLmKey, for instance, is not
    // granted.
    return flags | (requested & kEchoed);
}

// Reads the AvPairs of an NTLMv2 client blob; false when they run off its end.
// `bindings` is the MsvAvChannelBindings value, empty when there is none.
bool ReadAvPairs(std::span<const std::uint8_t> pairs, std::uint32_t& avFlags, std::span<const std::uint8_t>& bindings) {
    CReader reader(pairs);
    std::size_t at = 0;
    avFlags = 0;
    bindings = {};
    while (true) {
        // This cannot underflow: `at` never passes the end, because each length is checked below
        // before it is added.
        if (pairs.size() - at < 4) return false;
        std::uint16_t id = reader.U16(at);
        std::size_t length = reader.U16(at + 2);
        at += 4;
        // Only the terminator ends the list successfully; its length and whatever follows it are
        // ignored. For 06 00 04 00 02 00 00 00 00 00 00 00 the loop reads flags of 2, then stops
        // here at offset 12.
        if (id == kAvEol) return true;
        if (pairs.size() - at < length) return false;
        if (id == kAvFlags && length == 4) avFlags = reader.U32(at);
        // A view into the client's message; if the id occurs twice, the later value wins.
        if (id == kAvChannelBindings) bindings = pairs.subspan(at, length);
        at += length;
    }
}

std::u16string DecodeString(std::span<const std::uint8_t> bytes, bool unicode) {
    return unicode ? SspiText::FromUtf16Le(bytes) : SspiText::FromOem(bytes);
}

}  // namespace

std::uint64_t FileTimeNow() {
    using namespace std::chrono;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Counts in 100-ns units, hence the division by 100 and the factor of ten million per second.
    // The Unix epoch itself gives 116444736000000000.
    return kUnixEpochInFileTimeSeconds * 10'000'000ULL + static_cast<std::uint64_t>(since1970 / 100);
}

CServerNames CServerNames::FromHostName() {
    // Zero-filled and passed with one byte less than its size, so the name stays terminated even
    // if it is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    std::u16string full = SspiText::FromUtf8(host);
    // Without a dot, find gives npos and substr keeps the whole name. "web01.corp.test" yields the
    // label "web01", the NetBIOS name "WEB01" and the DNS domain "corp.test"; plain "web01" serves
    // as its own DNS domain.
    std::u16string label = full.substr(0, full.find(u'.'));
    std::u16string netbios = SspiText::ToUpper(label.substr(0, 15));
    std::size_t dot = full.find(u'.');
    CServerNames names;
    names.m_NbComputer = netbios;
    names.m_NbDomain = netbios;
    names.m_DnsComputer = full;
    names.m_DnsDomain = dot == std::u16string::npos ? full : full.substr(dot + 1);
    return names;
}

CAcceptor::CAcceptor(std::shared_ptr<const CUserTable> users, CServerNames names)
    : m_Users(std::move(users)), m_Names(std::move(names)) {}

CAcceptor::~CAcceptor() {
    Wipe(m_ServerChallenge.data(), m_ServerChallenge.size());
    Wipe(m_ExportedKey.data(), m_ExportedKey.size());
}

// Nothing resets these values, so they apply to every later NEGOTIATE on this acceptor as well.
void CAcceptor::FixChallenge(const std::array<std::uint8_t, 8>& challenge, std::uint64_t fileTime) {
    m_FixedChallenge = challenge;
    m_FixedTime = fileTime;
}

// Records the reason and passes the status through, so that a refusal can be returned in one
// statement.
SECURITY_STATUS CAcceptor::Note(SECURITY_STATUS status, std::string outcome) {
    m_Outcome = std::move(outcome);
    return status;
}

SECURITY_STATUS CAcceptor::Accept(std::span<const std::uint8_t> input, CBytes& output) {
    // Cleared before anything else, so a refusal or an AUTHENTICATE leaves the caller no token to
    // send, and no reason lingers from an earlier call.
    output.clear();
    m_Outcome.clear();
    CReader reader(input);
    // 16 bytes reach just past the flags at offset 12, which OnNegotiate reads without a further
    // check.
    if (reader.HasHeader(kNegotiateType, 16)) return OnNegotiate(input, output);
    // Asks for the type alone, so that even a truncated AUTHENTICATE reaches OnAuthenticate and
    // uses up the pending challenge.
    if (reader.HasHeader(kAuthenticateType, 12)) return OnAuthenticate(input);
    // An unrecognised message in place of the expected answer ends the handshake. In the other
    // states it is refused without changing the state.
    if (m_State == EState::ChallengeSent) m_State = EState::Failed;
    return Note(SEC_E_INVALID_TOKEN, "refused: not a NEGOTIATE or AUTHENTICATE message");
}

SECURITY_STATUS CAcceptor::OnNegotiate(std::span<const std::uint8_t> input, CBytes& output) {
    CReader reader(input);
    // Older clients end the message after the flags; those that send the
    // domain and workstation fields must keep them inside the message.
    if (reader.Size() >= 32 && (!reader.Field(16) || !reader.Field(24)))
        return Note(SEC_E_INVALID_TOKEN, "refused: malformed NEGOTIATE (a field points outside the message)");
    std::uint32_t flags = ChallengeFlags(reader.U32(12));

    std::array<std::uint8_t, 8> challenge{};
    if (m_FixedChallenge) {
        challenge = *m_FixedChallenge;
    } else if (!RandomBytes(challenge)) {
        return Note(SEC_E_INTERNAL_ERROR, "failed: no random server challenge");
    }
    std::uint64_t now = m_FixedTime ? *m_FixedTime : FileTimeNow();

    bool unicode = (flags & kNegotiateUnicode) != 0;
    // The target name follows the negotiated character set, whereas the AV pairs below are UTF-16
    // in either case.
    CBytes targetName = unicode ? SspiText::ToUtf16Le(m_Names.m_NbComputer) : SspiText::ToOem(m_Names.m_NbComputer);
    CWriter info;
    info.AvPair(kAvNbDomainName, SspiText::ToUtf16Le(m_Names.m_NbDomain));
    info.AvPair(kAvNbComputerName, SspiText::ToUtf16Le(m_Names.m_NbComputer));
    info.AvPair(kAvDnsDomainName, SspiText::ToUtf16Le(m_Names.m_DnsDomain));
    info.AvPair(kAvDnsComputerName, SspiText::ToUtf16Le(m_Names.m_DnsComputer));
    CWriter stamp;
    stamp.U64(now);
    info.AvPair(kAvTimestamp, stamp.Out());
    info.AvPair(kAvEol, {});

    CWriter message;
    message.Bytes(kSignature);
    message.U32(kChallengeType);
    message.U64(0);  // TargetNameFields, patched below
    message.U32(flags);
    message.Bytes(challenge);
    message.U64(0);  // Reserved
    message.U64(0);  // TargetInfoFields, patched below
    if ((flags & kNegotiateVersion) != 0) {
        // Windows 10 (10.0, build 19041), NTLM revision 15.
        const std::uint8_t version[8] = {10, 0, 0x61, 0x4A, 0, 0, 0, 0x0F};
        message.Bytes(version);
    } else {
        // Zeros fill the version's place, so the payload starts at 56 whether or not a version was
        // asked for.
        message.U64(0);
    }
    // The payloads follow the header back to back. With Unicode and a five-letter computer name,
    // the target name takes 10 bytes at 56 and the target info starts at 66.
    message.PatchField(12, targetName.size(), kChallengeHeaderSize);
    message.Bytes(targetName);
    message.PatchField(40, info.Out().size(), kChallengeHeaderSize + targetName.size());
    message.Bytes(info.Out());

    // The handshake state changes only from here on, so a NEGOTIATE refused above leaves a pending
    // challenge or a completed logon as it was. Both messages are kept byte for byte because the
    // MIC is computed over them.
    m_NegotiateMessage.assign(input.begin(), input.end());
    m_ChallengeMessage = message.Out();
    m_ServerChallenge = challenge;
    // Drops the result of any earlier logon on this acceptor before the new one starts.
    m_UserName.clear();
    m_DomainName.clear();
    Wipe(m_ExportedKey.data(), m_ExportedKey.size());
    m_Flags = 0;
    m_State = EState::ChallengeSent;
    output = m_ChallengeMessage;
    return Note(SEC_I_CONTINUE_NEEDED, "CHALLENGE sent; an AUTHENTICATE is expected next");
}

SECURITY_STATUS CAcceptor::OnAuthenticate(std::span<const std::uint8_t> input) {
    if (m_State == EState::Initial)
        return Note(SEC_E_INVALID_TOKEN,
                    "refused: AUTHENTICATE before any CHALLENGE (no session: was the SSPISID cookie sent?)");
    // Complete and Failed both end up here; only a new NEGOTIATE leads out of them.
    if (m_State != EState::ChallengeSent)
        return Note(SEC_E_INVALID_TOKEN, "refused: replay (the challenge was already answered)");
    // The challenge is spent whatever happens next: a replay of this message,
    // or a second guess on the same challenge, finds nothing to answer.
    m_State = EState::Failed;
    SECURITY_STATUS status = VerifyAuthenticate(input);
    // Wiped only now, because the verification feeds the challenge into the expected proof.
    Wipe(m_ServerChallenge.data(), m_ServerChallenge.size());
    if (status == SEC_E_OK) m_State = EState::Complete;
    return status;
}

SECURITY_STATUS CAcceptor::VerifyAuthenticate(std::span<const std::uint8_t> input) {
    CReader reader(input);
    // Accept asked for 12 bytes only; the triples and flags read below need all 64.
    if (!reader.HasHeader(kAuthenticateType, kAuthenticateFixedSize))
        return Note(SEC_E_INVALID_TOKEN, "refused: AUTHENTICATE too short");
    // Tracks the lowest offset of a non-empty field, which is where the payload begins. It starts
    // at the message size, so a message with no payload passes the header test.
    std::size_t lowest = input.size();
    std::optional<std::span<const std::uint8_t>> fields[6];
    for (std::size_t i = 0; i < 6; ++i) {
        std::size_t offset = 0;
        // The triples sit at 12, 20, 28, 36, 44 and 52: LM response, NT response, domain, user,
        // workstation and encrypted session key.
        fields[i] = reader.Field(12 + 8 * i, offset);
        if (!fields[i]) return Note(SEC_E_INVALID_TOKEN, "refused: malformed AUTHENTICATE (a field points outside it)");
        if (!fields[i]->empty() && offset < lowest) lowest = offset;
    }
    if (lowest < kAuthenticateFixedSize)
        return Note(SEC_E_INVALID_TOKEN, "refused: malformed AUTHENTICATE (a field overlaps the header)");
    std::span<const std::uint8_t> ntResponse = *fields[1];
    std::span<const std::uint8_t> domainField = *fields[2];
    std::span<const std::uint8_t> userField = *fields[3];
    std::span<const std::uint8_t> encryptedKey = *fields[5];
    std::uint32_t flags = reader.U32(60);

    // Anonymous, LM-only and NTLMv1 logons are refused; NTLMv2 alone carries a
    // response bound to the server's challenge, its time and target.
    if (userField.empty()) return Note(SEC_E_LOGON_DENIED, "refused: anonymous logon");
    if (ntResponse.size() <= kNtlmV1ResponseSize)
        return Note(SEC_E_LOGON_DENIED, ntResponse.empty() ? "refused: LM only (only NTLMv2 is accepted)"
                                                           : "refused: NTLMv1 (only NTLMv2 is accepted)");
    // 16 bytes of proof, 28 of fixed blob and 4 for the terminating AV pair: 48 is the least that
    // can be parsed.
    if (ntResponse.size() < kNtProofSize + kBlobFixedSize + 4)
        return Note(SEC_E_INVALID_TOKEN, "refused: NTLMv2 response too short");
    // The response is the client's HMAC followed by the blob it was computed over, so the blob is
    // later hashed exactly as received.
    std::span<const std::uint8_t> proof = ntResponse.first(kNtProofSize);
    std::span<const std::uint8_t> blob = ntResponse.subspan(kNtProofSize);
    if (blob[0] != 1 || blob[1] != 1) return Note(SEC_E_INVALID_TOKEN, "refused: unknown NTLMv2 response version");
    std::uint32_t avFlags = 0;
    std::span<const std::uint8_t> clientBindings;
    if (!ReadAvPairs(blob.subspan(kBlobFixedSize), avFlags, clientBindings))
        return Note(SEC_E_INVALID_TOKEN, "refused: malformed AV pairs in the NTLMv2 response");
    // The MD5 of the gss_channel_bindings_struct a client hashes: no
    // addresses, then the application data with its length.
    std::string bindingNote;
    // These findings are only recorded here and acted on after the proof and the MIC. At most one
    // of the three can be set.
    bool bindingsWrong = false;
    bool bindingsMissing = false;
    bool bindingsWithoutTls = false;
    if (m_HasBindings) {
        // all_of is true for an empty range, so a missing pair and a pair of zeros both count as
        // no binding.
        bool none = std::all_of(clientBindings.begin(), clientBindings.end(), [](std::uint8_t b) { return b == 0; });
        if (m_Bindings.empty()) {
            bindingsWithoutTls = !none;
        } else if (none) {
            bindingsMissing = m_RequireBindings;
            bindingNote = ", no channel binding sent (admitted)";
        } else {
            // Five 32-bit fields: four zeros for the types and lengths of the two absent
            // addresses, then the length of the application data at offset 16. A length of 85 is
            // written as 55 00 00 00.
            CBytes header(20, 0);
            auto length = static_cast<std::uint32_t>(m_Bindings.size());
            for (int i = 0; i < 4; ++i) header[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
            CKey hash{};
            if (!Md5({std::span<const std::uint8_t>(header), std::span<const std::uint8_t>(m_Bindings)}, hash))
                return Note(SEC_E_INTERNAL_ERROR, "failed: MD5 unavailable");
            if (clientBindings.size() == hash.size() && SecretsEqual(hash, clientBindings))
                bindingNote = ", channel binding matched";
            else
                bindingsWrong = true;
        }
    }
    bool micPresent = (avFlags & kAvFlagMicPresent) != 0;
    // The MIC fills bytes 72 to 87, so the payload may not begin before 88; otherwise the field
    // would overlap it.
    if (micPresent && lowest < kMicOffset + kMicSize)
        return Note(SEC_E_INVALID_TOKEN, "refused: MIC announced but no room for it");

    bool unicode = (flags & kNegotiateUnicode) != 0;
    std::u16string user = DecodeString(userField, unicode);
    std::u16string domain = DecodeString(domainField, unicode);
    // Without a user table everyone counts as unknown.
    const CUserEntry* entry = m_Users ? m_Users->Find(user, domain) : nullptr;
    // An unknown user costs the same work as a wrong password.
    CKey ntHash{};
    if (entry != nullptr) ntHash = entry->m_NtHash;

    // The user name is upper-cased but the domain is taken as the client sent it, since the client
    // hashed that spelling: "bob" in "Corp" becomes "BOBCorp". Using the table's domain here would
    // break the proof.
    CBytes identity = SspiText::ToUtf16Le(SspiText::ToUpper(user) + domain);
    CKey responseKey{};
    CKey expected{};
    CKey sessionBaseKey{};
    // Three chained steps: the NT hash keys the identity to give the response key, which keys
    // challenge plus blob to give the expected proof, and then keys the client's proof to give the
    // session base key. The first failure stops the chain.
    bool computed = HmacMd5(ntHash, identity, responseKey) &&
                    HmacMd5(responseKey, {std::span<const std::uint8_t>(m_ServerChallenge), blob}, expected) &&
                    HmacMd5(responseKey, proof, sessionBaseKey);
    Wipe(ntHash.data(), ntHash.size());
    Wipe(responseKey.data(), responseKey.size());
    if (!computed) return Note(SEC_E_INTERNAL_ERROR, "failed: HMAC-MD5 unavailable");
    // The comparison stands first so that it also runs for an unknown user; a match counts only
    // together with a table entry.
    bool proven = SecretsEqual(expected, proof) && entry != nullptr;
    SECURITY_STATUS status = proven ? SEC_E_OK : SEC_E_LOGON_DENIED;
    if (!proven) {
        // Another challenge's answer fails the same way as a wrong password.
        m_Outcome = entry == nullptr ? "refused: unknown user"
                                     : "refused: wrong password (the NTLMv2 proof does not match this challenge)";
    }

    // For NTLMv2 the key exchange key is the session base key; with key
    // exchange the client picked the exported key and sent it under RC4.
    CKey exported = sessionBaseKey;
    // If the flag is set but no key was sent, the session base key remains the exported key.
    if (proven && (flags & kNegotiateKeyExchange) != 0 && !encryptedKey.empty()) {
        CBytes decrypted;
        // The size must match before the copy below, which always takes a full key's worth of
        // bytes.
        if (encryptedKey.size() != exported.size()) {
            status = Note(SEC_E_INVALID_TOKEN, "refused: encrypted session key of the wrong size");
        } else if (!Rc4(sessionBaseKey, encryptedKey, decrypted)) {
            status = Note(SEC_E_INTERNAL_ERROR, "failed: RC4 unavailable");
        } else {
            std::memcpy(exported.data(), decrypted.data(), exported.size());
        }
        Wipe(decrypted.data(), decrypted.size());
    }
    if (status == SEC_E_OK && micPresent) {
        // The client computed the MIC with its own 16 bytes set to zero, so the same is done on a
        // copy. This has to follow the key exchange, because the MIC is keyed with the exported
        // key.
        CBytes zeroed(input.begin(), input.end());
        std::memset(zeroed.data() + kMicOffset, 0, kMicSize);
        CKey mic{};
        if (!HmacMd5(exported,
                     {std::span<const std::uint8_t>(m_NegotiateMessage),
                      std::span<const std::uint8_t>(m_ChallengeMessage), std::span<const std::uint8_t>(zeroed)},
                     mic)) {
            status = Note(SEC_E_INTERNAL_ERROR, "failed: HMAC-MD5 unavailable");
        } else if (!SecretsEqual(mic, input.subspan(kMicOffset, kMicSize))) {
            status = Note(SEC_E_LOGON_DENIED, "refused: MIC mismatch (the messages were altered)");
        }
    }
    // Only a proof the password made vouches for the binding: checked after it.
    if (status == SEC_E_OK && bindingsWrong)
        status = Note(SEC_E_BAD_BINDINGS,
                      "refused: channel binding mismatch (the client's binding is of another TLS connection)");
    if (status == SEC_E_OK && bindingsWithoutTls)
        status = Note(SEC_E_BAD_BINDINGS,
                      "refused: channel binding on a connection without TLS (the client's binding is of a TLS "
                      "connection)");
    if (status == SEC_E_OK && bindingsMissing)
        status = Note(SEC_E_BAD_BINDINGS, "refused: no channel binding sent, and this server requires one");
    // After a refusal the members keep the zero key and flags that OnNegotiate left.
    if (status == SEC_E_OK) {
        m_ExportedKey = exported;
        m_Flags = flags;
    }
    Wipe(exported.data(), exported.size());
    Wipe(sessionBaseKey.data(), sessionBaseKey.size());
    if (status == SEC_E_OK) {
        // An OK status implies a proven logon and hence a non-null entry. The table's spelling of
        // the name is reported, and the client's domain only where the entry has none.
        m_UserName = entry->m_User;
        m_DomainName = entry->m_Domain.empty() ? domain : entry->m_Domain;
        // Reads, for example, "accepted: CORP\bob (NTLMv2, MIC checked, channel binding matched)".
        m_Outcome = "accepted: " + SspiText::ToUtf8(m_DomainName) + "\\" + SspiText::ToUtf8(m_UserName) +
                    (micPresent ? " (NTLMv2, MIC checked" : " (NTLMv2, no MIC") + bindingNote + ")";
    }
    return status;
}

}  // namespace Platform::Ntlm
