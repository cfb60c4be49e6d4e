/*
 * Words the explain mode's account of a Digest request. VerifyDigest calls these functions as it
 * goes: first the parsed parameters, then HA2 and the result of the comparison, and the outcome
 * with its reason wherever it settles on one. The functions that trace return at once when explain
 * mode is off.
 */
#include "auth/DigestExplain.h"

#include <fmt/format.h>

#include "auth/ExplainTrace.h"
#include "protocol/AsciiText.h"

namespace Auth {

void ExplainDigestParameters(const CDigestAuthorization& p) {
    if (!ExplainEnabled()) return;
    auto line = [](const char* name, const std::string& value) {
        return value.empty() ? fmt::format("Digest {}: (absent)\n", name)
                             : fmt::format("Digest {}: {}\n", name, ExplainPrintable(value));
    };
    // All lines are gathered into one text and traced with a single call.
    std::string text = line("username", p.username) + line("realm", p.realm) + line("nonce", p.nonce) +
                       line("uri", p.uri) + line("algorithm", p.algorithm) + line("qop", p.qop) + line("nc", p.nc) +
                       line("cnonce", p.cnonce) + line("opaque", p.opaque);
    // The response could be a working answer to a live nonce, so only its length is shown.
    text += p.response.empty() ? "Digest response: (absent)\n"
                               : fmt::format("Digest response: {} characters (checked below)\n", p.response.size());
    TraceExplained(text);
}

// Reports the first fault found, so a header lacking both qop and nc names only qop. It covers the
// same seven parameters as HasRequiredParameters in the verification; a check added there needs
// its reason here, or the 400 is explained by an empty text.
std::string DigestParameterFault(const CDigestAuthorization& p) {
    const std::pair<const char*, const std::string*> required[] = {
        {"qop", &p.qop},       {"nonce", &p.nonce}, {"username", &p.username},  {"response", &p.response},
        {"cnonce", &p.cnonce}, {"nc", &p.nc},       {"algorithm", &p.algorithm}};
    for (const auto& [name, value] : required) {
        if (value->empty()) return fmt::format("the {} parameter is missing", name);
    }
    // Tested before the name, since the parser keeps the quotes and "MD5-sess" in quotes would
    // otherwise be reported as another algorithm. The size check keeps a lone quote from counting
    // as both ends.
    if (p.algorithm.size() >= 2 && p.algorithm.front() == '"' && p.algorithm.back() == '"') {
        return fmt::format("quoted algorithm {}: RFC 2617 sends it as a token, algorithm=MD5-sess",
                           ExplainPrintable(p.algorithm));
    }
    if (!Protocol::EqualsIgnoringAsciiCase(p.algorithm, "MD5-sess")) {
        return fmt::format("algorithm {} is not MD5-sess, the only one this page offers",
                           ExplainPrintable(p.algorithm));
    }
    return {};
}

void ExplainDigestResponse(const std::string& ha2, bool matched) {
    if (!ExplainEnabled()) return;
    TraceExplained(fmt::format("HA2: {}\nresponse {}\n", ha2.empty() ? "(not computed)" : ha2,
                               matched ? "matches" : "does not match (wrong password, user name, realm or uri)"));
}

void ExplainDigestOutcome(const char* answer, const std::string& reason) {
    if (!ExplainEnabled()) return;
    TraceExplained(fmt::format("{}: {}\n", answer, reason));
}

}  // namespace Auth
