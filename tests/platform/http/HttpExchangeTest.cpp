// Requests and responses through the layer: cooked URL and headers as the
// application sees them, keep-alive, pipelining, HTTP/1.0, response headers.
#include <future>

#include "HttpTestSupport.h"

using namespace HttpTest;

TEST(HttpExchange, GetIsDeliveredCookedAndAnsweredOnAKeptAliveConnection) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    CClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(client.Send("GET /a/b%20c?x=%41 HTTP/1.1\r\nHost: Example.test:81\r\nX-Thing: one\r\n\r\n"));
        CResponse response;
        ASSERT_TRUE(client.Read(response));
        EXPECT_EQ(response.m_Status, 200);
        EXPECT_EQ(Field(response.m_Body, "full"), "http://example.test:81/a/b c?x=%41");
        EXPECT_EQ(Field(response.m_Body, "path"), "/a/b c");
        EXPECT_EQ(Field(response.m_Body, "query"), "?x=%41");
        EXPECT_EQ(Field(response.m_Body, "raw"), "/a/b%20c?x=%41");
        EXPECT_EQ(Field(response.m_Body, "X-Thing"), "one");
        EXPECT_TRUE(response.Has("date"));
        EXPECT_FALSE(response.Has("connection"));
    }
}

// The next request arrives while the previous one is with the application,
// when nothing reads the socket, and its readiness comes and goes unheeded.
// The wait begun once the answer is out must still find those bytes, with
// no further byte from the client to announce them.
TEST(HttpExchange, ARequestSentWhileThePreviousIsBeingAnsweredIsTakenUp) {
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::promise<void> firstHeld;
    std::promise<void> secondSent;
    std::shared_future<void> sent = secondSent.get_future().share();
    std::atomic<int> seen{0};
    server.Serve([&](HANDLE queue, const HTTP_REQUEST& request) {
        if (seen.fetch_add(1) == 0) {
            firstHeld.set_value();
            sent.wait();
        }
        Answer(queue, request, 200, "answer");
    });
    CClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(client.Send(request));
    firstHeld.get_future().wait();
    bool sentSecond = client.Send(request);
    secondSent.set_value();
    ASSERT_TRUE(sentSecond);
    for (int round = 0; round < 2; ++round) {
        CResponse response;
        ASSERT_TRUE(client.Read(response)) << "response " << round + 1;
        EXPECT_EQ(response.m_Status, 200);
        EXPECT_EQ(response.m_Body, "answer");
    }
    EXPECT_EQ(seen.load(), 2);
}
