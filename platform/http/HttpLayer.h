// The layer between HttpInitialize and HttpTerminate: its I/O threads,
// server sessions, URL groups, registered prefixes with the listening sockets
// they need, request queues and live connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <tuple>
#include <unordered_map>

#include "platform/HttpApi.h"
#include "platform/ThreadSafety.h"
#include "platform/http/BodySlots.h"
#include "platform/http/ConnectionHost.h"
#include "platform/http/ConnectionTable.h"
#include "platform/http/CookedUrl.h"
#include "platform/http/DeadlineSweep.h"
#include "platform/http/ErrorPages.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/Routing.h"
#include "platform/http/UrlPrefix.h"

namespace Platform::Http {

class CHandshakeThreads;
class CListener;
class CRequestQueue;
class CTlsContext;
class CTlsHandshake;
struct CSslFacts;

// The layer is its connections' and handshakes' host (CConnectionHost).
class CHttpLayer final : public CConnectionHost {
  public:
    explicit CHttpLayer(const CHttpSettings& settings);
    CHttpLayer(const CHttpLayer&) = delete;
    CHttpLayer& operator=(const CHttpLayer&) = delete;
    // Closes every connection, socket and queue and joins the I/O threads.
    ~CHttpLayer();  // NOLINT(bugprone-exception-escape): see the definition

    const CHttpSettings& Settings() const override { return m_Settings; }
    // Each I/O thread runs an I/O context of its own: an event is handled by
    // the thread that waited for it, with no hand-over between I/O threads.
    // Every listener accepts on all of them; a connection stays on the one
    // that accepted it.
    boost::asio::io_context& IoAt(std::size_t index) { return *m_Contexts[index]; }
    std::size_t IoCount() const { return m_Settings.m_IoThreads; }
    CDeadlineSweep& SweepFor(const boost::asio::any_io_executor& executor) override;
    // The bulk threads' contexts follow the I/O threads' in m_Contexts, and
    // accept nothing.
    boost::asio::io_context* TakeBulkContext() override;
    void GiveBulkContext(boost::asio::io_context& context) override;
    CConnectionTable& Connections() { return m_Connections; }
    HTTP_REQUEST_ID NewRequestId(std::uint32_t slot) override {
        return (m_NextRequest.fetch_add(1, std::memory_order_relaxed) << CConnectionTable::kSlotBits) | slot;
    }
    HTTP_CONNECTION_ID NewConnectionId(std::uint32_t slot) {
        return (m_NextConnection.fetch_add(1, std::memory_order_relaxed) << CConnectionTable::kSlotBits) | slot;
    }
    void CountUnanswered(bool more) override {
        if (more)
            m_Unanswered.fetch_add(1, std::memory_order_relaxed);
        else
            m_Unanswered.fetch_sub(1, std::memory_order_relaxed);
    }
    bool AnyUnanswered() const override { return m_Unanswered.load(std::memory_order_relaxed) != 0; }
    bool ChargePending(std::uint64_t bytes, bool force) override {
        std::uint64_t before = m_Pending.fetch_add(bytes, std::memory_order_relaxed);
        if (force || before + bytes <= m_Settings.m_MaxPendingBytes) return true;
        m_Pending.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    void ReleasePending(std::uint64_t bytes) override { m_Pending.fetch_sub(bytes, std::memory_order_relaxed); }
    std::uint64_t PendingBytes() const { return m_Pending.load(std::memory_order_relaxed); }
    // Connections at once: the setting, within the descriptors the process has.
    std::size_t MaxConnections() const { return m_MaxConnections; }
    // Room for one more connection or handshake: within the setting, and
    // within one budget of descriptors that the connections, the handshakes,
    // the listeners and the files being sent share.
    bool RoomForConnection() const;
    // At the limit, the connections that have waited idle for a request the
    // longest are closed to make room, as at their idle timeout: a client
    // that comes now is served rather than refused. False when none is idle.
    bool MakeRoom();
    // A new connection on `fd` into the table, making room when it is full;
    // refused (false) with a reset when there is none, or once the layer is
    // ending.
    bool AddConnection(const std::shared_ptr<CRequestCarrier>& connection, int fd, std::uint32_t& slot);

    bool TakeBodySlot(const std::shared_ptr<CConnection>& connection, bool wait) override {
        return m_BodySlots.Take(connection, wait);
    }
    void GiveBodySlot() override { m_BodySlots.Give(); }
    void ForgetBodySlot(const CConnection* connection) override { m_BodySlots.Forget(connection); }

    // A new connection from a listener, or from a TLS handshake once it is
    // done (`ssl` given, with `session`, which the connection then owns).
    void Accepted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint* local,
                  const boost::asio::ip::tcp::endpoint& remote, const CSslFacts* ssl = nullptr,
                  ssl_st* session = nullptr) EXCLUDES(m_Mutex, m_HandshakeMutex);
    // A new connection from an https listener: its handshake comes first, on
    // the handshake thread `socket` runs on; then it runs on `home`, the
    // accepting I/O thread's context.
    void AcceptedTls(boost::asio::ip::tcp::socket socket, boost::asio::io_context& home,
                     const boost::asio::ip::tcp::endpoint* local, const boost::asio::ip::tcp::endpoint& remote)
        EXCLUDES(m_Mutex, m_HandshakeMutex);
    void HandOver(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint* local,
                  const boost::asio::ip::tcp::endpoint& remote, const CSslFacts& ssl, ssl_st* session) override
        EXCLUDES(m_Mutex, m_HandshakeMutex) {
        Accepted(std::move(socket), local, remote, &ssl, session);
    }
    void HandshakeEnded(CTlsHandshake* handshake) override EXCLUDES(m_HandshakeMutex);
    void ConnectionEnded(std::uint32_t slot, const CRequestCarrier* connection) override {
        m_Connections.Remove(slot, connection);
    }

    // Where a request goes (MatchRoute), and a 503 when its group has no
    // live queue.
    CRouteResult Route(const CCookedUrl& url, const sockaddr& local, std::uint16_t localPort) const override
        EXCLUDES(m_Mutex);

    ULONG CreateSession(HTTP_SERVER_SESSION_ID& id) EXCLUDES(m_Mutex);
    ULONG CloseSession(HTTP_SERVER_SESSION_ID id) EXCLUDES(m_Mutex);
    ULONG CreateGroup(HTTP_SERVER_SESSION_ID session, HTTP_URL_GROUP_ID& id) EXCLUDES(m_Mutex);
    ULONG CloseGroup(HTTP_URL_GROUP_ID id) EXCLUDES(m_Mutex);
    ULONG AddUrl(HTTP_URL_GROUP_ID group, PCWSTR url, HTTP_URL_CONTEXT context) EXCLUDES(m_Mutex);
    ULONG RemoveUrl(HTTP_URL_GROUP_ID group, PCWSTR url, ULONG flags) EXCLUDES(m_Mutex);
    ULONG BindGroup(HTTP_URL_GROUP_ID group, HANDLE queue, bool present) EXCLUDES(m_Mutex);
    ULONG CreateQueue(HANDLE& handle) EXCLUDES(m_Mutex);
    // A live queue for a handle, or null.
    CRequestQueue* FindQueue(HANDLE handle) const EXCLUDES(m_Mutex);
    ULONG ShutdownQueue(HANDLE handle) EXCLUDES(m_Mutex);
    ULONG CloseQueue(HANDLE handle) EXCLUDES(m_Mutex);

  private:
    struct CGroup {
        HTTP_SERVER_SESSION_ID m_Session = 0;
        CRequestQueue* m_Queue = nullptr;
    };
    struct CEndpointKey {
        int m_Family;
        std::array<unsigned char, 16> m_Address;
        std::uint16_t m_Port;
        bool operator<(const CEndpointKey& other) const {
            return std::tie(m_Port, m_Family, m_Address) < std::tie(other.m_Port, other.m_Family, other.m_Address);
        }
    };

    // Opens and closes listening sockets so that exactly the addresses the
    // port's prefixes need (PlanListeners) are bound.
    ULONG UpdateListeners(std::uint16_t port) REQUIRES(m_Mutex);
    void RemoveGroupRoutes(HTTP_URL_GROUP_ID group, std::vector<std::uint16_t>& ports) REQUIRES(m_Mutex);
    void Abandon(CRequestQueue& queue) EXCLUDES(m_Mutex);

    using CWork = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    // Set up by the constructor and left alone until the destructor has
    // joined the I/O threads: no lock. The table locks itself, the counts
    // are atomic.
    CHttpSettings m_Settings;
    std::vector<std::unique_ptr<boost::asio::io_context>> m_Contexts;  // the I/O threads', then the bulk threads'
    // The flushes under way on each bulk thread, by its index less the I/O
    // threads' count; fixed in size.
    std::unique_ptr<std::atomic<std::uint32_t>[]> m_BulkFlushes;
    std::vector<std::unique_ptr<CDeadlineSweep>> m_Sweeps;  // by context; gone before the contexts
    std::vector<CWork> m_Work;
    std::vector<std::thread> m_Threads;
    CConnectionTable m_Connections;
    CBodySlots m_BodySlots;
    std::atomic<std::uint64_t> m_Pending{0};
    std::atomic<std::uint64_t> m_Unanswered{0};
    std::size_t m_MaxConnections = 0;
    std::size_t m_DescriptorLimit = 0;
    std::atomic<std::size_t> m_HandshakeCount{0};  // m_Handshakes.size()
    std::atomic<std::size_t> m_ListenerCount{0};   // m_Listeners.size(), each one descriptor per I/O thread
    std::atomic<std::uint64_t> m_NextRequest{1};
    std::atomic<std::uint64_t> m_NextConnection{1};

    // The registrations. One lock for readers and writers alike: a route is
    // looked up in a short critical section, and the registrations change
    // rarely.
    mutable Tessaloom::CMutex m_Mutex;
    std::uint64_t m_NextId GUARDED_BY(m_Mutex) = 1;
    std::map<HTTP_SERVER_SESSION_ID, bool> m_Sessions GUARDED_BY(m_Mutex);
    std::map<HTTP_URL_GROUP_ID, CGroup> m_Groups GUARDED_BY(m_Mutex);
    std::vector<CRoute> m_Routes GUARDED_BY(m_Mutex);
    std::map<CEndpointKey, std::shared_ptr<CListener>> m_Listeners GUARDED_BY(m_Mutex);
    // Kept until the layer ends, so handles stay checkable.
    std::vector<std::unique_ptr<CRequestQueue>> m_Queues GUARDED_BY(m_Mutex);
    // Made when the first https prefix is registered, kept until the end.
    std::unique_ptr<CTlsContext> m_Tls GUARDED_BY(m_Mutex);
    std::unique_ptr<CHandshakeThreads> m_HandshakeThreads GUARDED_BY(m_Mutex);

    Tessaloom::CMutex m_HandshakeMutex;  // the handshakes under way
    std::unordered_map<CTlsHandshake*, std::weak_ptr<CTlsHandshake>> m_Handshakes GUARDED_BY(m_HandshakeMutex);
    // The layer is ending: no handshake begins.
    bool m_HandshakesClosed GUARDED_BY(m_HandshakeMutex) = false;
};

}  // namespace Platform::Http
