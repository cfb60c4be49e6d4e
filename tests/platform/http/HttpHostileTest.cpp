// Hostile and malformed requests on a raw socket: what status comes back and
// whether the connection survives it. Framing attacks must never reach the
// application as a second request.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "HttpTestSupport.h"

using namespace HttpTest;

namespace {

// The table of cases is shared with the end-to-end test of the server binary
// (tests/e2e/test_hostile.py); its header says how to read it.
constexpr const char* kCaseFile = TESSALOOM_TEST_CASES_DIR "/hostile_requests.txt";

struct CExpected {
    int m_Status = 0;
    bool m_Closed = false;
    std::string m_Text;  // in the response body, or not at all when !m_Present
    bool m_Present = true;
};

struct CCase {
    std::string m_Name;
    std::string m_Bytes;
    CExpected m_Expected;  // this layer's: the "layer" line, else "expect"
    std::string m_Error;   // why the case file could not be read
};

// gtest prints a failing parameter: the name is enough (some requests are 1 MB).
void PrintTo(const CCase& c, std::ostream* out) {
    *out << c.m_Name;
}

std::string Decode(std::string_view text);

std::string Expand(std::string_view macro) {
    if (macro == "host") return "Host: localhost\r\n";
    if (macro == "post") return "POST /postecho HTTP/1.1\r\nHost: localhost\r\n";
    const std::string text(macro);
    std::smatch match;
    if (std::regex_match(text, match, std::regex(R"(fields (\d+) (\d+))"))) {
        std::string lines;
        const int count = std::stoi(match.str(1));
        const std::size_t size = std::stoul(match.str(2));
        for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
        return lines;
    }
    if (std::regex_match(text, match, std::regex(R"((\d+)\*(.+))"))) {
        const std::string piece = Decode(match.str(2));
        std::string repeated;
        for (unsigned long i = std::stoul(match.str(1)); i > 0; --i) repeated += piece;
        return repeated;
    }
    throw std::invalid_argument("unknown macro {" + text + "}");
}

std::string Decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            const std::size_t close = text.find('}', i);
            if (close == std::string_view::npos) throw std::invalid_argument("unclosed {");
            out += Expand(text.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '\\' && i + 1 < text.size()) {
            const char e = text[++i];
            if (e == 'x' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else if (e == 'r' || e == 'n' || e == 't' || e == '0' || e == '\\' || e == '{' || e == '}') {
                const std::string_view from = "rnt0\\{}";
                const char to[] = {'\r', '\n', '\t', '\0', '\\', '{', '}'};
                out += to[from.find(e)];
            } else {
                throw std::invalid_argument(std::string("unknown escape \\") + e);
            }
        } else if (c == '\\') {
            throw std::invalid_argument("a lone backslash at the end");
        } else {
            out += c;
        }
    }
    return out;
}

CExpected ExpectedOf(const std::string& words) {
    std::istringstream in(words);
    CExpected expected;
    std::string connection;
    in >> expected.m_Status >> connection;
    if (!in || (connection != "closed" && connection != "open"))
        throw std::invalid_argument("want <status> <closed|open>: " + words);
    expected.m_Closed = connection == "closed";
    std::string text;
    if (in.get() == ' ') std::getline(in, text);
    expected.m_Present = text.empty() || text.front() != '!';
    expected.m_Text = Decode(expected.m_Present ? text : text.substr(1));
    return expected;
}

std::vector<CCase> ReadCases() {
    std::ifstream file(kCaseFile);
    if (!file) throw std::invalid_argument(std::string("cannot open ") + kCaseFile);
    std::vector<CCase> cases;
    std::map<std::string, std::string> fields;  // of the case being read
    auto finish = [&] {
        if (fields.empty()) return;
        const std::string& name = fields["case"];
        if (fields.count("expect") != 0 && (fields.count("layer") != 0 || fields.count("server") != 0))
            throw std::invalid_argument(name + ": expect together with layer or server");
        if (fields.count("layer") != fields.count("server"))
            throw std::invalid_argument(name + ": layer and server come together");
        if (fields.count("layer") != 0 && fields.count("why") == 0)
            throw std::invalid_argument(name + ": the layer and the server differ without a why");
        if (fields.count("server") != 0) (void)ExpectedOf(fields["server"]);  // the other test's, checked here too
        const std::string& outcome = fields.count("layer") != 0 ? fields["layer"] : fields["expect"];
        if (outcome.empty() || fields["send"].empty()) throw std::invalid_argument(name + ": no send or no outcome");
        cases.push_back({name, fields["send"], ExpectedOf(outcome), {}});
        fields.clear();
    };
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.empty() || line.front() == '#') continue;
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        const std::string where = "line " + std::to_string(number) + ": ";
        if (key == "case") {
            finish();
            if (!std::regex_match(value, std::regex("[A-Za-z0-9.-]+")) ||
                std::any_of(cases.begin(), cases.end(), [&](const CCase& c) { return c.m_Name == value; }))
                throw std::invalid_argument(where + "bad or repeated case name " + value);
            fields["case"] = value;
        } else if (fields.empty()) {
            throw std::invalid_argument(where + key + " before the first case");
        } else if (key == "send") {
            fields["send"] += Decode(value);
        } else if ((key == "expect" || key == "layer" || key == "server" || key == "why") && fields.count(key) == 0) {
            fields[key] = value;
        } else {
            throw std::invalid_argument(where + "unexpected " + key);
        }
    }
    finish();
    return cases;
}

std::vector<CCase> LoadCases() {
    try {
        return ReadCases();
    } catch (const std::exception& error) {
        // One failing case says why, rather than a crash before any test runs.
        return {CCase{"case_file", {}, {}, error.what()}};
    }
}

std::string TestName(const testing::TestParamInfo<CCase>& info) {
    std::string name = info.param.m_Name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// One layer for the whole table, with every host registered and the echo
// application behind it.
class HttpHostileRequests : public testing::TestWithParam<CCase> {
  protected:
    static void SetUpTestSuite() {
        m_Server = std::make_unique<CQueueServer>(std::vector<std::string>{"http://+:{port}/"});
        if (m_Server->Ok()) m_Server->Serve(Echo, 2);
    }
    static void TearDownTestSuite() { m_Server.reset(); }

    static inline std::unique_ptr<CQueueServer> m_Server;
};

}  // namespace

TEST_P(HttpHostileRequests, AreAnsweredAsTheCaseFileSays) {
    const CCase& c = GetParam();
    ASSERT_EQ(c.m_Error, "");
    ASSERT_TRUE(m_Server->Ok());
    CClient client(m_Server->Port());
    ASSERT_TRUE(client.Connected());
    // The layer may refuse a long request before it has all of it: the
    // answer still comes.
    (void)client.Send(c.m_Bytes);
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(response.m_Status, c.m_Expected.m_Status);
    EXPECT_EQ(response.m_Body.find(c.m_Expected.m_Text) != std::string::npos, c.m_Expected.m_Present)
        << "text: " << c.m_Expected.m_Text << "\nbody: " << response.m_Body.substr(0, 300);
    if (c.m_Expected.m_Closed) {
        EXPECT_EQ(response.Header("connection"), "close");
        EXPECT_TRUE(client.ReadsEnd());
        EXPECT_TRUE(client.Pending().empty());
    } else {
        // The connection is intact: the next request is answered, and
        // nothing smuggled came before it.
        ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_TRUE(client.Read(response));
        EXPECT_EQ(Field(response.m_Body, "path"), "/after");
    }
}

INSTANTIATE_TEST_SUITE_P(CaseFile, HttpHostileRequests, testing::ValuesIn(LoadCases()), TestName);

std::uint32_t Fnv1a(std::uint32_t hash, const std::string& text) {
    for (char c : text) {
        hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        hash *= 16777619u;
    }
    return hash;
}

// Header names whose 32-bit FNV-1a hashes (of the lower-case name) are all
// equal: each position holds one of two blocks that lead from the same hash
// to the same next one (found by a birthday search), so the ten pairs give
// 1024 names.
std::vector<std::string> CollidingNames() {
    static const char* const kPairs[][2] = {
        {"jxpupwbw", "xzvivjku"}, {"soqrzdhl", "jzikvprm"}, {"covgehgs", "phllanpo"}, {"dkrlrmnt", "qpfncmra"},
        {"fbmqfdzr", "qblxfgki"}, {"qzpaqsgj", "jbhysnev"}, {"rcmuvvvx", "mndzplww"}, {"gbpziqme", "bbecsvqm"},
        {"apglocrt", "fbrqgwba"}, {"yzxdliix", "gkfibdyw"},
    };
    std::vector<std::string> names;
    for (std::uint32_t choice = 0; choice < 1024; ++choice) {
        std::string name = "X-";
        for (std::uint32_t position = 0; position < 10; ++position) name += kPairs[position][(choice >> position) & 1];
        names.push_back(name);
    }
    return names;
}

TEST(HttpHostile, CollidingHeaderNamesAreGroupedAndTheirNumberIsBounded) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    const std::vector<std::string> names = CollidingNames();
    for (const std::string& name : names) ASSERT_EQ(Fnv1a(2166136261u, name), Fnv1a(2166136261u, names[0]));

    // Within the bound: every name arrives once, with its own value, and a
    // name sent twice (in another case) has its lines joined.
    std::string head = "GET /few HTTP/1.1\r\nHost: h\r\n";
    for (std::size_t i = 0; i < 256; ++i) head += names[i] + ": v" + std::to_string(i) + "\r\n";
    std::string shouted = names[7];
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    head += shouted + ": again\r\n\r\n";
    CClient few(server.Port());
    ASSERT_TRUE(few.Send(head));
    CResponse response;
    ASSERT_TRUE(few.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    for (std::size_t i = 0; i < 256; ++i)
        EXPECT_EQ(Field(response.m_Body, names[i]), i == 7 ? "v7, again" : "v" + std::to_string(i)) << names[i];
    // In order of first appearance.
    EXPECT_LT(response.m_Body.find(names[0] + "="), response.m_Body.find(names[255] + "="));

    // Beyond it: a clear 400, and the connection ends.
    head = "GET /many HTTP/1.1\r\nHost: h\r\n";
    for (const std::string& name : names) head += name + ": v\r\n";
    head += "\r\n";
    CClient many(server.Port());
    ASSERT_TRUE(many.Send(head));
    ASSERT_TRUE(many.Read(response));
    EXPECT_EQ(response.m_Status, 400);
    EXPECT_NE(response.m_Body.find("Request Too Long"), std::string::npos);
    EXPECT_TRUE(many.ReadsEnd());
}

TEST(HttpHostile, PipelinedRequestsAreAnsweredInOrderOneAtATime) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<int> inHands{0};
    std::atomic<int> most{0};
    server.Serve(
        [&](HANDLE queue, const HTTP_REQUEST& request) {
            int now = ++inHands;
            if (now > most) most = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --inHands;
            Echo(queue, request);
        },
        4);
    CClient client(server.Port());
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    burst += "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyzGET /last HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(client.Send(burst));
    for (int i = 0; i < 20; ++i) {
        CResponse response;
        ASSERT_TRUE(client.Read(response));
        EXPECT_EQ(Field(response.m_Body, "path"), "/" + std::to_string(i));
    }
    CResponse response;
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(Field(response.m_Body, "body"), "xyz");
    ASSERT_TRUE(client.Read(response));
    EXPECT_EQ(Field(response.m_Body, "path"), "/last");
    // One connection never has two requests in the application's hands.
    EXPECT_EQ(most.load(), 1);
}

TEST(HttpHostile, SlowHeadersAndIdleConnectionsAreDropped) {
    CEnvironment environment({{"TESSALOOM_HTTP_HEADER_WAIT_SECONDS", "0.3"}, {"TESSALOOM_HTTP_IDLE_SECONDS", "0.3"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    CClient slow(server.Port());
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHo"));
    EXPECT_TRUE(slow.ReadsEnd());
    EXPECT_TRUE(slow.Pending().empty());

    // Empty lines do not keep a connection alive.
    CClient blank(server.Port());
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        blank.Send("\r\n");
        pollfd probe{blank.Fd(), POLLRDHUP, 0};
        ended = ::poll(&probe, 1, 25) == 1;
    }
    EXPECT_TRUE(ended);

    CClient idle(server.Port());
    ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(idle.Read(response));
    EXPECT_EQ(response.m_Status, 200);
    EXPECT_TRUE(idle.ReadsEnd());
}

TEST(HttpHostile, AFullQueueAnswers503AndCloses) {
    CEnvironment environment({{"TESSALOOM_HTTP_QUEUE_LENGTH", "2"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<CClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    // Nothing takes requests yet: three of five find the queue full.
    int refused = 0;
    std::vector<bool> answered(clients.size(), false);
    while (refused < 3) {
        std::vector<pollfd> fds;
        for (const auto& client : clients) fds.push_back({client->Fd(), POLLIN, 0});
        ASSERT_GT(::poll(fds.data(), fds.size(), 20000), 0);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0 || answered[i]) continue;
            CResponse response;
            ASSERT_TRUE(clients[i]->Read(response));
            EXPECT_EQ(response.m_Status, 503);
            EXPECT_NE(response.m_Body.find("Service Unavailable"), std::string::npos);
            EXPECT_TRUE(clients[i]->ReadsEnd());
            answered[i] = true;
            ++refused;
        }
    }
    server.Serve(Echo);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (answered[i]) continue;
        CResponse response;
        ASSERT_TRUE(clients[i]->Read(response));
        EXPECT_EQ(response.m_Status, 200);
    }
}

namespace {

// What became of a client: answered with a status, refused (ended with
// nothing), or still held open by the server.
struct COutcome {
    int m_Status = 0;
    bool m_Refused = false;
    bool m_Held = false;
};

COutcome OutcomeOf(CClient& client) {
    COutcome outcome;
    pollfd wait{client.Fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&wait, 1, 300) == 0) {
        outcome.m_Held = true;
        return outcome;
    }
    CResponse response;
    if (client.Read(response))
        outcome.m_Status = response.m_Status;
    else
        outcome.m_Refused = client.Pending().empty();
    return outcome;
}

// The status a new connection gets once the server serves again: the
// connections that went free are let go by the I/O threads a moment later.
int StatusWhenServedAgain(CQueueServer& server) {
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        CClient again(server.Port());
        again.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        CResponse response;
        if (again.Read(response)) status = response.m_Status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

}  // namespace

// Busy connections: idle ones would make room (HttpAdmission).
TEST(HttpHostile, ConnectionsBeyondTheLimitAreRefusedAtOnce) {
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_CONNECTIONS", "3"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    server.Serve(
        [&](HANDLE queue, const HTTP_REQUEST& request) {
            if (std::string(request.pRawUrl, request.RawUrlLength) == "/hold") {
                ++held;
                held.notify_all();
                release.wait(false);
            }
            Echo(queue, request);
        },
        3);
    std::vector<std::unique_ptr<CClient>> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(std::make_unique<CClient>(server.Port()));
        ASSERT_TRUE(kept.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    for (int now = held.load(); now < 3; now = held.load()) held.wait(now);
    CClient fourth(server.Port());
    fourth.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    COutcome outcome = OutcomeOf(fourth);
    EXPECT_TRUE(outcome.m_Refused);
    release = true;
    release.notify_all();
    // Once one goes, a new one is served.
    kept.front()->Reset();
    kept.erase(kept.begin());
    EXPECT_EQ(StatusWhenServedAgain(server), 200);
}

TEST(HttpHostile, UnfinishedHeadsHoldBoundedMemoryTogether) {
    // 1 MiB for all unfinished requests; each head below grows its buffer to
    // more than 100 KB.
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_PENDING_BYTES", "1048576"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    const std::string partial = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100000, 'v');
    std::vector<std::unique_ptr<CClient>> clients;
    int held = 0;
    int turnedAway = 0;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<CClient>(server.Port()));
        clients.back()->Send(partial);
        COutcome outcome = OutcomeOf(*clients.back());
        if (outcome.m_Held) {
            ++held;
        } else {
            ++turnedAway;
            // Busy, not malformed: 503, or refused before anything was read.
            EXPECT_TRUE(outcome.m_Refused || outcome.m_Status == 503) << outcome.m_Status;
        }
    }
    EXPECT_LE(held, 9);
    EXPECT_GE(turnedAway, 7);
    // Their memory returns when they go, and the server answers again.
    for (auto& client : clients) client->Reset();
    EXPECT_EQ(StatusWhenServedAgain(server), 200);
}
