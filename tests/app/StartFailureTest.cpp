// The words after a failed start: which prefix or port, what is wrong, what to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/StartFailure.h"

namespace {

// Win32 codes 87, 32 and 183 wrapped as HRESULTs: 0x80070057, 0x80070020 and 0x800700B7. In the
// second table the code picks the kind of advice, and the URLs then settle the details.
constexpr HRESULT kMalformed = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
constexpr HRESULT kInUse = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
constexpr HRESULT kExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

// An empty problem means the form is accepted. Several rows pin which fault is named when there is
// more than one: "localhost:8080" lacks both scheme and trailing slash, and only the scheme is
// reported. Schemes are compared with case, so "HTTP" counts as unknown. The colons inside [::1]
// must not be taken for the port separator: the last row with that host quotes "99999" alone. A
// port of "0" is out of range, while "080" is refused for its leading zero.
TEST(PrefixFormProblem, NamesWhatIsMissingOrWrong) {
    struct {
        const char16_t* m_Url;
        const char* m_Problem;
    } const cases[] = {
        {u"http://localhost:8080/", ""},
        {u"https://[::1]:8443/a/b/", ""},
        {u"http://+:8080/", ""},
        {u"http://localhost:8080", "it has no trailing /: write \"http://localhost:8080/\""},
        {u"http://localhost:8080/demo", "it has no trailing /: write \"http://localhost:8080/demo/\""},
        {u"htp://localhost:8080/", "its scheme \"htp\" is unknown: use http:// or https:// (in lower case)"},
        {u"HTTP://localhost:8080/", "its scheme \"HTTP\" is unknown: use http:// or https:// (in lower case)"},
        {u"localhost:8080",
         "it has no scheme: a prefix begins with http:// or https://, e.g. \"http://localhost:8080/\""},
        {u"", "it has no scheme: a prefix begins with http:// or https://, e.g. \"http://localhost:8080/\""},
        {u"http://:8080/", "it has no host: name one, e.g. localhost, 127.0.0.1, or + for every interface"},
        {u"http://localhost/", "it has no port: add one, e.g. \"http://localhost:8080/\""},
        {u"http://localhost:/", "it has no port: add one, e.g. \"http://localhost:8080/\""},
        {u"http://localhost:80800/", "its port \"80800\" is out of range: a port is a number from 1 to 65535"},
        {u"http://localhost:0/", "its port \"0\" is out of range: a port is a number from 1 to 65535"},
        {u"http://[::1]:99999/", "its port \"99999\" is out of range: a port is a number from 1 to 65535"},
        {u"http://localhost:080/", "its port \"080\" begins with 0: write it without"},
        {u"http://localhost:notaport/", "its port \"notaport\" is not a number: a port is a number from 1 to 65535"},
    };
    for (const auto& c : cases) {
        // The expected text is the label, so a failure in one of the accepted rows shows an empty
        // one.
        SCOPED_TRACE(std::string(c.m_Problem));
        EXPECT_EQ(App::PrefixFormProblem(c.m_Url), c.m_Problem);
    }
}

// The advice depends on the result code, the refused prefix and the whole URL list. kExists has
// two meanings that only the list can tell apart: the same port under another scheme, or the same
// prefix again, with host and path compared without case. A malformed prefix gets the specific
// problem where one is found, otherwise the general form. A code without wording of its own is
// shown as its Win32 number, so 0x800705AA reads as 1450. With no refused prefix there is nothing
// to blame, and the advice is empty.
TEST(StartFailureAdvice, SaysWhichPrefixOrPortAndWhatToDo) {
    struct {
        const char* m_Name;
        std::vector<std::u16string> m_Urls;
        std::u16string m_Refused;
        HRESULT m_Result;
        const char* m_Advice;
    } const cases[] = {
        {"malformed, second of two",
         {u"http://localhost:8080/", u"http://localhost:8081"},
         u"http://localhost:8081",
         kMalformed,
         "the prefix \"http://localhost:8081\" is malformed: it has no trailing /: write \"http://localhost:8081/\""},
        {"malformed for a reason of the HTTP layer's own",
         {u"http://localhost:8080/a?b/"},
         u"http://localhost:8080/a?b/",
         kMalformed,
         "the prefix \"http://localhost:8080/a?b/\" is malformed: the form is http://host:port/path/ (host a name, "
         "+, *, an IPv4 or [IPv6] address; each path segment a name; the path ending in /)"},
        {"port in use",
         {u"http://localhost:8080/"},
         u"http://localhost:8080/",
         kInUse,
         "port 8080 (of \"http://localhost:8080/\") is in use: another program holds it; stop that program, or give "
         "another port"},
        {"below 1024",
         {u"http://+:80/"},
         u"http://+:80/",
         HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
         "port 80 (of \"http://+:80/\") is below 1024: only root (or a program with CAP_NET_BIND_SERVICE) may listen "
         "on it; give a port from 1024 up, e.g. 8080"},
        {"http and https on one port",
         {u"http://localhost:8080/", u"https://localhost:8080/"},
         u"https://localhost:8080/",
         kExists,
         "port 8080 was given both http and https (\"http://localhost:8080/\" and \"https://localhost:8080/\"): a port "
         "speaks one of them; give each scheme a port of its own"},
        {"one prefix twice",
         {u"http://localhost:8080/a/", u"http://LOCALHOST:8080/A/"},
         u"http://LOCALHOST:8080/A/",
         kExists,
         "the prefix \"http://LOCALHOST:8080/A/\" was given twice (\"http://localhost:8080/a/\" and "
         "\"http://LOCALHOST:8080/A/\"; host and path are compared without case): give it once"},
        {"another error of one prefix",
         {u"http://localhost:8080/"},
         u"http://localhost:8080/",
         HRESULT_FROM_WIN32(1450),
         "the prefix \"http://localhost:8080/\" could not be registered (error 1450)"},
        {"no prefix at fault", {u"http://localhost:8080/"}, u"", E_OUTOFMEMORY, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        // The text is compared whole, so any change of wording in the advice has to be made in
        // this table too.
        EXPECT_EQ(App::StartFailureAdvice(c.m_Urls, c.m_Refused, c.m_Result), c.m_Advice);
    }
}

}  // namespace
