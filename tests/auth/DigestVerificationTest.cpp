/*
 * Runs VerifyDigest on whole requests and checks three things for each: the outcome, what was
 * traced, and whether the session that holds the challenge's nonce is still stored. The fixture
 * stores one challenge under kId and stops the clock at its creation time; CParts builds a right
 * answer to it, and a test changes one part. The outcomes differ in purpose: a bad request does
 * not fit the challenge or this server, a plain challenge follows a wrong answer, and a stale
 * challenge follows a right answer whose session is gone. Only acceptance removes the session,
 * apart from expiry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "auth/DigestVerification.h"
#include "platform/tick/TickTestSeam.h"
#include "server/Trace.h"

namespace {

// RFC 2617's example answered as MD5-sess; the response value was computed
// independently with Python's hashlib (see DigestAuthorizationTest).
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
// Right for the parts as CParts sets them. A test that changes a hashed part must supply another
// response if the answer is still to be right.
constexpr const char* kGoodResponse = "8e3825c57e897f5a0dec6c2d4e5059d0";
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
// Far enough from 0 that a session with the default creation time has already expired, by 1000000
// against a lifetime of 120000.
constexpr ULONGLONG kStoredAt = 1000000;

// The defaults together form a right answer. Each part is the whole text of a parameter, name and
// quotes included, so a test can drop one, change its quoting or put two copies into it.
struct CParts {
    std::string m_Scheme = "Digest";
    std::string m_Username = "username=\"Mufasa\"";
    std::string m_Realm = "realm=\"testrealm@host.com\"";
    std::string m_Nonce = std::string("nonce=\"") + kNonce + "\"";
    std::string m_Uri = "uri=\"/dir/index.html\"";
    std::string m_Algorithm = "algorithm=MD5-sess";
    std::string m_Response = std::string("response=\"") + kGoodResponse + "\"";
    std::string m_Qop = "qop=auth";
    std::string m_Nc = "nc=00000001";
    std::string m_Cnonce = "cnonce=\"0a4f113b\"";
    std::string m_Opaque = "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

    std::string Header() const {
        std::string header = m_Scheme + " ";
        // Remembers where the parameters begin, so that the separator is written only after a
        // first one, also when the leading parts are empty.
        const std::size_t first = header.size();
        for (const std::string* part : {&m_Username, &m_Realm, &m_Nonce, &m_Uri, &m_Algorithm, &m_Response, &m_Qop,
                                        &m_Nc, &m_Cnonce, &m_Opaque}) {
            // An empty part is left out with its comma, which is how tests express a missing
            // parameter.
            if (part->empty()) continue;
            if (header.size() > first) header += ", ";
            header += *part;
        }
        return header;
    }
};

// The clock, the cache and the settings are made anew for each test, so a removed session or a
// changed setting does not reach the next one. The clock is declared before the cache and is
// therefore in place when the first challenge is stored.
class DigestVerification : public testing::Test {
  protected:
    DigestVerification() : m_Clock(kStoredAt) {
        m_Settings.m_DigestUserName = "Mufasa";
        m_Settings.m_DigestPassword = "Circle Of Life";
        m_Settings.m_DigestRealm = "testrealm@host.com";
        StoreChallenge(kId, kNonce);
    }

    // The entry is an unfinished handshake with age 0 on the stopped clock. Tests also call this
    // again to put back a session that an accepted answer has removed.
    void StoreChallenge(const std::string& id, const std::string& nonce) {
        auto session = std::make_shared<Auth::CSession>();
        session->m_Nonce = nonce;
        session->m_CreatedTick = kStoredAt;
        m_Sessions.StoreSession(id, session);
    }

    // The target equals the uri in CParts. A test that sends another uri has to set m_Target as
    // well, unless the mismatch is what it is about.
    static Auth::CDigestRequest Request(const std::string& authorization, const std::string& cookie) {
        Auth::CDigestRequest request;
        request.m_Authorization = authorization;
        request.m_Cookie = cookie;
        request.m_Target = "/dir/index.html";
        return request;
    }

    // The default cookie names the stored challenge, so a test that passes only a header looks the
    // session up by id. An empty cookie makes the lookup go by nonce.
    Auth::EDigestOutcome Verify(const std::string& authorization,
                                const std::string& cookie = std::string("DIGESTSID=") + kId) {
        return Verify(Request(authorization, cookie));
    }

    // Traces are flushed before the capture starts, so that earlier ones stay out of m_Printed,
    // and again before it ends, so that those of this call are in it. Without the second flush the
    // text could be incomplete.
    Auth::EDigestOutcome Verify(const Auth::CDigestRequest& request) {
        (void)HTTPServer::FlushTraces();
        testing::internal::CaptureStdout();
        Auth::EDigestOutcome outcome = Auth::VerifyDigest(request, m_Sessions, m_Settings);
        (void)HTTPServer::FlushTraces();
        m_Printed = testing::internal::GetCapturedStdout();
        return outcome;
    }

    bool Stored(const std::string& id = kId) { return m_Sessions.FindSession(id) != nullptr; }

    Platform::CFixedTickCount m_Clock;
    Auth::CSessionCache m_Sessions;
    Auth::CAuthSettings m_Settings;
    // Holds the traces of the latest Verify call only; each call overwrites it.
    std::string m_Printed;
};

}  // namespace

// Three sessions take part: "ff" is expired and swept, "00" is live but belongs to another
// challenge, and kId is the one answered. The expected text is compared whole, so it fixes the
// order too: sweep, header, parameters, lookup, comparison, removal, result.
TEST_F(DigestVerification, ACorrectAnswerIsAcceptedAndItsSessionRemovedWithTracesInOrder) {
    StoreChallenge("00", "x");
    m_Sessions.StoreSession("ff", std::make_shared<Auth::CSession>());  // created at 0: expired
    const std::string header = CParts{}.Header();
    // The session cookie comes second, which shows that it is found by name among others.
    ASSERT_EQ(Verify(header, std::string("other=1; DIGESTSID=") + kId), Auth::EDigestOutcome::Accepted);
    EXPECT_EQ(m_Printed,
              "Removed not completed session ff from cache\n"
              "Authorization header: " +
                  header + "\n" +
                  "Digest authorization username: Mufasa\n"
                  "Digest authorization realm: testrealm@host.com\n"
                  "Digest authorization nonce: " +
                  kNonce + "\n" +
                  "Digest authorization uri: /dir/index.html\n"
                  "Digest authorization algorithm: MD5-sess\n"
                  "Digest authorization response: " +
                  kGoodResponse + "\n" +
                  "Digest authorization qop: auth\n"
                  "Digest authorization nc: 00000001\n"
                  "Digest authorization cnonce: 0a4f113b\n"
                  "Digest authorization opaque: 5ccc069c403ebaf9f0171e9517f40e41\n"
                  "Located session from cookie of " +
                  kId + "\n" + "Correct Digest authorization response: " + kGoodResponse + "\n" + "Removed session " +
                  kId + " from cache\n" + "Returning 200 Digest authentication response\n");
    EXPECT_FALSE(Stored());
    // Neither the sweep nor the acceptance may touch another live challenge.
    EXPECT_TRUE(Stored("00"));
}

TEST_F(DigestVerification, NoUsableDigestHeaderIsChallengedWithoutTracingIt) {
    for (const char* header : {"", "Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl", "Digestx username=\"a\"", "   "}) {
        SCOPED_TRACE(header);
        EXPECT_EQ(Verify(header), Auth::EDigestOutcome::Challenge);
        // Nothing at all is printed, so credentials sent under another scheme, as in the Basic
        // case, do not end up on the console.
        EXPECT_EQ(m_Printed, "");
    }
    EXPECT_TRUE(Stored());
}

// Scheme and algorithm are matched in any letter case and qop may be quoted. None of that changes
// the hashed values, so the usual response stays right; only auth-int needs its own.
TEST_F(DigestVerification, VariantsOfARightAnswerAreAccepted) {
    struct CCase {
        const char* m_Name;
        std::string CParts::*m_Part;
        std::string m_Value;
        const char* m_Response = nullptr;  // when the change alters the right answer
    };
    const std::vector<CCase> cases{
        {"scheme in another case", &CParts::m_Scheme, "DIGEST"},
        {"algorithm in another case", &CParts::m_Algorithm, "algorithm=md5-SESS"},
        {"quoted qop", &CParts::m_Qop, "qop=\"auth\""},
        // auth-int over an empty body; the response is Python's hashlib's.
        {"auth-int", &CParts::m_Qop, "qop=auth-int", "0c9976da714ad8905eb2720abe326a63"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        StoreChallenge(kId, kNonce);  // an accepted answer removes its session
        CParts parts;
        parts.*c.m_Part = c.m_Value;
        // Replaces the response after the part was changed, so the answer is right for the changed
        // header.
        if (c.m_Response != nullptr) parts.m_Response = std::string("response=\"") + c.m_Response + "\"";
        EXPECT_EQ(Verify(parts.Header()), Auth::EDigestOutcome::Accepted);
        EXPECT_FALSE(Stored());
    }
}

TEST_F(DigestVerification, MissingParametersOrAnotherAlgorithmAreBadRequestsAndChangeNothing) {
    struct CCase {
        const char* m_Name;
        std::string CParts::*m_Part;
        std::string m_Value;
    };
    // The algorithm must be MD5-sess, and the quoted form fails because the parser keeps its
    // quotes. An empty qop counts as missing, whereas an unsupported one such as auth-conf is
    // handled as a wrong answer in a later test.
    const std::vector<CCase> cases{
        {"no qop", &CParts::m_Qop, ""},
        {"empty qop", &CParts::m_Qop, "qop=\"\""},
        {"no nonce", &CParts::m_Nonce, ""},
        {"no algorithm", &CParts::m_Algorithm, ""},
        {"MD5", &CParts::m_Algorithm, "algorithm=MD5"},
        {"quoted MD5-sess", &CParts::m_Algorithm, "algorithm=\"MD5-sess\""},
        {"no username", &CParts::m_Username, ""},
        {"no response", &CParts::m_Response, ""},
        {"no cnonce", &CParts::m_Cnonce, ""},
        {"no nc", &CParts::m_Nc, ""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        CParts parts;
        parts.*c.m_Part = c.m_Value;
        EXPECT_EQ(Verify(parts.Header()), Auth::EDigestOutcome::BadRequest);
        // The session is looked up and traced before the parameters are judged, yet a bad request
        // leaves it in place for a correct retry.
        EXPECT_NE(m_Printed.find("Located session from cookie of"), std::string::npos);
        // The closing trace, with its line break, is 42 characters long, so this compares exactly
        // the end of the output.
        EXPECT_EQ(m_Printed.substr(m_Printed.size() - 42), "Returning 400 Digest Bad Request response\n");
        EXPECT_TRUE(Stored());
    }
    // The parameter checks come before the session lookup matters.
    EXPECT_EQ(Verify("Digest", ""), Auth::EDigestOutcome::BadRequest);
}

// The parser keeps the last copy, so without this rule "0000" followed by the right response would
// be accepted. Even two equal copies are refused, and so is a repeated opaque, which does not
// enter the hash.
TEST_F(DigestVerification, AParameterSentTwiceIsABadRequestWhicheverCopyIsRight) {
    const std::string good = std::string("response=\"") + kGoodResponse + "\"";
    struct CCase {
        const char* m_Name;
        std::string CParts::*m_Part;
        std::string m_Value;
    };
    const std::vector<CCase> cases{
        {"a wrong response, then the right one", &CParts::m_Response, "response=\"0000\", " + good},
        {"the right response twice", &CParts::m_Response, good + ", " + good},
        {"nonce twice", &CParts::m_Nonce, std::string("nonce=\"") + kNonce + "\", nonce=\"" + kNonce + "\""},
        {"username twice, in another case", &CParts::m_Username, "username=\"Mufasa\", USERNAME=\"Mufasa\""},
        {"qop twice", &CParts::m_Qop, "qop=auth, qop=auth"},
        {"opaque twice", &CParts::m_Opaque, "opaque=\"a\", opaque=\"a\""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        CParts parts;
        parts.*c.m_Part = c.m_Value;
        EXPECT_EQ(Verify(parts.Header()), Auth::EDigestOutcome::BadRequest);
        EXPECT_EQ(m_Printed.substr(m_Printed.size() - 42), "Returning 400 Digest Bad Request response\n");
        EXPECT_TRUE(Stored());
    }
}

TEST_F(DigestVerification, WithoutACookieTheSessionIsFoundByItsNonce) {
    const std::string header = CParts{}.Header();
    // A second live session with another nonce, so that the right one has to be picked by its
    // nonce and not merely for being there.
    StoreChallenge("1", "nonce of another session");
    // The accepted answer removes the session, which is why it is stored again before the second
    // attempt.
    ASSERT_EQ(Verify(header, "DIGESTSID="), Auth::EDigestOutcome::Accepted);  // a cleared cookie names nothing
    StoreChallenge(kId, kNonce);
    ASSERT_EQ(Verify(header, "other=1"), Auth::EDigestOutcome::Accepted);
    // The trace says that the nonce led to the session and gives the id found, since the request
    // named none.
    EXPECT_NE(m_Printed.find(std::string("Digest authorization opaque: 5ccc069c403ebaf9f0171e9517f40e41\n"
                                         "Located session from nonce of ") +
                             kId + "\n"),
              std::string::npos);
    EXPECT_NE(m_Printed.find(std::string("Removed session ") + kId + " from cache\n"), std::string::npos);
    EXPECT_FALSE(Stored());
}

TEST_F(DigestVerification, ARightAnswerWithNoLiveSessionGetsAStaleChallenge) {
    const std::string header = CParts{}.Header();
    // A cookie that names nothing is not a reason to look by nonce.
    EXPECT_EQ(Verify(header, "DIGESTSID=ffffffffffffffffffffffffffffffff"), Auth::EDigestOutcome::StaleChallenge);
    EXPECT_EQ(m_Printed.find("Located session"), std::string::npos);
    EXPECT_TRUE(Stored());

    // One tick past the lifetime: 120001 against a limit of 120000.
    m_Clock.Set(kStoredAt + 120001);  // swept first, then looked for
    EXPECT_EQ(Verify(header), Auth::EDigestOutcome::StaleChallenge);
    // Searching backwards from position 0 can only match at the very start, so this demands that
    // the sweep is the first thing traced.
    EXPECT_EQ(m_Printed.rfind(std::string("Removed not completed session ") + kId + " from cache\n", 0), 0u);
    EXPECT_FALSE(Stored());
    // With no cookie the lookup goes by nonce and finds nothing, because the entry was swept in
    // the call before.
    EXPECT_EQ(Verify(header, ""), Auth::EDigestOutcome::StaleChallenge);
}

// Stale tells a client that its credentials were right and only the nonce was old. It must
// therefore not be given for a wrong response, for a response that belongs to another nonce, or
// for a user name that is not the configured one.
TEST_F(DigestVerification, AWrongAnswerWithNoLiveSessionGetsAPlainChallenge) {
    CParts parts;
    parts.m_Response = "response=\"00000000000000000000000000000000\"";
    EXPECT_EQ(Verify(parts.Header(), "DIGESTSID=ffffffffffffffffffffffffffffffff"), Auth::EDigestOutcome::Challenge);
    CParts other;
    other.m_Nonce = "nonce=\"00000000000000000000000000000000\"";  // held by no entry, answer for kNonce
    EXPECT_EQ(Verify(other.Header(), ""), Auth::EDigestOutcome::Challenge);
    CParts user;
    user.m_Username = "username=\"mallory\"";
    EXPECT_EQ(Verify(user.Header(), "DIGESTSID=ffffffffffffffffffffffffffffffff"), Auth::EDigestOutcome::Challenge);
    EXPECT_TRUE(Stored());
}

// Exactly 120000 ticks old is still valid; the limit itself is included. Together with the test at
// 120001 this fixes the boundary.
TEST_F(DigestVerification, AnAnswerExactlyAtTheLifetimeStillCounts) {
    m_Clock.Set(kStoredAt + 120000);
    EXPECT_EQ(Verify(CParts{}.Header()), Auth::EDigestOutcome::Accepted);
}

TEST_F(DigestVerification, ANonceOtherThanTheSessionsIsABadRequestAndKeepsTheEntry) {
    CParts parts;
    // The stored nonce in upper case. The cookie still finds the session, so the nonce comparison
    // refuses it, and that one is sensitive to case.
    parts.m_Nonce = "nonce=\"DCD98B7102DD2F0E8B11D0F600BFB0C093\"";
    EXPECT_EQ(Verify(parts.Header()), Auth::EDigestOutcome::BadRequest);
    // Refused before the expected response is computed and traced, unlike a wrong response.
    EXPECT_EQ(m_Printed.find("Correct Digest authorization response"), std::string::npos);
    EXPECT_TRUE(Stored());
}

TEST_F(DigestVerification, AWrongResponseIsChallengedAndTheEntryKept) {
    struct CCase {
        const char* m_Name;
        std::string CParts::*m_Part;
        std::string m_Value;
    };
    // The response is compared exactly: upper-case hex and a value one digit short both fail. For
    // a quoted nc the quotes are hashed as sent, which changes the expected value. An unsupported
    // qop yields no expected value that could match.
    const std::vector<CCase> cases{
        {"other value", &CParts::m_Response, "response=\"00000000000000000000000000000000\""},
        {"upper-case hex", &CParts::m_Response, "response=\"8E3825C57E897F5A0DEC6C2D4E5059D0\""},
        {"prefix of the value", &CParts::m_Response, "response=\"8e3825c57e897f5a0dec6c2d4e5059d\""},
        {"quoted nc keeps its quotes", &CParts::m_Nc, "nc=\"00000001\""},
        {"unsupported qop", &CParts::m_Qop, "qop=auth-conf"},
        {"other cnonce", &CParts::m_Cnonce, "cnonce=\"0a4f113c\""},
        // HA1 is the configured user's, so this is a right answer under a
        // name that is not the user's: it must not pass as that name.
        {"other user name", &CParts::m_Username, "username=\"mallory\""},
        {"user name in another case", &CParts::m_Username, "username=\"mufasa\""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        CParts parts;
        parts.*c.m_Part = c.m_Value;
        EXPECT_EQ(Verify(parts.Header()), Auth::EDigestOutcome::Challenge);
        // The comparison was reached in every case, also for the wrong user names, so these are
        // refused as answers and not as malformed requests.
        EXPECT_NE(m_Printed.find("Correct Digest authorization response: "), std::string::npos);
        EXPECT_EQ(m_Printed.find("Removed session"), std::string::npos);
        EXPECT_TRUE(Stored());
    }
}

TEST_F(DigestVerification, KeysInAnyCaseAndACommaInTheUriAreUnderstood) {
    // uri and response from Python's hashlib for uri "/a,b".
    const std::string header =
        std::string("Digest USERNAME=\"Mufasa\", Realm=\"testrealm@host.com\", NONCE=\"") + kNonce +
        "\", uri=\"/a,b\", Algorithm=MD5-sess, Response=\"e288f7aedda9c0d942ba2a3c626f51f1\", QOP=auth, NC=00000001, "
        "CNonce=\"0a4f113b\"";
    Auth::CDigestRequest request = Request(header, std::string("DIGESTSID=") + kId);
    // The uri in the header has to equal the target of the request; with the fixture's default the
    // answer would be a bad request.
    request.m_Target = "/a,b";
    EXPECT_EQ(Verify(request), Auth::EDigestOutcome::Accepted);
}

TEST_F(DigestVerification, AReplayAfterSuccessIsChallenged) {
    // Right for its nonce, which is gone: stale, so a browser retries with
    // the new nonce rather than asking its user again.
    const std::string header = CParts{}.Header();
    ASSERT_EQ(Verify(header), Auth::EDigestOutcome::Accepted);
    EXPECT_EQ(Verify(header), Auth::EDigestOutcome::StaleChallenge);
    // The same holds without a cookie: the accepted answer took the nonce out of the cache, so a
    // search by nonce fails as well.
    EXPECT_EQ(Verify(header, ""), Auth::EDigestOutcome::StaleChallenge);
}

TEST_F(DigestVerification, AnAnswerForAnotherRealmOrTargetOrWithABodyForAuthIntIsABadRequest) {
    struct CCase {
        const char* m_Name;
        std::string CParts::*m_Part;
        std::string m_Value;
        const char* m_Response;
        bool m_HasBody;
    };
    // Each response is right for the changed value (Python's hashlib), so
    // only the binding to this realm and this request refuses it.
    const std::vector<CCase> cases{
        {"other realm", &CParts::m_Realm, "realm=\"elsewhere\"", "1e5995b1581ba6c67ae793b5d0408c9f", false},
        {"realm in another case", &CParts::m_Realm, "realm=\"TESTREALM@HOST.COM\"", "1da4ae8f859870bea2f37252e1d92ab4",
         false},
        {"other uri", &CParts::m_Uri, "uri=\"/secret\"", "c8f876a161841c2f2ca71fd5b8bd0c76", false},
        {"uri with the host", &CParts::m_Uri, "uri=\"http://host.com/dir/index.html\"",
         "aa50e5e4e16d3c6e3bb3df96ebc1b869", false},
        {"auth-int over a body", &CParts::m_Qop, "qop=auth-int", "0c9976da714ad8905eb2720abe326a63", true},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        CParts parts;
        parts.*c.m_Part = c.m_Value;
        // Puts in the response that fits the changed part, so a wrong hash cannot be what causes
        // the refusal.
        parts.m_Response = std::string("response=\"") + c.m_Response + "\"";
        Auth::CDigestRequest request = Request(parts.Header(), std::string("DIGESTSID=") + kId);
        // For auth-int the response given covers an empty body, so a request that does have a body
        // is refused.
        request.m_HasBody = c.m_HasBody;
        EXPECT_EQ(Verify(request), Auth::EDigestOutcome::BadRequest);
        // Realm, uri and body are judged before the response is compared, so the expected value is
        // never traced here.
        EXPECT_EQ(m_Printed.find("Correct Digest authorization response"), std::string::npos);
        EXPECT_TRUE(Stored());
    }
    // The default realm is required when none is configured.
    m_Settings.m_DigestRealm.clear();
    EXPECT_EQ(Verify(CParts{}.Header()), Auth::EDigestOutcome::BadRequest);
}

// Finding the session, checking the answer and removing it must act as one step. If two threads
// could both find the entry before either removed it, one nonce would log in twice.
TEST_F(DigestVerification, OfEqualAnswersArrivingAtOnceExactlyOneIsAccepted) {
    constexpr int kAnswers = 20;
    const std::string header = CParts{}.Header();
    // Runs once with the session named by cookie and once with an empty cookie, so both ways of
    // finding it are raced.
    for (const std::string& cookie : {std::string("DIGESTSID=") + kId, std::string()}) {
        SCOPED_TRACE(cookie);
        StoreChallenge(kId, kNonce);
        // Sized in advance: each thread writes only its own element, so the vector needs no lock
        // and must not grow while they run.
        std::vector<Auth::EDigestOutcome> outcomes(kAnswers);
        std::vector<std::thread> answers;
        (void)HTTPServer::FlushTraces();
        testing::internal::CaptureStdout();
        for (int i = 0; i < kAnswers; ++i) {
            // i is captured by value because the loop goes on changing it; the rest is shared by
            // reference and outlives the threads, which are joined below. VerifyDigest is called
            // directly, as Verify would have the threads share the capture and m_Printed.
            answers.emplace_back(
                [&, i] { outcomes[i] = Auth::VerifyDigest(Request(header, cookie), m_Sessions, m_Settings); });
        }
        for (std::thread& answer : answers) answer.join();
        (void)HTTPServer::FlushTraces();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Auth::EDigestOutcome::Accepted), 1);
        // The losers also sent a right answer, but the session was gone by then, so all 19 are
        // told stale and none gets a plain challenge.
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Auth::EDigestOutcome::StaleChallenge), kAnswers - 1);
        EXPECT_FALSE(Stored());
    }
}

// The header names "Mufasa" and its response was computed with that spelling. With "mufasa"
// configured, neither the name nor the hash fits any more.
TEST_F(DigestVerification, TheConfiguredUserNameIsTheOneHashed) {
    m_Settings.m_DigestUserName = "mufasa";
    EXPECT_EQ(Verify(CParts{}.Header()), Auth::EDigestOutcome::Challenge);
}

TEST_F(DigestVerification, UnsetCredentialsAdmitNobody) {
    // Each response is what a client computes from the configured (partly
    // empty) user and password, while naming another user, so the name check
    // alone would let it in. Values from Python's hashlib.
    struct CCase {
        std::string m_User;
        std::string m_Password;
        const char* m_Response;
    };
    // The header's user name stays "Mufasa" in all three cases. In the second it even equals the
    // configured name, so the empty password is the only reason left to refuse.
    const std::vector<CCase> cases{
        {"", "", "response=\"75756a59e0536f96624a938e70670105\""},
        {"Mufasa", "", "response=\"d4fb11391d2e1b76883e2295f76ecf21\""},
        {"", "Circle Of Life", "response=\"faf0e2bcd5e15aef5c9393836c7efa76\""},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_User + "/" + c.m_Password);
        m_Settings.m_DigestUserName = c.m_User;
        m_Settings.m_DigestPassword = c.m_Password;
        CParts parts;
        parts.m_Response = c.m_Response;
        // An incomplete configuration looks like a wrong answer from outside: a plain challenge,
        // with the session kept.
        EXPECT_EQ(Verify(parts.Header()), Auth::EDigestOutcome::Challenge);
        EXPECT_TRUE(Stored());
    }
}

TEST_F(DigestVerification, AWrongAnswerNeverShowsTheWorkingOneWhole) {
    // The session stays live after a mismatch, so the expected value would
    // still log in: the console may show only enough of it to compare.
    CParts parts;
    parts.m_Response = "response=\"00000000000000000000000000000000\"";
    EXPECT_EQ(Verify(parts.Header()), Auth::EDigestOutcome::Challenge);
    // The first 8 of the 32 digits are shown, here "8e3825c5...". After an accepted answer the
    // full value is traced, as the client has sent it already and its session is removed.
    EXPECT_NE(m_Printed.find(std::string("Correct Digest authorization response: ") +
                             std::string(kGoodResponse).substr(0, 8) + "...\n"),
              std::string::npos);
    // Searches the whole output, so the full value must not appear in any other trace either.
    EXPECT_EQ(m_Printed.find(kGoodResponse), std::string::npos);
}
