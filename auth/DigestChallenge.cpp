/*
 * Creates what a Digest challenge needs. PrepareDigestChallenge makes a session id, stores a
 * session holding a fresh nonce under it, and then writes the same nonce into the WWW-Authenticate
 * value and the id into the cookie. A later answer can thus be matched to its session by either
 * one.
 */
#include "auth/DigestChallenge.h"

#include <fmt/format.h>

#include <memory>

#include "platform/SysTime.h"
#include "platform/TickCount.h"
#include "protocol/Hashing.h"
#include "server/Trace.h"

namespace Auth {

// Fixed widths keep the fields apart without separators: month 3 becomes "03" and 45 milliseconds
// become "045".
std::string FormatNonceTimeStamp(const SYSTEMTIME& time) {
    return fmt::format("{}{:02}{:02}{:02}{:02}{:02}{:03}", time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                       time.wSecond, time.wMilliseconds);
}

std::string CreateNonce(const std::string& extra) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::string random = Protocol::RandomHex(16);
    // Without its random part the nonce would be guessable from the clock.
    if (random.empty()) return {};
    // With an empty extra the two colons stand side by side, as in "<time>::<random>".
    std::string text = FormatNonceTimeStamp(now) + ":" + extra + ":" + random;
    return Protocol::HashToHex(u"MD5", std::string_view(text));
}

std::string DigestRealm(const CAuthSettings& settings) {
    return settings.m_DigestRealm.empty() ? std::string(kDefaultDigestRealm) : settings.m_DigestRealm;
}

bool PrepareDigestChallenge(CSessionCache& sessions, const CAuthSettings& settings, CDigestChallenge& challenge,
                            bool stale) {
    std::string id;
    if (CreateSessionId(id) < 0) return false;
    HTTPServer::Trace("Creating Digest session cookie of {}\n", id);

    auto session = std::make_shared<CSession>();
    session->m_Nonce = CreateNonce({});
    session->m_CreatedTick = GetTickCount64();
    // Copied before the move below, which leaves session null, because the header still needs the
    // nonce.
    const std::string nonce = session->m_Nonce;
    sessions.StoreSession(id, std::move(session));
    HTTPServer::Trace("Returning 401 Digest Unauthorized response\n");

    const std::string opaque = Protocol::RandomHex(16);
    challenge.m_WwwAuthenticate =
        fmt::format("Digest realm=\"{}\", qop=\"auth\", algorithm=MD5-sess, nonce=\"{}\", opaque=\"{}\"{}",
                    DigestRealm(settings), nonce, opaque, stale ? ", stale=true" : "");
    HTTPServer::Trace("Returning Www-Authenticate header of {}\n", challenge.m_WwwAuthenticate);
    challenge.m_SetCookie = "DIGESTSID=" + id;
    HTTPServer::Trace("Returning Digest session cookie of {}\n", challenge.m_SetCookie);
    return true;
}

}  // namespace Auth
