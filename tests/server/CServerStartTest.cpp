// Start's state checks and failure paths, and the default handler, on the real
// request-queue layer with a pool that runs each task on the submitting thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/HttpApi.h"
#include "server/CServer.h"
#include "support/LoopbackClient.h"

namespace {

using namespace TestSupport;

// Runs every task at once on the thread that submits it; Start can be made to
// fail the way a pool that cannot create its workers does.
class CInlinePool {
  public:
    CInlinePool(std::size_t, bool, bool, bool) {}
    // The exception leaves on the caller's thread; the tests expect its code back from the
    // server's Start as an HRESULT.
    void Start() {
        if (t_FailStart) throw std::system_error(EAGAIN, std::generic_category());
    }
    void SetThreadCount(std::size_t) {}
    template <typename F, typename... Args>
    std::future<void> Submit(F&& f, Args&&... args) {
        // The task has finished by the time Submit returns, and an exception from it goes straight
        // to the submitter. The future returned below has no shared state: its valid() is false
        // and it must not be waited on.
        std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
        return {};
    }
    template <typename F, typename... Args>
    std::future<void> SubmitWithLimit(std::size_t, F&& f, Args&&... args) {
        // Nothing is ever queued here, so the limit has no meaning and the submitter does not wait
        // for room.
        return Submit(std::forward<F>(f), std::forward<Args>(args)...);
    }
    // Shared by the pools started on one thread, so a test can set it without reaching into the
    // server. It outlives the server, so a test clears it right after the call that should fail;
    // left set, it would break later starts on that thread.
    static inline thread_local bool t_FailStart = false;
};

// Makes the server's handles and receiving thread public, so that a test can inspect them after
// Start or plant its own before it.
class CTestServer : public HTTPServer::CServer<CInlinePool> {
  public:
    CTestServer() : CServer(1, true, false, false) {}
    // Stops the server before the base class is torn down, so a test may simply return while its
    // server is still running.
    ~CTestServer() override { Stop(); }

    // Not the opposite of Running: a server with some of the four present fails both checks, so a
    // half-undone start cannot pass for either state.
    bool NothingOpen() const {
        return !m_ServerSession.IsValid() && !m_UrlGroup.IsValid() && !m_RequestQueue.IsValid() &&
               !m_ReceiveThread.joinable();
    }
    bool Running() const {
        return m_ServerSession.IsValid() && m_UrlGroup.IsValid() && m_RequestQueue.IsValid() &&
               m_ReceiveThread.joinable();
    }
    using CServer::m_ReceiveThread;
    using CServer::m_RequestQueue;
    using CServer::m_ServerSession;
    using CServer::m_UrlGroup;
};

// Widens char by char without decoding, which is right for ASCII text such as these URL prefixes
// but not for UTF-8 beyond it.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class CServerStart : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr), 0u); }
    // The servers are locals of the test bodies, so their destructors have stopped them before
    // this runs.
    void TearDown() override { HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr); }

    // Nothing of a failed start may keep the prefix: another server gets it.
    static void ExpectPrefixFree(std::uint16_t port) {
        CTestServer other;
        // A prefix that was still registered would make this Start fail. The second server gives
        // the prefix up again on return, so the caller can go on to use the same port.
        EXPECT_EQ(other.Start({Wide(Prefix(port))}), S_OK);
    }
};

TEST_F(CServerStart, SecondStartFailsAndLeavesTheServerRunning) {
    std::uint16_t port = 0;
    CTestServer server;
    ASSERT_EQ(StartOnFreePort(port, [&](std::uint16_t chosen) { return server.Start({Wide(Prefix(chosen))}); }), S_OK);
    EXPECT_TRUE(server.Running());

    // Uses another free port, so that the failure comes from the server already running and not
    // from a clash over the prefix.
    EXPECT_EQ(server.Start({Wide(Prefix(FreePort()))}), E_FAIL);
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(Exchange(port, Request("GET", "/", port)).m_Status, 200);
}

TEST_F(CServerStart, RefusedPrefixFailsWithItsErrorAndLeavesNothingOpen) {
    std::uint16_t port = FreePort();
    std::uint16_t heldPort = FreePort();
    CPortHolder holder(heldPort);
    // In each case a good prefix comes first, so the start fails after there is something to undo.
    // ExpectPrefixFree then checks that this first prefix was given back.
    struct {
        const char* m_Name;
        std::vector<std::u16string> m_Urls;
        HRESULT m_Expected;
    } const cases[] = {
        {"malformed", {Wide(Prefix(port)), u"http://no-port-or-slash"}, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
        {"twice", {Wide(Prefix(port)), Wide(Prefix(port))}, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)},
        {"port held", {Wide(Prefix(port)), Wide(Prefix(heldPort))}, HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        CTestServer server;
        EXPECT_EQ(server.Start(c.m_Urls), c.m_Expected);
        EXPECT_TRUE(server.NothingOpen());
        ExpectPrefixFree(port);
        // Back in its first state: it can still be started.
        EXPECT_EQ(server.Start({Wide(Prefix(port))}), S_OK);
    }
}

// The caller names the prefix at fault; a later start that fails elsewhere,
// or succeeds, names none.
TEST_F(CServerStart, ARefusedPrefixIsNamedUntilTheNextStart) {
    std::uint16_t port = FreePort();
    CTestServer server;
    EXPECT_TRUE(server.RefusedUrl().empty());
    // The bad prefix stands between two good ones, so naming simply the first or the last of the
    // list would not pass.
    EXPECT_EQ(server.Start({Wide(Prefix(port)), u"http://no-port-or-slash", Wide(Prefix(FreePort()))}),
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(server.RefusedUrl(), u"http://no-port-or-slash");

    CInlinePool::t_FailStart = true;
    // The prefix is valid and the pool is at fault, so the name kept from the start before must be
    // gone. The result is stored first, so that the flag is cleared before anything is checked.
    HRESULT result = server.Start({Wide(Prefix(port))});
    CInlinePool::t_FailStart = false;
    EXPECT_EQ(result, HRESULT_FROM_WIN32(EAGAIN));
    EXPECT_TRUE(server.RefusedUrl().empty());

    EXPECT_EQ(server.Start({Wide(Prefix(port))}), S_OK);
    EXPECT_TRUE(server.RefusedUrl().empty());
}

// Each step refuses to replace an object that is already there, closes what
// this Start opened and keeps what it found.
TEST_F(CServerStart, AnObjectAlreadyPresentFailsTheStart) {
    // Belongs to the test, not to a server: it exists to create the URL group planted in the first
    // block.
    HTTP_SERVER_SESSION_ID session = 0;
    ASSERT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0), 0u);

    {
        SCOPED_TRACE("URL group");
        HTTP_URL_GROUP_ID group = 0;
        ASSERT_EQ(HttpCreateUrlGroup(session, &group, 0), 0u);
        CTestServer server;
        // Each block plants one object, expects E_FAIL and checks that the planted one is kept,
        // while handles the server did not have before end up closed.
        server.m_UrlGroup.Attach(group);
        EXPECT_EQ(server.Start({Wide(Prefix(FreePort()))}), E_FAIL);
        EXPECT_FALSE(server.m_ServerSession.IsValid());
        EXPECT_EQ(server.m_UrlGroup.Get(), group);
    }
    {
        SCOPED_TRACE("request queue");
        std::uint16_t port = FreePort();
        HANDLE queue = INVALID_HANDLE_VALUE;
        ASSERT_EQ(HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &queue), 0u);
        CTestServer server;
        server.m_RequestQueue.Attach(queue);
        EXPECT_EQ(server.Start({Wide(Prefix(port))}), E_FAIL);
        EXPECT_FALSE(server.m_ServerSession.IsValid());
        EXPECT_FALSE(server.m_UrlGroup.IsValid());
        EXPECT_EQ(server.m_RequestQueue.Get(), queue);
        // Checked while the failed server still exists and holds the planted queue, so the prefix
        // must have been freed by Start itself and not by the destructor.
        ExpectPrefixFree(port);
    }
    {
        SCOPED_TRACE("receiving thread");
        std::uint16_t port = FreePort();
        CTestServer server;
        // A thread whose function has returned stays joinable until it is joined, so it counts as
        // present however the timing falls.
        server.m_ReceiveThread = std::thread([] {});
        EXPECT_EQ(server.Start({Wide(Prefix(port))}), E_FAIL);
        EXPECT_FALSE(server.m_ServerSession.IsValid());
        EXPECT_FALSE(server.m_UrlGroup.IsValid());
        EXPECT_FALSE(server.m_RequestQueue.IsValid());
        // Also shows that Start left the thread alone, since join throws on a thread that was
        // already joined or detached.
        server.m_ReceiveThread.join();
        ExpectPrefixFree(port);
    }
    // Closed last, after the server that was given a group from this session is gone.
    HttpCloseServerSession(session);
}

TEST_F(CServerStart, APoolThatCannotStartFailsTheStartAndClosesEverything) {
    std::uint16_t port = FreePort();
    CTestServer server;
    CInlinePool::t_FailStart = true;
    HRESULT result = server.Start({Wide(Prefix(port))});
    CInlinePool::t_FailStart = false;
    EXPECT_EQ(result, HRESULT_FROM_WIN32(EAGAIN));
    EXPECT_TRUE(server.NothingOpen());
    ExpectPrefixFree(port);
}

TEST_F(CServerStart, DefaultHandlerServesGetAndRefusesOtherVerbs) {
    static const std::string page =
        "<html><head><title>Tessaloom Demo Page</title></head><p>Your first web server written using "
        "Tessaloom</p></html>";
    std::uint16_t port = 0;
    CTestServer server;
    ASSERT_EQ(StartOnFreePort(port, [&](std::uint16_t chosen) { return server.Start({Wide(Prefix(chosen))}); }), S_OK);

    CResponse get = Exchange(port, Request("GET", "/any?thing", port));
    EXPECT_EQ(get.m_Status, 200);
    EXPECT_EQ(get.m_Body, page);
    // The leading line break ties the match to the start of a header line. The value is left open
    // at its end, so a parameter may follow the type.
    EXPECT_NE(get.m_Head.find("\r\nContent-Type: text/html"), std::string::npos);
    EXPECT_NE(get.m_Head.find("\r\nContent-Length: " + std::to_string(page.size())), std::string::npos);

    for (const char* verb : {"HEAD", "PUT", "DELETE"}) {
        SCOPED_TRACE(verb);
        // Declares an empty body, so that PUT is a complete request as well.
        CResponse other = Exchange(port, Request(verb, "/", port, "Content-Length: 0\r\n"));
        EXPECT_EQ(other.m_Status, 501);
        // With position 0, rfind can match at the very start alone, so this tests for a prefix.
        EXPECT_EQ(other.m_Head.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u);
        EXPECT_FALSE(other.HasHeader("Content-Type"));
        EXPECT_EQ(other.m_Body, "");
    }
}

}  // namespace
