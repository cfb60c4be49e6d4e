/*
 * Checks how a Digest challenge is built: the nonce's text form, the two header values, the cache
 * entry behind them and the trace lines. The main test reads the nonce and the session id back out
 * of the headers and looks the entry up by that id, so headers, cookie and cache are checked
 * against each other. Traces are flushed before stdout is captured and again before it is read,
 * which keeps lines from earlier work out and gets this call's lines in.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "auth/DigestChallenge.h"
#include "platform/rpc/RpcTestSeam.h"
#include "platform/tick/TickTestSeam.h"
#include "server/Trace.h"

namespace {

// Returns the nonces of the entries, not their session ids. The predicate answers false for each
// entry, so the search finds no match and goes through the whole cache.
std::vector<std::string> Ids(Auth::CSessionCache& cache) {
    std::vector<std::string> ids;
    cache.FindSessionIf([&](const Auth::CSession& s) {
        ids.push_back(s.m_Nonce);
        return false;
    });
    return ids;
}

const std::regex kHex32("[0-9a-f]{32}");

}  // namespace

TEST(DigestChallenge, TimeStampHasNoSeparatorsAndFixedWidths) {
    // The third SYSTEMTIME field is the day of the week and does not reach the text: 2024, 3, (2),
    // 5 gives 20240305, and 42 milliseconds are padded to 042.
    SYSTEMTIME time{2024, 3, 2, 5, 14, 7, 9, 42};
    EXPECT_EQ(Auth::FormatNonceTimeStamp(time), "20240305140709042");
    SYSTEMTIME late{1999, 12, 5, 31, 23, 59, 59, 999};
    EXPECT_EQ(Auth::FormatNonceTimeStamp(late), "19991231235959999");
}

TEST(DigestChallenge, NoncesAreThirtyTwoHexDigitsAndDifferEvenWithinOneMillisecond) {
    // Both calls get the same value-initialised argument, so whatever makes the nonces differ
    // cannot come from it.
    std::string first = Auth::CreateNonce({});
    std::string second = Auth::CreateNonce({});
    EXPECT_TRUE(std::regex_match(first, kHex32)) << first;
    EXPECT_TRUE(std::regex_match(second, kHex32)) << second;
    EXPECT_NE(first, second);
}

TEST(DigestChallenge, EachChallengeStoresOneNewEntryHoldingItsNonce) {
    Auth::CSessionCache cache;
    Auth::CAuthSettings settings;
    settings.m_DigestRealm = "realm@example";
    Platform::CFixedTickCount clock(777);

    Auth::CDigestChallenge first;
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Auth::PrepareDigestChallenge(cache, settings, first));
    (void)HTTPServer::FlushTraces();
    std::string printed = testing::internal::GetCapturedStdout();

    const std::regex challenge(
        "Digest realm=\"realm@example\", qop=\"auth\", algorithm=MD5-sess, nonce=\"([0-9a-f]{32})\", "
        "opaque=\"([0-9a-f]{32})\"");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(first.m_WwwAuthenticate, parts, challenge)) << first.m_WwwAuthenticate;
    // Copied out because parts is overwritten when the second challenge is matched below.
    const std::string nonce = parts[1];
    const std::string opaque = parts[2];

    const std::regex cookie("DIGESTSID=([0-9a-f]{32})");
    std::smatch cookieParts;
    ASSERT_TRUE(std::regex_match(first.m_SetCookie, cookieParts, cookie)) << first.m_SetCookie;
    const std::string id = cookieParts[1];

    // The cookie's id is the cache key; the nonce is held inside the entry.
    auto stored = cache.FindSession(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->m_Nonce, nonce);
    EXPECT_EQ(stored->m_CreatedTick, 777u);
    EXPECT_FALSE(stored->m_Completed);
    EXPECT_EQ(stored->m_SecHandle, nullptr);
    EXPECT_TRUE(stored->m_UserName.empty());
    EXPECT_TRUE(stored->m_PasswordHash.empty());

    EXPECT_EQ(printed, "Creating Digest session cookie of " + id + "\n" +
                           "Returning 401 Digest Unauthorized response\n" + "Returning Www-Authenticate header of " +
                           first.m_WwwAuthenticate + "\n" + "Returning Digest session cookie of DIGESTSID=" + id +
                           "\n");

    Auth::CDigestChallenge second;
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Auth::PrepareDigestChallenge(cache, settings, second));
    (void)HTTPServer::FlushTraces();
    testing::internal::GetCapturedStdout();
    // Two entries mean the second challenge was added beside the first and did not replace it.
    EXPECT_EQ(Ids(cache).size(), 2u);
    EXPECT_NE(second.m_SetCookie, first.m_SetCookie);
    ASSERT_TRUE(std::regex_match(second.m_WwwAuthenticate, parts, challenge));
    EXPECT_NE(parts[1], nonce);
    EXPECT_NE(parts[2], opaque);
    EXPECT_EQ(cache.FindSession(id)->m_Nonce, nonce);  // the first entry is left as it was
}

TEST(DigestChallenge, AnUnsetRealmAnnouncesTheDefault) {
    Auth::CSessionCache cache;
    Auth::CDigestChallenge challenge;
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Auth::PrepareDigestChallenge(cache, Auth::CAuthSettings{}, challenge));
    (void)HTTPServer::FlushTraces();
    testing::internal::GetCapturedStdout();
    // rfind with position 0 can match at the start alone, so this is a "starts with" test.
    EXPECT_EQ(challenge.m_WwwAuthenticate.rfind("Digest realm=\"Digest authentication test\", qop=\"auth\"", 0), 0u)
        << challenge.m_WwwAuthenticate;
}

TEST(DigestChallenge, WithoutASessionIdNothingIsStoredOrTraced) {
    Auth::CSessionCache cache;
    Auth::CDigestChallenge challenge;
    // Makes the creation of an id fail, which has to stop the challenge before anything is stored
    // or printed.
    Platform::SetUuidCreateResultForTesting(RPC_S_UUID_NO_ADDRESS);
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    bool made = Auth::PrepareDigestChallenge(cache, Auth::CAuthSettings{}, challenge);
    (void)HTTPServer::FlushTraces();
    std::string printed = testing::internal::GetCapturedStdout();
    // Put back before the checks, so that later tests in this process can create ids again.
    Platform::SetUuidCreateResultForTesting(RPC_S_OK);
    EXPECT_FALSE(made);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(Ids(cache).empty());
    EXPECT_TRUE(challenge.m_SetCookie.empty());
}
