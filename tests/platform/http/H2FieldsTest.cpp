// The HTTP/2 form of a response head, and the responses that must go back to
// HTTP/1.1 because the login they carry authenticates the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/H2Fields.h"

using Platform::Http::CH2Field;
using Platform::Http::MapResponseHead;
using Platform::Http::NeedsHttp11;

namespace {

std::string Joined(const std::vector<CH2Field>& fields) {
    std::string text;
    for (const CH2Field& field : fields) text += field.m_Name + "=" + field.m_Value + ";";
    return text;
}

}  // namespace

TEST(H2Fields, HeadsBecomeLowerCaseFieldsWithoutConnectionSpecificOnes) {
    std::vector<CH2Field> fields;
    ASSERT_TRUE(
        MapResponseHead("HTTP/1.1 401 Unauthorized\r\n"
                        "Connection: close\r\n"
                        "Keep-Alive: timeout=5\r\n"
                        "Proxy-Connection: keep-alive\r\n"
                        "Transfer-Encoding: chunked\r\n"
                        "Upgrade: h2c\r\n"
                        "WWW-Authenticate: Basic realm=\"a: b\"\r\n"
                        "Set-Cookie: a=1\r\n"
                        "Set-Cookie: b=2\r\n"
                        "X-Empty:\r\n"
                        "\r\n",
                        fields));
    EXPECT_EQ(Joined(fields),
              ":status=401;www-authenticate=Basic realm=\"a: b\";set-cookie=a=1;set-cookie=b=2;x-empty=;");
}

TEST(H2Fields, MalformedHeadsAreRefused) {
    const char* const heads[] = {
        "",
        "HTTP/1.0 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nName: value\r\n",  // no empty line
        "HTTP/1.1 200 OK\r\n: value\r\n\r\n",  // no name
        "HTTP/1.1 200 OK\r\nNo colon\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\nbody after the head",
    };
    for (const char* head : heads) {
        std::vector<CH2Field> fields;
        EXPECT_FALSE(MapResponseHead(head, fields)) << head;
    }
}

TEST(H2Fields, OnlyLoginsThatAuthenticateTheConnectionNeedHttp11) {
    struct CCase {
        int m_Status;
        const char* m_Challenge;
        bool m_Http11;
    };
    const CCase cases[] = {
        {401, "NTLM", true},
        {401, "ntlm", true},
        {401, "NTLM TlRMTVNTUAACAAAA", true},
        {401, "Negotiate TlRMTVNTUAACAAAA", true},  // a handshake under way (NTLM inside SPNEGO)
        {401, "Basic realm=\"x\", NTLM", true},
        {401, "Negotiate", false},  // the answer may be a Kerberos ticket: one leg
        {401, "Negotiate ", false},
        {401, "Basic realm=\"NTLM\"", false},
        {401, "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", false},
        {401, "", false},
        {200, "Negotiate oYGwMIGtoAMKAQChCwYJKoZIgvcSAQICooGYBIGV", false},  // Kerberos' mutual token on the 200
        {407, "NTLM", false},
    };
    for (const CCase& c : cases)
        EXPECT_EQ(NeedsHttp11(static_cast<std::uint16_t>(c.m_Status), c.m_Challenge), c.m_Http11)
            << c.m_Status << " " << c.m_Challenge;
}
