/*
 * Fetches text from the platform's security layer and either traces it in explain mode or reduces
 * it to a short channel binding note.
 */
#include "auth/SspiExplain.h"

#include <string>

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

void ExplainSspiToken(const void* token, ULONG length) {
    if (!ExplainEnabled()) return;
    const auto* bytes = static_cast<const BYTE*>(token);
    TraceExplained(Fetch([&](LPSTR text, PULONG size) { return ExplainSecurityTokenA(bytes, length, text, size); }));
}

void ExplainSspiOutcome() {
    if (!ExplainEnabled()) return;
    TraceExplained(Fetch([](LPSTR text, PULONG size) { return QueryAcceptOutcomeA(text, size); }));
}

// Works with explain mode off too. The result depends on exact phrases in the outcome text, so a
// change of wording there would yield an empty note.
const char* ChannelBindingNote() {
    std::string outcome = Fetch([](LPSTR text, PULONG size) { return QueryAcceptOutcomeA(text, size); });
    if (outcome.find("channel binding matched") != std::string::npos) return "matched";
    if (outcome.find("no channel binding sent") != std::string::npos) return "none sent, admitted";
    if (outcome.find("channel binding mismatch") != std::string::npos) return "mismatch, refused";
    return "";
}

}  // namespace Auth
