// At the connection limit: the connections that have waited idle the longest
// make room for new clients; busy ones never do.
#include "HttpTestSupport.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace HttpTest;

namespace {

const std::string kGet = "GET /a HTTP/1.1\r\nHost: h.test\r\n\r\n";

bool Served(CClient& client) {
    CResponse response;
    return client.Send(kGet) && client.Read(response) && response.m_Status == 200;
}

}  // namespace

TEST(HttpAdmission, AtTheLimitTheLongestIdleConnectionsAreClosedToAdmitNewOnes) {
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_CONNECTIONS", "4"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<CClient>(server.Port()));
        ASSERT_TRUE(Served(*clients.back()));
    }
    ASSERT_TRUE(Served(*clients[0]));  // now idle for the shortest time

    CClient newcomer(server.Port());
    EXPECT_TRUE(Served(newcomer));
    // The one idle the longest went, as at its idle timeout; the others stay.
    EXPECT_TRUE(clients[1]->ReadsEnd());
    EXPECT_TRUE(Served(*clients[2]));
    EXPECT_TRUE(Served(*clients[0]));
    CClient another(server.Port());
    EXPECT_TRUE(Served(another));
    EXPECT_TRUE(clients[3]->ReadsEnd());
}

TEST(HttpAdmission, AtTheLimitBusyConnectionsStayAndNewOnesAreRefused) {
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_CONNECTIONS", "4"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    server.Serve(
        [&](HANDLE queue, const HTTP_REQUEST& request) {
            ++held;
            held.notify_all();
            release.wait(false);
            Answer(queue, request, 200, "held");
        },
        4);
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<CClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Send(kGet));
    }
    for (int now = held.load(); now < 4; now = held.load()) held.wait(now);
    CClient refused(server.Port());
    CResponse response;
    EXPECT_FALSE(refused.Send(kGet) && refused.Read(response));
    release = true;
    release.notify_all();
    for (auto& client : clients) {
        ASSERT_TRUE(client->Read(response));
        EXPECT_EQ(response.m_Status, 200);
    }
}

// A connection that has sent nothing yet waits idle too. One I/O thread
// takes the two in the order they came.
TEST(HttpAdmission, ANewConnectionThatSendsNothingMakesRoomAsWell) {
    CEnvironment environment({{"TESSALOOM_HTTP_MAX_CONNECTIONS", "1"}, {"TESSALOOM_HTTP_IO_THREADS", "1"}});
    CQueueServer server;
    ASSERT_TRUE(server.Ok());
    server.Serve(Echo);
    CClient silent(server.Port());
    ASSERT_TRUE(silent.Connected());
    CClient newcomer(server.Port());
    EXPECT_TRUE(Served(newcomer));
    EXPECT_TRUE(silent.ReadsEnd());
}
