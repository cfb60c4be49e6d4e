// Requests whose body has not arrived when they are handed over: how few of
// them may wait in application threads at once, what the layer does with the
// rest (and with a client waiting for "100 Continue"), a head whose body
// cannot be read ahead whole, and the minimum receive rate over a sliding
// window.
#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "platform/http/ReceiveRate.h"

using namespace HttpTest;
using Platform::Http::CReceiveRate;

namespace {

using CClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits, within a bound against a hang, until `done` says so.
template <typename TDone>
bool Eventually(TDone done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(1));
    return done();
}

std::string Path(const HTTP_REQUEST& request) {
    return Narrow(request.CookedUrl.pAbsPath, request.CookedUrl.AbsPathLength / 2);
}

// Two application threads: requests to /slow read their body and answer its
// length, every other request is answered with its path at once.
class CSlotServer {
  public:
    CSlotServer() {
        m_Server.Serve(
            [this](HANDLE queue, const HTTP_REQUEST& request) {
                std::string path = Path(request);
                if (path.rfind("/slow", 0) != 0) {
                    Answer(queue, request, 200, path);
                    return;
                }
                ++m_Delivered;
                std::string body = ReadBody(queue, request);
                Answer(queue, request, 200, path + " " + std::to_string(body.size()));
            },
            2);
    }
    bool Ok() const { return m_Server.Ok(); }
    std::uint16_t Port() const { return m_Server.Port(); }
    int Delivered() const { return m_Delivered.load(); }

  private:
    CQueueServer m_Server;
    std::atomic<int> m_Delivered{0};
};

// Past the read-ahead (100 bytes), and a long grace, so that only the test
// ends the slow bodies.
const std::initializer_list<std::pair<const char*, const char*>> kOneSlot = {
    {"TESSALOOM_HTTP_MAX_UNFINISHED_BODIES", "1"},
    {"TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", "100"},
    {"TESSALOOM_HTTP_RECEIVE_GRACE_SECONDS", "60"}};

std::string SlowHead(const std::string& path, std::size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: h.test\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

TEST(HttpUnfinishedBody, OnlyTheBoundIsHandedOverAndTheRestWaitReadAheadInTheLayer) {
    CEnvironment environment(kOneSlot);
    CSlotServer server;
    ASSERT_TRUE(server.Ok());
    CClient first(server.Port());
    ASSERT_TRUE(first.Send(SlowHead("/slow1", 1000) + std::string(150, 'a')));
    ASSERT_TRUE(Eventually([&] { return server.Delivered() == 1; }));
    CClient second(server.Port());
    ASSERT_TRUE(second.Send(SlowHead("/slow2", 1000) + std::string(150, 'b')));

    // The second waits in the layer, so the other application thread is
    // free for everybody else.
    CClient other(server.Port());
    ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(other.Read(response));
    EXPECT_EQ(response.m_Body, "/other");
    EXPECT_EQ(server.Delivered(), 1);

    // Once the first body is in, its slot passes to the second request.
    ASSERT_TRUE(first.Send(std::string(850, 'a')));
    ASSERT_TRUE(first.Read(response));
    EXPECT_EQ(response.m_Body, "/slow1 1000");
    ASSERT_TRUE(Eventually([&] { return server.Delivered() == 2; }));
    ASSERT_TRUE(second.Send(std::string(850, 'b')));
    ASSERT_TRUE(second.Read(response));
    EXPECT_EQ(response.m_Body, "/slow2 1000");
}

TEST(HttpUnfinishedBody, AClientWaitingForContinueIsAskedByTheLayerWhenNoSlotIsFree) {
    CEnvironment environment(kOneSlot);
    CSlotServer server;
    ASSERT_TRUE(server.Ok());
    CClient holder(server.Port());
    ASSERT_TRUE(holder.Send(SlowHead("/slow1", 1000) + std::string(150, 'a')));
    ASSERT_TRUE(Eventually([&] { return server.Delivered() == 1; }));

    CClient expecting(server.Port());
    ASSERT_TRUE(
        expecting.Send("POST /slow2 HTTP/1.1\r\nHost: h.test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    CResponse interim;
    ASSERT_TRUE(expecting.Read(interim));
    EXPECT_EQ(interim.m_Head, "HTTP/1.1 100 Continue\r\n\r\n");
    // Not queued at the "100 Continue": no application thread waits for it.
    CClient other(server.Port());
    ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: h.test\r\n\r\n"));
    CResponse response;
    ASSERT_TRUE(other.Read(response));
    EXPECT_EQ(response.m_Body, "/other");
    EXPECT_EQ(server.Delivered(), 1);

    // Queued once its body is in, and answered with no slot at all.
    ASSERT_TRUE(expecting.Send("data"));
    ASSERT_TRUE(expecting.Read(response));
    EXPECT_EQ(response.m_Body, "/slow2 4");
    EXPECT_FALSE(response.Has("connection"));
    holder.Reset();
}

TEST(HttpUnfinishedBody, AHeadWhoseBodyCannotBeReadAheadWholeIsHandedOverBeforeAnyOfIt) {
    CEnvironment environment({{"TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", "100"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    // An application that refuses the announced length from the head alone.
    server.Serve([](HANDLE queue, const HTTP_REQUEST& request) { Answer(queue, request, 413, "too large"); });
    struct CCase {
        const char* m_Name;
        std::string m_Head;
        bool m_Closes;  // the rest is too long to drain
    };
    const CCase cases[] = {
        {"5 GiB", SlowHead("/big", std::size_t{5} << 30), true},
        {"5 GiB, expecting 100 Continue",
         "POST /big HTTP/1.1\r\nHost: h.test\r\nExpect: 100-continue\r\nContent-Length: 5368709120\r\n\r\n", true},
        {"just past the read-ahead", SlowHead("/big", 101), false},
    };
    for (const CCase& c : cases) {
        CClient client(server.Port());
        ASSERT_TRUE(client.Send(c.m_Head)) << c.m_Name;
        CResponse response;
        ASSERT_TRUE(client.Read(response)) << c.m_Name;
        EXPECT_EQ(response.m_Status, 413) << c.m_Name;
        EXPECT_EQ(response.Header("connection") == "close", c.m_Closes) << c.m_Name;
    }
}

TEST(HttpUnfinishedBody, ABurstBuysAtMostOneWindowOfSilence) {
    CEnvironment environment({{"TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", "100"},
                              {"TESSALOOM_HTTP_MIN_RECEIVE_RATE", "1000"},
                              {"TESSALOOM_HTTP_RECEIVE_GRACE_SECONDS", "0.5"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<ULONG> result{0};
    std::atomic<bool> done{false};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        ULONG last = 0;
        ReadBody(queue, request, &last);
        result = last;
        done = true;
    });
    // 200 KB at once would buy 200 s at 1000 B/s averaged since the start;
    // then ten bytes a second.
    CClient client(server.Port());
    ASSERT_TRUE(client.Send(SlowHead("/x", 100000000) + std::string(200000, 'z')));
    for (int i = 0; i < 150 && !done; ++i) {
        if (!client.Send("z")) break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(done.load()) << "the body was not cut within 15 s";
    EXPECT_EQ(result.load(), ERROR_CONNECTION_INVALID);
    EXPECT_TRUE(client.ReadsEnd());
}

// The window itself, on a clock of its own.
TEST(HttpReceiveRate, TheWindowSlidesOverWhatArrived) {
    const CClock::time_point start{};
    const auto window = milliseconds(800);  // 8 slots of 100 ms; 1000 B/s: 700 bytes a window
    struct CCase {
        const char* m_Name;
        std::vector<std::pair<int, std::uint64_t>> m_Arrivals;  // (ms after the start, bytes)
        int m_Deadline;                                         // ms after the start
    };
    const CCase cases[] = {
        {"nothing: the first window is the grace", {}, 800},
        {"a burst at the start lasts one window", {{0, 1000000}}, 800},
        {"a late burst: one window after it", {{2000, 1000000}}, 2800},
        {"steady at the rate, then silence",
         {{0, 100},
          {100, 100},
          {200, 100},
          {300, 100},
          {400, 100},
          {500, 100},
          {600, 100},
          {700, 100},
          {800, 100},
          {900, 100}},
         1100},
        {"too slow once the grace is over", {{0, 10}, {300, 10}, {600, 10}}, 800},
    };
    for (const CCase& c : cases) {
        CReceiveRate rate;
        rate.Start(start, window, 1000);
        for (const auto& [at, bytes] : c.m_Arrivals) rate.Arrived(bytes, start + milliseconds(at));
        EXPECT_EQ(rate.Deadline(std::chrono::hours(1)), start + milliseconds(c.m_Deadline)) << c.m_Name;
    }
    // The gap between arrivals ends it earlier when it is shorter.
    CReceiveRate rate;
    rate.Start(start, window, 1000);
    rate.Arrived(1000000, start + milliseconds(300));
    EXPECT_EQ(rate.Deadline(milliseconds(200)), start + milliseconds(500));
}
