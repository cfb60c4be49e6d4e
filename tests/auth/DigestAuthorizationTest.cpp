/*
 * Checks the two stages of handling a Digest Authorization header: splitting it into a
 * CDigestAuthorization, and computing HA1, HA2 and the response from such a record. The parser is
 * driven by a table of headers with the records they should give. The hash tests start from one
 * fixed example and change one input at a time, comparing with values computed outside this code.
 * The response takes HA1 and HA2 as arguments, so those two come first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/DigestAuthorization.h"

namespace {

// m_Digest is the expected return value. m_Expected is compared only when that is true, so the
// cases with another scheme leave it empty.
struct CParseCase {
    const char* m_Name;
    std::string m_Header;
    bool m_Digest;
    Auth::CDigestAuthorization m_Expected;
};

// Builds a record from pairs of member pointer and value. Fields not named stay empty, so a case
// also states which parameters must not have been set.
Auth::CDigestAuthorization With(
    std::initializer_list<std::pair<std::string Auth::CDigestAuthorization::*, std::string>> fields) {
    Auth::CDigestAuthorization parameters;
    for (const auto& [field, value] : fields) parameters.*field = value;
    return parameters;
}

using D = Auth::CDigestAuthorization;

// Some rows fix details that later checks lean on. Quotes stay on nc and algorithm, so a quoted
// algorithm does not equal MD5-sess. A repeated key keeps the last value but is named in the
// repeated field, which lets the caller refuse it. With two repeated keys the first repeat met is
// the one named: in "response, nonce, RESPONSE, nonce" that is "response".
std::vector<CParseCase> ParseCases() {
    return {
        {"empty", "", false, {}},
        {"only spaces", "   ", false, {}},
        {"other scheme", "Basic dXNlcjpwYXNz", false, {}},
        {"scheme with a suffix", "Digestx username=\"a\"", false, {}},
        {"scheme alone", "Digest", true, {}},
        {"lower-case scheme", "digest username=\"a\"", true, With({{&D::username, "a"}})},
        {"upper-case scheme after spaces", "  DIGEST username=\"a\"", true, With({{&D::username, "a"}})},
        {"every parameter",
         "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b\", uri=\"/dir/index.html\", "
         "algorithm=MD5-sess, response=\"6629fa\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", opaque=\"5ccc06\"",
         true,
         With({{&D::username, "Mufasa"},
               {&D::realm, "testrealm@host.com"},
               {&D::nonce, "dcd98b"},
               {&D::uri, "/dir/index.html"},
               {&D::algorithm, "MD5-sess"},
               {&D::response, "6629fa"},
               {&D::qop, "auth"},
               {&D::nc, "00000001"},
               {&D::cnonce, "0a4f113b"},
               {&D::opaque, "5ccc06"}})},
        {"comma inside a quoted value", "Digest uri=\"/a,b?c=d,e\", nc=1", true,
         With({{&D::uri, "/a,b?c=d,e"}, {&D::nc, "1"}})},
        {"keys in any case, values keep theirs", "Digest UserName=\"Bob\", NONCE=\"AbC\", Qop=AUTH", true,
         With({{&D::username, "Bob"}, {&D::nonce, "AbC"}, {&D::qop, "AUTH"}})},
        {"quoted nc and algorithm keep their quotes, qop and cnonce do not",
         "Digest nc=\"00000001\", algorithm=\"MD5-sess\", qop=\"auth\", cnonce=\"x\"", true,
         With({{&D::nc, "\"00000001\""}, {&D::algorithm, "\"MD5-sess\""}, {&D::qop, "auth"}, {&D::cnonce, "x"}})},
        {"a repeated key replaces the earlier value and is named", "Digest username=\"a\", username=\"b\"", true,
         With({{&D::username, "b"}, {&D::repeated, "username"}})},
        {"a repeat in another case, after an empty value, is one too",
         "Digest response=\"\", nonce=n, RESPONSE=\"r\", nonce=n", true,
         With({{&D::response, "r"}, {&D::nonce, "n"}, {&D::repeated, "response"}})},
        {"white-space-only tokens are skipped", "Digest username=\"a\", ,  \t , realm=\"r\"", true,
         With({{&D::username, "a"}, {&D::realm, "r"}})},
        {"a space before = hides the key", "Digest username =\"a\", realm=r", true, With({{&D::realm, "r"}})},
        {"unknown parameters are ignored", "Digest foo=bar, usernamex=1, realm=r", true, With({{&D::realm, "r"}})},
        {"escapes inside quotes", "Digest username=\"a\\\"b\\\\c\"", true, With({{&D::username, "a\"b\\c"}})},
        {"no comma after the scheme's space is needed", "Digest  username=a,realm=b", true,
         With({{&D::username, "a"}, {&D::realm, "b"}})},
    };
}

// Compares field by field so that a failure names the parameter that differs. A field added to the
// record needs a line here too, or the table no longer checks it.
void ExpectSame(const Auth::CDigestAuthorization& actual, const Auth::CDigestAuthorization& expected) {
    EXPECT_EQ(actual.username, expected.username);
    EXPECT_EQ(actual.realm, expected.realm);
    EXPECT_EQ(actual.nonce, expected.nonce);
    EXPECT_EQ(actual.uri, expected.uri);
    EXPECT_EQ(actual.algorithm, expected.algorithm);
    EXPECT_EQ(actual.response, expected.response);
    EXPECT_EQ(actual.qop, expected.qop);
    EXPECT_EQ(actual.nc, expected.nc);
    EXPECT_EQ(actual.cnonce, expected.cnonce);
    EXPECT_EQ(actual.opaque, expected.opaque);
    EXPECT_EQ(actual.repeated, expected.repeated);
}

// RFC 2617's example credentials and challenge, hashed as MD5-sess; the values
// were computed independently with Python's hashlib:
//   H = lambda s: md5(s.encode()).hexdigest()
//   ha1 = H(H("Mufasa:testrealm@host.com:Circle Of Life") + ":" + nonce + ":" + cnonce)
Auth::CDigestAuthorization Example(const std::string& qop) {
    // Leaves response and opaque empty, since the hash functions are given or return what the
    // tests need. Only qop varies between callers.
    Auth::CDigestAuthorization p;
    p.username = "Mufasa";
    p.realm = "testrealm@host.com";
    p.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    p.uri = "/dir/index.html";
    p.algorithm = "MD5-sess";
    p.qop = qop;
    p.nc = "00000001";
    p.cnonce = "0a4f113b";
    return p;
}

// HA1 does not depend on qop, so the tests with auth, AUTH and auth-int can share this value.
constexpr const char* kHA1 = "5edb191b66dce1584c16cb7e7346fcee";

}  // namespace

TEST(ParseDigestAuthorization, Table) {
    for (const CParseCase& c : ParseCases()) {
        SCOPED_TRACE(c.m_Name);
        // Starts from a used record: a field the header does not set has to come out empty, not as
        // "stale".
        Auth::CDigestAuthorization parsed = With({{&D::username, "stale"}, {&D::opaque, "stale"}});
        EXPECT_EQ(Auth::ParseDigestAuthorization(c.m_Header, parsed), c.m_Digest);
        if (c.m_Digest) ExpectSame(parsed, c.m_Expected);
    }
}

// The record is cleared even when the result is false, so a caller that reuses one cannot pick up
// the user name of an earlier header.
TEST(ParseDigestAuthorization, StartsFromAnEmptyRecordEvenWhenTheSchemeIsWrong) {
    Auth::CDigestAuthorization parsed = With({{&D::username, "stale"}});
    EXPECT_FALSE(Auth::ParseDigestAuthorization("Basic x", parsed));
    EXPECT_EQ(parsed.username, "");
}

TEST(DigestHashes, MD5SessExample) {
    Auth::CDigestAuthorization p = Example("auth");
    // The calls follow the order of the algorithm: user, realm and password with both nonces give
    // HA1, method and uri give HA2, and the two together with nonce, nc, cnonce and qop give the
    // response.
    EXPECT_EQ(Auth::DigestHA1(p, "Mufasa", "Circle Of Life"), kHA1);
    const std::string ha2 = Auth::DigestHA2(p, "GET", nullptr, 0);
    EXPECT_EQ(ha2, "39aff3a2bab6126f332b942af96d3366");
    EXPECT_EQ(Auth::DigestResponse(p, kHA1, ha2), "8e3825c57e897f5a0dec6c2d4e5059d0");
}

TEST(DigestHashes, QopIsMatchedInAnyCaseAndHashedAsSent) {
    Auth::CDigestAuthorization p = Example("AUTH");
    const std::string ha2 = Auth::DigestHA2(p, "GET", nullptr, 0);
    // The same HA2 as for "auth", because qop only selects the formula here and is not hashed. It
    // is part of the response's input, so the spelling "AUTH" changes the response below.
    EXPECT_EQ(ha2, "39aff3a2bab6126f332b942af96d3366");
    EXPECT_EQ(Auth::DigestResponse(p, kHA1, ha2), "dafc93d9a398045e44a17423c3a830ee");
}

TEST(DigestHashes, AuthIntHashesTheBody) {
    Auth::CDigestAuthorization p = Example("auth-int");
    // The body's MD5 over zero bytes is d41d8cd98f00b204e9800998ecf8427e.
    const std::string ha2 = Auth::DigestHA2(p, "GET", nullptr, 0);
    // Differs from the "auth" value for the same method and uri because the body's hash is added
    // as a third part.
    EXPECT_EQ(ha2, "76b926065592515b4fc702c0da67b40f");
    // A null body and an empty one of length 0 hash alike.
    EXPECT_EQ(Auth::DigestHA2(p, "GET", "", 0), ha2);
    EXPECT_EQ(Auth::DigestResponse(p, kHA1, ha2), "0c9976da714ad8905eb2720abe326a63");
    EXPECT_EQ(Auth::DigestHA2(p, "POST", "hello", 5), "94bf6f2cf4292a77b66009ba92a54d22");
}

TEST(DigestHashes, TheRealmAndUserThatEnterHA1AreTheOnesPassed) {
    Auth::CDigestAuthorization p = Example("auth");
    // p.username is still "Mufasa", so the difference shows that the user passed as an argument is
    // the one hashed. The realm, in contrast, is taken from the record, as the next check shows.
    EXPECT_NE(Auth::DigestHA1(p, "mufasa", "Circle Of Life"), kHA1);
    p.realm = "other";
    EXPECT_NE(Auth::DigestHA1(p, "Mufasa", "Circle Of Life"), kHA1);
}

TEST(DigestHashes, AnyOtherQopGivesEmptyValues) {
    // The list "auth,auth-int" and the value with its quotes are not accepted either: qop must be
    // exactly one of the two names, apart from letter case. An empty string is the sign that
    // nothing could be computed.
    for (const char* qop : {"", "auth-conf", "auth,auth-int", "\"auth\""}) {
        SCOPED_TRACE(qop);
        Auth::CDigestAuthorization p = Example(qop);
        EXPECT_EQ(Auth::DigestHA2(p, "GET", nullptr, 0), "");
        EXPECT_EQ(Auth::DigestResponse(p, kHA1, "39aff3a2bab6126f332b942af96d3366"), "");
    }
}
