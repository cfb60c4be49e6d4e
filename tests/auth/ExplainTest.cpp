// Explain mode's own rules: off unless asked for, indented lines, client text
// made harmless, and the reasons the Digest page gives.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "auth/DigestExplain.h"
#include "auth/ExplainTrace.h"
#include "auth/LoginExplain.h"
#include "auth/SspiExplain.h"
#include "server/Trace.h"

namespace {

// Sets the explain variable for one scope, or unsets it when given null. The environment belongs
// to the whole process, so create one while no other thread is reading it.
class CExplainSetting {
  public:
    explicit CExplainSetting(const char* value) {
        if (value != nullptr) {
            ::setenv("TESSALOOM_EXPLAIN", value, 1);
        } else {
            ::unsetenv("TESSALOOM_EXPLAIN");
        }
    }
    // Unsets the variable and does not restore an earlier value, so a setting from outside the
    // test run is lost after the first use.
    ~CExplainSetting() { ::unsetenv("TESSALOOM_EXPLAIN"); }
};

// Runs the action and returns what it printed. The first flush keeps earlier traces out, and the
// second brings the action's own in before the capture ends.
template <typename Action>
std::string Printed(Action action) {
    (void)HTTPServer::FlushTraces();
    testing::internal::CaptureStdout();
    action();
    (void)HTTPServer::FlushTraces();
    return testing::internal::GetCapturedStdout();
}

// A complete set without faults, so that each test can spoil one parameter and know the result
// comes from that change.
Auth::CDigestAuthorization Parameters() {
    Auth::CDigestAuthorization p;
    p.username = "Mufasa";
    p.realm = "testrealm@host.com";
    p.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    p.uri = "/dir/index.html";
    p.algorithm = "MD5-sess";
    p.response = "8e3825c57e897f5a0dec6c2d4e5059d0";
    p.qop = "auth";
    p.nc = "00000001";
    p.cnonce = "0a4f113b";
    p.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    return p;
}

}  // namespace

TEST(Explain, OnlyTheValueOneTurnsItOn) {
    // The cast gives the list a single element type, as a bare nullptr would not deduce to const
    // char*. " 1" shows that the value is not trimmed.
    for (const char* value : {static_cast<const char*>(nullptr), "", "0", "yes", "true", " 1"}) {
        CExplainSetting setting(value);
        EXPECT_FALSE(Auth::ExplainEnabled()) << (value ? value : "(unset)");
        // The explain functions check the switch themselves, so callers need not ask first.
        EXPECT_EQ(Printed([] { Auth::TraceExplained("line\n"); }), "");
        EXPECT_EQ(Printed([] { Auth::ExplainBasic(true, "someone", false); }), "");
        EXPECT_EQ(Printed([] { Auth::ExplainSspiToken("NTLMSSP", 8); }), "");
    }
    // The same process has just seen the mode off, so the variable cannot be read once and
    // remembered.
    CExplainSetting on("1");
    EXPECT_TRUE(Auth::ExplainEnabled());
}

TEST(Explain, LinesAreIndentedAndClientTextMadeHarmless) {
    CExplainSetting on("1");
    // Four spaces go before each line in addition to its own indentation, so "  two" ends up with
    // six.
    EXPECT_EQ(Printed([] { Auth::TraceExplained("one\n  two\n"); }), "    one\n      two\n");
    EXPECT_EQ(Printed([] { Auth::TraceExplained("no line end"); }), "    no line end\n");
    // Empty text prints nothing at all, not a lone indent or line end.
    EXPECT_EQ(Printed([] { Auth::TraceExplained(""); }), "");

    struct CCase {
        std::string m_In;
        std::string m_Out;
    };
    const CCase cases[] = {
        {"plain \xC3\x85sa", "plain \xC3\x85sa"},
        {"bell\a esc\x1B[31m del\x7F", "bell\\x07 esc\\x1B[31m del\\x7F"},
        {"c1 \xC2\x85 \xC2\x9B", "c1 \\x85 \\x9B"},
        {"rlo \xE2\x80\xAE isolate \xE2\x81\xA6 mark \xE2\x80\x8F", "rlo \\u202E isolate \\u2066 mark \\u200F"},
        {"bad \xFF \xC0\xAF \xED\xA0\x80", "bad \\xFF \\xC0\\xAF \\xED\\xA0\\x80"},
        {"cut \xE2\x80", "cut \\xE2\\x80"},
    };
    for (const CCase& test : cases) EXPECT_EQ(Auth::ExplainPrintable(test.m_In), test.m_Out) << test.m_In;
    EXPECT_EQ(Auth::ExplainPrintable(std::u16string(u"a\nb\u202Ec")), "a\\x0Ab\\u202Ec");

    // A user name cannot start a line of its own.
    std::string basic = Printed([] { Auth::ExplainBasic(true, "eve\n    Basic: accepted", false); });
    // The line break turns into \x0A, so the forged "accepted" stays inside the quotes of the user
    // name.
    EXPECT_EQ(basic,
              "    Basic user name: \"eve\\x0A    Basic: accepted\"\n"
              "    Basic: refused (not the configured user name and password)\n");
}

TEST(Explain, DigestNamesWhatIsWrongWithTheParameters) {
    struct CCase {
        const char* m_Name;
        void (*m_Change)(Auth::CDigestAuthorization&);
        // Empty when nothing is wrong with the parameters.
        const char* m_Fault;
    };
    // A quoted algorithm gets its own message, because its text would otherwise look right. The
    // last row shows that client text is also made harmless inside a fault message.
    const CCase cases[] = {
        {"all there", [](Auth::CDigestAuthorization&) {}, ""},
        {"quoted", [](Auth::CDigestAuthorization& p) { p.algorithm = "\"MD5-sess\""; },
         "quoted algorithm \"MD5-sess\": RFC 2617 sends it as a token, algorithm=MD5-sess"},
        {"other", [](Auth::CDigestAuthorization& p) { p.algorithm = "MD5"; },
         "algorithm MD5 is not MD5-sess, the only one this page offers"},
        {"case", [](Auth::CDigestAuthorization& p) { p.algorithm = "md5-SESS"; }, ""},
        {"no cnonce", [](Auth::CDigestAuthorization& p) { p.cnonce.clear(); }, "the cnonce parameter is missing"},
        {"no qop", [](Auth::CDigestAuthorization& p) { p.qop.clear(); }, "the qop parameter is missing"},
        {"no algorithm", [](Auth::CDigestAuthorization& p) { p.algorithm.clear(); },
         "the algorithm parameter is missing"},
        {"control in it", [](Auth::CDigestAuthorization& p) { p.algorithm = "X\n400"; },
         "algorithm X\\x0A400 is not MD5-sess, the only one this page offers"},
    };
    for (const CCase& test : cases) {
        Auth::CDigestAuthorization p = Parameters();
        test.m_Change(p);
        EXPECT_EQ(Auth::DigestParameterFault(p), test.m_Fault) << test.m_Name;
    }
}

TEST(Explain, DigestParametersAreNotRepeatedAndHa2IsToldInWords) {
    CExplainSetting on("1");
    struct CCase {
        const char* m_Name;
        void (*m_Change)(Auth::CDigestAuthorization&);
        const char* m_Line;
    };
    const CCase cases[] = {
        {"auth", [](Auth::CDigestAuthorization&) {},
         "    HA2 stands for the request: the MD5 of \"GET:/dir/index.html\" (the method, a colon and the uri)\n"},
        {"auth-int", [](Auth::CDigestAuthorization& p) { p.qop = "auth-int"; },
         "    HA2 stands for the request: the MD5 of \"GET:/dir/index.html:\" followed by the MD5 of the body"},
        {"no opaque", [](Auth::CDigestAuthorization& p) { p.opaque.clear(); }, "    not sent: opaque\n"},
        {"two absent",
         [](Auth::CDigestAuthorization& p) {
             p.nc.clear();
             p.opaque.clear();
         },
         "    not sent: nc, opaque\n"},
        {"uri with a control", [](Auth::CDigestAuthorization& p) { p.uri = "/a\nb"; }, "MD5 of \"GET:/a\\x0Ab\""},
    };
    for (const CCase& test : cases) {
        Auth::CDigestAuthorization p = Parameters();
        test.m_Change(p);
        std::string printed = Printed([&p] { Auth::ExplainDigestParameters(p); });
        EXPECT_NE(printed.find(test.m_Line), std::string::npos) << test.m_Name << "\n" << printed;
        // The trace has just shown each value: none is shown again.
        for (const std::string* value : {&p.username, &p.realm, &p.nonce, &p.response, &p.cnonce, &p.opaque}) {
            if (!value->empty()) {
                EXPECT_EQ(printed.find(*value), std::string::npos) << *value << "\n" << printed;
            }
        }
        EXPECT_EQ(printed.find("Digest username:"), std::string::npos) << printed;
    }
}

TEST(Explain, ATokenExplanationIsBoundedAndCountsWhatIsLeftOut) {
    auto lines = [](std::size_t count, std::size_t width) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += std::string(width, 'x') + "\n";
        return text;
    };
    struct CCase {
        const char* m_Name;
        std::string m_Text;
        std::string m_Shown;
    };
    const CCase cases[] = {
        {"empty", "", ""},
        {"short", "a\nb\n", "a\nb\n"},
        {"exactly the lines", lines(80, 10), lines(80, 10)},
        {"one line more", lines(81, 10), lines(80, 10) + "... 1 more lines not shown\n"},
        {"thousands", lines(3000, 10), lines(80, 10) + "... 2920 more lines not shown\n"},
        {"long lines", lines(100, 999), lines(8, 999) + "... 92 more lines not shown\n"},
        {"no final line end", lines(80, 1) + "tail", lines(80, 1) + "... 1 more lines not shown\n"},
        {"one huge line", std::string(20000, 'y'), "... 1 more lines not shown\n"},
    };
    for (const CCase& test : cases) {
        EXPECT_EQ(Auth::BoundExplanation(test.m_Text), test.m_Shown) << test.m_Name;
    }
}
