#include "auth/SspiExplain.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "auth/ExplainTrace.h"
#include "platform/SspiExplain.h"

namespace Auth {

namespace {

template <typename Query>
std::string Fetch(Query query) {
    ULONG size = 0;
    // The sizing call is expected to return false with the length in size; anything else yields
    // empty text.
    if (query(nullptr, &size) || size == 0) return {};
    std::string text(size, '\0');
    if (!query(text.data(), &size)) return {};
    // The string ends at the length the second call leaves in size.
    text.resize(size);
    return text;
}

}  // namespace

std::string BoundExplanation(std::string text) {
    std::size_t lines = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t next = text.find('\n', end);
        next = next == std::string::npos ? text.size() : next + 1;
        if (lines == kExplainedTokenLines || next > kExplainedTokenBytes) break;
        ++lines;
        end = next;
    }
    if (end == text.size()) return text;
    std::size_t rest =
        static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(), '\n'));
    if (text.back() != '\n') ++rest;
    text.resize(end);
    text += fmt::format("... {} more lines not shown\n", rest);
    return text;
}

void ExplainSspiToken(const void* token, ULONG length) {
    if (!ExplainEnabled()) return;
    const auto* bytes = static_cast<const BYTE*>(token);
    TraceExplained(BoundExplanation(
        Fetch([&](LPSTR text, PULONG size) { return ExplainSecurityTokenA(bytes, length, text, size); })));
}

void ExplainSspiOutcome() {
    if (!ExplainEnabled()) return;
    TraceExplained(Fetch([](LPSTR text, PULONG size) { return QueryAcceptOutcomeA(text, size); }));
}

void ExplainSspiNoToken(const char* scheme, const std::string& authorization) {
    if (!ExplainEnabled()) return;
    const bool negotiate = std::string_view(scheme) == "Negotiate";
    std::string why =
        authorization.empty()
            ? "no Authorization header"
            : fmt::format("no {} token in the Authorization header (another scheme, or the scheme alone)", scheme);
    std::string text = fmt::format("{}: this 401 asks the client for a {} token\n", why, scheme);
    if (negotiate) {
        text +=
            "a client that stops here has no Kerberos ticket (run kinit, and see klist), or does not trust this "
            "host for Negotiate (Chromium: --auth-server-allowlist=localhost; curl: --negotiate -u :)\n";
    } else {
        text +=
            "a client that stops here was given no user name and password (curl: --ntlm -u 'DOMAIN\\user:password'; "
            "the users are in NTLM_USER_FILE)\n";
    }
    TraceExplained(text);
}

namespace {

// What a learner can do about each refusal the package reports.
struct CRefusalHint {
    const char* m_Reason;
    const char* m_Hint;
};

const CRefusalHint kRefusalHints[] = {
    {"unknown user", "log in as a user of NTLM_USER_FILE (lines DOMAIN:user:password), as DOMAIN\\user"},
    {"wrong password", "give the password of that user's line in NTLM_USER_FILE"},
    {"NTLMv1", "let the client use NTLMv2 (curl, requests-ntlm and the browsers do)"},
    {"LM only", "let the client use NTLMv2 (curl, requests-ntlm and the browsers do)"},
    {"anonymous logon", "give the client a user name and password"},
    {"replay", "start the login afresh: a request without the SSPISID cookie"},
    {"AUTHENTICATE before any CHALLENGE", "send the SSPISID cookie of the 401 back with the AUTHENTICATE"},
    {"channel binding mismatch",
     "the client bound its login to another TLS connection: something between it and this server holds "
     "another certificate"},
    {"channel binding on a connection without TLS",
     "the client's login was bound to a TLS connection, and was then sent here over plain http"},
    {"no channel binding sent",
     "use a client that binds its login to the connection (requests-ntlm, "
     "requests-kerberos, a browser), or start the server without the setting"},
    {"no NTLM users are configured",
     "start the server with NTLM_USER_FILE naming a file of DOMAIN:user:password lines"},
    {"no Kerberos acceptor credentials",
     "start the server with KRB5_KTNAME naming a keytab that holds HTTP/<host name> (./scripts/run --kerberos does)"},
    {"refused by GSSAPI",
     "see klist: the ticket must be for HTTP/<this host> in the keytab's realm, and the clocks within 5 minutes"},
};

}  // namespace

void ExplainSspiRefusal() {
    if (!ExplainEnabled()) return;
    std::string outcome = Fetch([](LPSTR text, PULONG size) { return QueryAcceptOutcomeA(text, size); });
    std::string text;
    for (const CRefusalHint& hint : kRefusalHints) {
        if (outcome.find(hint.m_Reason) != std::string::npos) {
            text += fmt::format("what to try: {}\n", hint.m_Hint);
            break;
        }
    }
    text +=
        "this server answers a refused logon with 500 Internal Server Error, not with a new 401: the client "
        "shows an error, and the login starts over only when it is asked again\n";
    TraceExplained(text);
}

void ExplainSspiFirstLegTooLarge(std::size_t length, std::size_t bound) {
    if (!ExplainEnabled()) return;
    TraceExplained(fmt::format(
        "refused: a first token of {} bytes; one that goes on is kept until the next leg, so it may be at most {} "
        "bytes\n",
        length, bound));
}

const char* ChannelBindingNote() {
    // In this order: the first is also a "no channel binding sent".
    static const std::pair<const char*, const char*> kNotes[] = {
        {"no channel binding sent, and this server requires one", "none sent, refused (a binding is required)"},
        {"channel binding on a connection without TLS", "made for a TLS connection, sent without TLS, refused"},
        {"channel binding matched", "matched"},
        {"no channel binding sent", "none sent, admitted"},
        {"channel binding mismatch", "mismatch, refused"},
    };
    std::string outcome = Fetch([](LPSTR text, PULONG size) { return QueryAcceptOutcomeA(text, size); });
    for (const auto& [found, note] : kNotes) {
        if (outcome.find(found) != std::string::npos) return note;
    }
    return "";
}

}  // namespace Auth
