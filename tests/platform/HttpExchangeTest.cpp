// Requests and responses through the layer: cooked URL and headers as the
// application sees them, keep-alive, pipelining, HTTP/1.0, response headers.
#include "HttpTestSupport.h"

using namespace HttpTest;

TEST(HttpExchange, GetIsDeliveredCookedAndAnsweredOnAKeptAliveConnection) {
    CServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    CClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    // Each later round works only if the one before left the connection open.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(client.Send("GET /a/b%20c?x=%41 HTTP/1.1\r\nHost: Example.test:81\r\nX-Thing: one\r\n\r\n"));
        CResponse response;
        ASSERT_TRUE(client.Read(response));
        EXPECT_EQ(response.m_Status, 200);
        // The host is lower-cased and %20 is decoded in the path, while %41 in the query stays as
        // sent. The port is the 81 of the Host header, not the port the socket is connected to.
        EXPECT_EQ(Field(response.m_Body, "full"), "http://example.test:81/a/b c?x=%41");
        EXPECT_EQ(Field(response.m_Body, "path"), "/a/b c");
        EXPECT_EQ(Field(response.m_Body, "query"), "?x=%41");
        EXPECT_EQ(Field(response.m_Body, "raw"), "/a/b%20c?x=%41");
        EXPECT_EQ(Field(response.m_Body, "X-Thing"), "one");
        EXPECT_TRUE(response.Has("date"));
        // HTTP/1.1 connections persist by default, so nothing needs announcing.
        EXPECT_FALSE(response.Has("connection"));
    }
}
