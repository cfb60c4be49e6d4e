/*
 * Puts the Digest page's check into plain words for the explain trace. VerifyDigest calls in step
 * with its own work: the parameters once parsed, HA2 and the match once compared, the outcome
 * last. The functions that trace return at once when explain mode is off; DigestParameterFault
 * traces nothing and hands back its reason whatever the mode.
 */
#include "auth/DigestExplain.h"

#include <fmt/format.h>

#include "auth/ExplainTrace.h"
#include "protocol/AsciiText.h"

namespace Auth {

void ExplainDigestParameters(const CDigestAuthorization& p) {
    if (!ExplainEnabled()) return;
    // The values are on the trace lines just above; what is added here is
    // what those lines cannot say: which were not sent, and what the response
    // was made of.
    const std::pair<const char*, const std::string*> all[] = {
        {"username", &p.username},   {"realm", &p.realm},       {"nonce", &p.nonce}, {"uri", &p.uri},
        {"algorithm", &p.algorithm}, {"response", &p.response}, {"qop", &p.qop},     {"nc", &p.nc},
        {"cnonce", &p.cnonce},       {"opaque", &p.opaque}};
    std::string absent;
    for (const auto& [name, value] : all) {
        if (value->empty()) absent += absent.empty() ? name : fmt::format(", {}", name);
    }
    std::string text;
    if (!absent.empty()) text += fmt::format("not sent: {}\n", absent);
    text +=
        "the client's response is MD5(HA1:nonce:nc:cnonce:qop:HA2), where HA1 = MD5(MD5(username:realm:password)"
        ":nonce:cnonce) stands for the password and is never shown\n";
    if (Protocol::EqualsIgnoringAsciiCase(p.qop, "auth-int")) {
        // The uri is escaped here because TraceExplained works line by line: a raw line break in
        // it would otherwise start a line of its own.
        text += fmt::format(
            "HA2 stands for the request: the MD5 of \"GET:{}:\" followed by the MD5 of the body (method, uri "
            "and body; this page takes no body)\n",
            ExplainPrintable(p.uri));
    } else {
        text += fmt::format("HA2 stands for the request: the MD5 of \"GET:{}\" (the method, a colon and the uri)\n",
                            ExplainPrintable(p.uri));
    }
    TraceExplained(text);
}

std::string DigestParameterFault(const CDigestAuthorization& p) {
    const std::pair<const char*, const std::string*> required[] = {
        {"qop", &p.qop},       {"nonce", &p.nonce}, {"username", &p.username},  {"response", &p.response},
        {"cnonce", &p.cnonce}, {"nc", &p.nc},       {"algorithm", &p.algorithm}};
    // Names only the first gap, in table order: with qop and nc both missing it reports qop. The
    // checks mirror HasRequiredParameters, so a rule added there and not here would give a 400
    // with an empty reason.
    for (const auto& [name, value] : required) {
        if (value->empty()) return fmt::format("the {} parameter is missing", name);
    }
    // Must come before the comparison below, which a quoted MD5-sess would also fail, with a less
    // useful reason. The size test keeps a lone quote mark from counting as both ends.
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
    // HA2 can be shown since it is made from the method, the uri and, for auth-int, the body, and
    // not from the password.
    TraceExplained(fmt::format(
        "HA2: {}\n{}response {}\n", ha2.empty() ? "(not computed)" : ha2,
        ha2.empty() ? "(only qop=auth and qop=auth-int say how HA2 is made)\n" : "",
        matched ? "matches"
                : "does not match (wrong password, user name, realm or uri): the client is asked again with a new "
                  "nonce"));
}

void ExplainDigestOutcome(const char* answer, const std::string& reason) {
    if (!ExplainEnabled()) return;
    TraceExplained(fmt::format("{}: {}\n", answer, reason));
}

}  // namespace Auth
