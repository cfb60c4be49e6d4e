#include "platform/http/HttpLayer.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "platform/http/Connection.h"
#include "platform/http/H2Connection.h"
#include "platform/http/HandshakeThreads.h"
#include "platform/http/Listener.h"
#include "platform/http/ListenerPlan.h"
#include "platform/http/Output.h"
#include "platform/http/RequestQueue.h"
#include "platform/http/SocketAddress.h"
#include "platform/http/TlsContext.h"
#include "platform/http/TlsHandshake.h"
#include "platform/http/TlsStream.h"

namespace Platform::Http {

namespace {

// How long the end of the layer waits for finished responses to reach their
// clients.
constexpr std::chrono::seconds kShutdownDeliveryLimit{10};

// Descriptors kept for what the layer does not count one by one: the
// application's own files, the I/O contexts, the standard streams.
constexpr rlim_t kDescriptorReserve = 256;

// Every connection is a descriptor: the limit goes up to what the process
// may have. The limit itself, or the most a size can say when there is none.
std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

CHttpLayer::CHttpLayer(const CHttpSettings& settings)
    : m_Settings(settings), m_BodySlots(settings.m_MaxUnfinishedBodies) {
    m_DescriptorLimit = RaiseDescriptorLimit();
    // The connection limit stays below the descriptors, so that a connection
    // beyond it is refused cleanly rather than by a failing accept.
    std::size_t room = m_DescriptorLimit == SIZE_MAX                ? SIZE_MAX
                       : m_DescriptorLimit > 2 * kDescriptorReserve ? m_DescriptorLimit - kDescriptorReserve
                                                                    : m_DescriptorLimit / 2;
    m_MaxConnections = std::min(m_Settings.m_MaxConnections, room);
    const unsigned threads = m_Settings.m_IoThreads + m_Settings.m_BulkThreads;
    for (unsigned i = 0; i < threads; ++i) {
        m_Contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        m_Work.push_back(boost::asio::make_work_guard(*m_Contexts.back()));
        if (i < m_Settings.m_IoThreads)
            m_Sweeps.push_back(std::make_unique<CDeadlineSweep>(*m_Contexts.back()));
        else
            OpenReactor(*m_Contexts.back());
    }
    m_BulkFlushes = std::make_unique<std::atomic<std::uint32_t>[]>(m_Settings.m_BulkThreads);
    for (unsigned i = 0; i < threads; ++i) {
        m_Threads.emplace_back([io = m_Contexts[i].get(), bulk = i >= m_Settings.m_IoThreads] {
            ::pthread_setname_np(::pthread_self(), bulk ? "http-bulk" : "http-io");
            io->run();
        });
    }
}

// poll() rethrows what a handler throws; the layer's handlers catch their
// own, so anything that still escapes is a fault that ends the program.
CHttpLayer::~CHttpLayer() {  // NOLINT(bugprone-exception-escape)
    std::vector<CRequestQueue*> queues;
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        for (const auto& queue : m_Queues) queues.push_back(queue.get());
    }
    for (CRequestQueue* queue : queues) {
        Abandon(*queue);
        queue->MarkClosed();
    }
    // A receive still inside the layer leaves it now that its queue is shut.
    for (CRequestQueue* queue : queues)
        while (queue->m_Callers.load(std::memory_order_acquire) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        for (auto& entry : m_Listeners) entry.second->Close();
        m_Listeners.clear();
        m_Routes.clear();
        m_Groups.clear();
        m_Sessions.clear();
    }
    // A response the application has finished belongs to its client: the I/O
    // threads go on delivering what the layer still holds, within a bound
    // (each connection's send-rate deadline still ends a stalled client),
    // before everything left is cut.
    const auto deliveryEnd = std::chrono::steady_clock::now() + kShutdownDeliveryLimit;
    while (std::chrono::steady_clock::now() < deliveryEnd) {
        bool delivering = false;
        for (const auto& connection : m_Connections.All()) {
            if (connection->Delivering()) {
                delivering = true;
                break;
            }
        }
        if (!delivering) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A listener's accept or a handshake may still be under way on an I/O
    // thread: once closed, the handshakes and the table take nothing more,
    // and what still arrives is closed at once. A connection the closes
    // missed would outlive the sweeps it uses.
    {
        Tessaloom::CMutexLock lock(m_HandshakeMutex);
        m_HandshakesClosed = true;
        for (auto& entry : m_Handshakes)
            if (auto handshake = entry.second.lock()) handshake->PostClose();
    }
    for (const auto& connection : m_Connections.Close()) connection->Close();
    m_Work.clear();
    for (auto& context : m_Contexts) context->stop();
    for (std::thread& thread : m_Threads) thread.join();
    // No accept posts a handshake now. One that ends now hands over to a
    // table that takes nothing more.
    if (m_HandshakeThreads) m_HandshakeThreads->Stop();
    // Run what the closes cancelled, so every handler drops its reference
    // and each socket is gone before its I/O context.
    for (auto& context : m_Contexts) {
        context->restart();
        context->poll();
    }
}

boost::asio::io_context* CHttpLayer::TakeBulkContext() {
    const unsigned count = m_Settings.m_BulkThreads;
    if (count == 0) return nullptr;
    // The counts may move meanwhile: an uneven pick now and then costs a
    // little rate, never a flush.
    unsigned best = 0;
    for (unsigned i = 1; i < count; ++i)
        if (m_BulkFlushes[i].load(std::memory_order_relaxed) < m_BulkFlushes[best].load(std::memory_order_relaxed))
            best = i;
    m_BulkFlushes[best].fetch_add(1, std::memory_order_relaxed);
    return m_Contexts[m_Settings.m_IoThreads + best].get();
}

void CHttpLayer::GiveBulkContext(boost::asio::io_context& context) {
    for (unsigned i = 0; i < m_Settings.m_BulkThreads; ++i) {
        if (m_Contexts[m_Settings.m_IoThreads + i].get() == &context) {
            m_BulkFlushes[i].fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

CDeadlineSweep& CHttpLayer::SweepFor(const boost::asio::any_io_executor& executor) {
    const boost::asio::execution_context* context = &boost::asio::query(executor, boost::asio::execution::context);
    for (std::size_t i = 0; i < m_Sweeps.size(); ++i)
        if (static_cast<const boost::asio::execution_context*>(m_Contexts[i].get()) == context) return *m_Sweeps[i];
    return *m_Sweeps.front();
}

void CHttpLayer::Accepted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint* local,
                          const boost::asio::ip::tcp::endpoint& remote, const CSslFacts* ssl, ssl_st* session) {
    std::unique_ptr<CTlsStream> tls = ssl != nullptr ? std::make_unique<CTlsStream>(session, *ssl) : nullptr;
    // Beyond the limits a connection is refused at once: a reset, with
    // nothing read from it.
    auto refuse = [&] {
        linger hard{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    // A finished handshake was admitted with its place, which it hands over.
    bool room = ssl != nullptr ? m_Connections.Count() < m_MaxConnections : RoomForConnection() || MakeRoom();
    if (PendingBytes() >= m_Settings.m_MaxPendingBytes || !room) return refuse();
    const int fd = socket.native_handle();
    std::uint32_t slot = 0;
    if (tls && NegotiatedHttp2(session)) {
        auto connection = std::make_shared<CH2Connection>(*this, std::move(socket), std::move(tls));
        if (AddConnection(connection, fd, slot)) connection->Start(slot, NewConnectionId(slot), local, remote);
        return;
    }
    auto connection = std::make_shared<CConnection>(*this, std::move(socket));
    if (!AddConnection(connection, fd, slot)) return;
    if (tls) connection->SetSecure(std::move(tls));
    connection->Start(slot, NewConnectionId(slot), local, remote);
}

// Another I/O thread may have taken the last place since the caller looked.
bool CHttpLayer::AddConnection(const std::shared_ptr<CRequestCarrier>& connection, int fd, std::uint32_t& slot) {
    if (m_Connections.Add(connection, slot, m_MaxConnections) ||
        (MakeRoom() && m_Connections.Add(connection, slot, m_MaxConnections)))
        return true;
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    connection->Close();
    return false;
}

void CHttpLayer::AcceptedTls(boost::asio::ip::tcp::socket socket, boost::asio::io_context& home,
                             const boost::asio::ip::tcp::endpoint* local,
                             const boost::asio::ip::tcp::endpoint& remote) {
    // Made before the first https listener opened, and kept to the end.
    const CTlsContext* context = nullptr;
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        context = m_Tls.get();
    }
    // A handshake holds a descriptor as a connection does.
    if (PendingBytes() >= m_Settings.m_MaxPendingBytes || !(RoomForConnection() || MakeRoom())) {
        linger hard{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto handshake = std::make_shared<CTlsHandshake>(*this, *context, std::move(socket), home);
    {
        Tessaloom::CMutexLock lock(m_HandshakeMutex);
        if (m_HandshakesClosed) return;  // the layer is ending: the socket closes with the handshake
        m_Handshakes.emplace(handshake.get(), handshake);
        m_HandshakeCount.store(m_Handshakes.size(), std::memory_order_relaxed);
    }
    handshake->Start(local, remote);
}

void CHttpLayer::HandshakeEnded(CTlsHandshake* handshake) {
    Tessaloom::CMutexLock lock(m_HandshakeMutex);
    m_Handshakes.erase(handshake);
    m_HandshakeCount.store(m_Handshakes.size(), std::memory_order_relaxed);
}

bool CHttpLayer::MakeRoom() {
    // Several at a time, as one look at every connection finds them (as
    // nginx does with its reusable connections).
    constexpr std::size_t kBatch = 32;
    bool closed = false;
    for (const auto& connection : m_Connections.OldestIdle(kBatch)) closed = connection->CloseIfIdle() || closed;
    return closed && RoomForConnection();
}

bool CHttpLayer::RoomForConnection() const {
    std::size_t held = m_Connections.Count() + m_HandshakeCount.load(std::memory_order_relaxed);
    if (held >= m_MaxConnections) return false;
    if (m_DescriptorLimit == SIZE_MAX) return true;
    std::size_t others = m_ListenerCount.load(std::memory_order_relaxed) * IoCount() + COutput::FileCopies() +
                         static_cast<std::size_t>(kDescriptorReserve);
    return held + others < m_DescriptorLimit;
}

CRouteResult CHttpLayer::Route(const CCookedUrl& url, const sockaddr& local, std::uint16_t localPort) const {
    Tessaloom::CMutexLock lock(m_Mutex);
    CRouteMatch match = MatchRoute(m_Routes, url, local, localPort);
    CRouteResult result;
    if (match.m_Route == nullptr) {
        result.m_Page = match.m_HostKnown ? EErrorPage::NotFound : EErrorPage::InvalidHostname;
        return result;
    }
    auto group = m_Groups.find(match.m_Route->m_Group);
    if (group == m_Groups.end() || group->second.m_Queue == nullptr || group->second.m_Queue->IsShutDown()) {
        result.m_Page = EErrorPage::ServiceUnavailable;
        return result;
    }
    result.m_Queue = group->second.m_Queue;
    result.m_Context = match.m_Route->m_Context;
    return result;
}

ULONG CHttpLayer::UpdateListeners(std::uint16_t port) {
    CListenerPlan plan = PlanListeners(m_Routes, port);
    const bool wildcard = plan.m_Wildcard;
    const bool secure = plan.m_Secure;
    const std::set<CAddress>& wanted = plan.m_Wanted;
    const std::set<CAddress>& optional = plan.m_Optional;
    const std::set<CAddress> wildcards = {CAddress{AF_INET6, {}}, CAddress{AF_INET, {}}};

    // Close what is no longer wanted first: a wildcard and a specific address
    // of the same port cannot be bound together.
    for (auto it = m_Listeners.begin(); it != m_Listeners.end();) {
        const CEndpointKey& key = it->first;
        CAddress address{key.m_Family, key.m_Address};
        bool keep = key.m_Port == port ? (wildcard ? wildcards.count(address) != 0 : wanted.count(address) != 0) : true;
        if (key.m_Port == port && !keep) {
            it->second->Close();
            it = m_Listeners.erase(it);
            m_ListenerCount.store(m_Listeners.size(), std::memory_order_relaxed);
        } else {
            ++it;
        }
    }
    auto open = [&](const CAddress& address) REQUIRES(m_Mutex) -> ULONG {
        CEndpointKey key{address.m_Family, address.m_Bytes, port};
        if (m_Listeners.count(key) != 0) return NO_ERROR;
        // The handshake threads come with the TLS context, before any https listener.
        auto listener = std::make_shared<CListener>(*this, secure ? m_HandshakeThreads.get() : nullptr);
        ULONG result = listener->Open(boost::asio::ip::tcp::endpoint(AsioAddress(address), port));
        if (result == NO_ERROR) m_Listeners.emplace(key, std::move(listener));
        m_ListenerCount.store(m_Listeners.size(), std::memory_order_relaxed);
        return result;
    };
    if (wildcard) {
        bool have = false;
        for (const CAddress& address : wildcards)
            have = have || m_Listeners.count(CEndpointKey{address.m_Family, address.m_Bytes, port}) != 0;
        if (have) return NO_ERROR;
        ULONG result = open(CAddress{AF_INET6, {}});
        // Without IPv6 the IPv4 wildcard has to do.
        if (result == ERROR_NOT_SUPPORTED) result = open(CAddress{AF_INET, {}});
        return result;
    }
    for (const CAddress& address : wanted) {
        ULONG result = open(address);
        if (result == ERROR_NOT_SUPPORTED && optional.count(address) != 0) continue;
        if (result == ERROR_NOT_SUPPORTED) result = ERROR_INVALID_PARAMETER;  // not an address of this machine
        if (result != NO_ERROR) return result;
    }
    return NO_ERROR;
}

ULONG CHttpLayer::CreateSession(HTTP_SERVER_SESSION_ID& id) {
    Tessaloom::CMutexLock lock(m_Mutex);
    id = m_NextId++;
    m_Sessions.emplace(id, true);
    return NO_ERROR;
}

ULONG CHttpLayer::CloseSession(HTTP_SERVER_SESSION_ID id) {
    Tessaloom::CMutexLock lock(m_Mutex);
    if (m_Sessions.erase(id) == 0) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint16_t> ports;
    for (auto it = m_Groups.begin(); it != m_Groups.end();) {
        if (it->second.m_Session == id) {
            RemoveGroupRoutes(it->first, ports);
            it = m_Groups.erase(it);
        } else {
            ++it;
        }
    }
    for (std::uint16_t port : ports) UpdateListeners(port);
    return NO_ERROR;
}

ULONG CHttpLayer::CreateGroup(HTTP_SERVER_SESSION_ID session, HTTP_URL_GROUP_ID& id) {
    Tessaloom::CMutexLock lock(m_Mutex);
    if (m_Sessions.count(session) == 0) return ERROR_INVALID_PARAMETER;
    id = m_NextId++;
    m_Groups[id].m_Session = session;
    return NO_ERROR;
}

void CHttpLayer::RemoveGroupRoutes(HTTP_URL_GROUP_ID group, std::vector<std::uint16_t>& ports) {
    for (auto it = m_Routes.begin(); it != m_Routes.end();) {
        if (it->m_Group == group) {
            // One entry for each route: three prefixes on port 80 add 80 three times. The callers'
            // second and third updates then find nothing left to do.
            ports.push_back(it->m_Prefix.Port());
            it = m_Routes.erase(it);
        } else {
            ++it;
        }
    }
}

ULONG CHttpLayer::CloseGroup(HTTP_URL_GROUP_ID id) {
    Tessaloom::CMutexLock lock(m_Mutex);
    if (m_Groups.erase(id) == 0) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint16_t> ports;
    RemoveGroupRoutes(id, ports);
    for (std::uint16_t port : ports) UpdateListeners(port);
    return NO_ERROR;
}

ULONG CHttpLayer::AddUrl(HTTP_URL_GROUP_ID group, PCWSTR url, HTTP_URL_CONTEXT context) {
    if (url == nullptr) return ERROR_INVALID_PARAMETER;
    CRoute route;
    if (ULONG result = ParseUrlPrefix(std::u16string_view(url), route.m_Prefix); result != NO_ERROR) return result;
    route.m_Group = group;
    route.m_Context = context;
    Tessaloom::CMutexLock lock(m_Mutex);
    if (m_Groups.count(group) == 0) return ERROR_INVALID_PARAMETER;
    for (const CRoute& existing : m_Routes) {
        if (existing.m_Prefix.m_Key == route.m_Prefix.m_Key) return ERROR_ALREADY_EXISTS;
        // http and https cannot share a port.
        if (existing.m_Prefix.Port() == route.m_Prefix.Port() && existing.m_Prefix.m_Secure != route.m_Prefix.m_Secure)
            return ERROR_ALREADY_EXISTS;
    }
    if (route.m_Prefix.m_Secure && !m_Tls) {
        m_Tls = std::make_unique<CTlsContext>(m_Settings);
        m_HandshakeThreads = std::make_unique<CHandshakeThreads>(m_Settings.m_TlsHandshakeThreads);
        // As with an address that has no certificate bound: the prefix is
        // served, and what is missing shows once, here and to each client.
        if (!m_Tls->Usable()) std::fprintf(stderr, "%s\n", m_Tls->Problem().c_str());
    }
    std::uint16_t port = route.m_Prefix.Port();
    m_Routes.push_back(std::move(route));
    ULONG result = UpdateListeners(port);
    if (result != NO_ERROR) {
        // Back to the sockets the other prefixes had.
        m_Routes.pop_back();
        UpdateListeners(port);
    }
    return result;
}

ULONG CHttpLayer::RemoveUrl(HTTP_URL_GROUP_ID group, PCWSTR url, ULONG flags) {
    constexpr ULONG kRemoveAll = HTTP_URL_FLAG_REMOVE_ALL;
    Tessaloom::CMutexLock lock(m_Mutex);
    if (m_Groups.count(group) == 0 || (flags & ~kRemoveAll) != 0) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint16_t> ports;
    if ((flags & kRemoveAll) != 0) {
        if (url != nullptr) return ERROR_INVALID_PARAMETER;
        RemoveGroupRoutes(group, ports);
    } else {
        if (url == nullptr) return ERROR_INVALID_PARAMETER;
        CUrlPrefix prefix;
        if (ULONG result = ParseUrlPrefix(std::u16string_view(url), prefix); result != NO_ERROR) return result;
        auto it = std::find_if(m_Routes.begin(), m_Routes.end(), [&](const CRoute& route) {
            return route.m_Group == group && route.m_Prefix.m_Key == prefix.m_Key;
        });
        if (it == m_Routes.end()) return ERROR_FILE_NOT_FOUND;
        ports.push_back(prefix.Port());
        m_Routes.erase(it);
    }
    for (std::uint16_t port : ports) UpdateListeners(port);
    return NO_ERROR;
}

ULONG CHttpLayer::BindGroup(HTTP_URL_GROUP_ID group, HANDLE handle, bool present) {
    CRequestQueue* queue = present ? FindQueue(handle) : nullptr;
    if (present && queue == nullptr) return ERROR_INVALID_PARAMETER;
    Tessaloom::CMutexLock lock(m_Mutex);
    auto it = m_Groups.find(group);
    if (it == m_Groups.end()) return ERROR_INVALID_PARAMETER;
    it->second.m_Queue = queue;
    return NO_ERROR;
}

ULONG CHttpLayer::CreateQueue(HANDLE& handle) {
    auto queue = std::make_unique<CRequestQueue>(m_Settings.m_QueueLength);
    Tessaloom::CMutexLock lock(m_Mutex);
    handle = queue->Handle();
    m_Queues.push_back(std::move(queue));
    return NO_ERROR;
}

CRequestQueue* CHttpLayer::FindQueue(HANDLE handle) const {
    Tessaloom::CMutexLock lock(m_Mutex);
    for (const auto& queue : m_Queues)
        if (queue->Handle() == handle && !queue->IsClosed()) return queue.get();
    return nullptr;
}

void CHttpLayer::Abandon(CRequestQueue& queue) {
    std::vector<std::shared_ptr<CRequestCarrier>> waiting;
    queue.Shutdown(waiting);
    for (const auto& connection : waiting) connection->Abandon(queue);
    // Requests already handed out, or half fetched, go too.
    for (const auto& connection : m_Connections.All()) connection->Abandon(queue);
}

ULONG CHttpLayer::ShutdownQueue(HANDLE handle) {
    CRequestQueue* queue = FindQueue(handle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
    // The queue stays bound to its groups; Route sees that it is shut down and answers
    // ServiceUnavailable.
    Abandon(*queue);
    return NO_ERROR;
}

ULONG CHttpLayer::CloseQueue(HANDLE handle) {
    CRequestQueue* queue = FindQueue(handle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
    Abandon(*queue);
    Tessaloom::CMutexLock lock(m_Mutex);
    queue->MarkClosed();
    for (auto& group : m_Groups)
        if (group.second.m_Queue == queue) group.second.m_Queue = nullptr;
    return NO_ERROR;
}

}  // namespace Platform::Http
