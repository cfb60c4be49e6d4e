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
#include "platform/http/Listener.h"
#include "platform/http/ListenerPlan.h"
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

// Descriptors kept for what is not a connection: listeners, files being
// sent or staged, the I/O contexts.
constexpr rlim_t kDescriptorReserve = 256;

// Every connection is a descriptor: the limit goes up to what the process may
// have, and the connection limit stays below it, so that a connection beyond
// it is refused cleanly rather than by a failing accept.
std::size_t RaiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    rlim_t room = limit.rlim_cur > 2 * kDescriptorReserve ? limit.rlim_cur - kDescriptorReserve : limit.rlim_cur / 2;
    return static_cast<std::size_t>(std::min<rlim_t>(wanted, room));
}

}  // namespace

CHttpLayer::CHttpLayer(const CHttpSettings& settings)
    : m_Settings(settings), m_BodySlots(settings.m_MaxUnfinishedBodies) {
    m_MaxConnections = RaiseDescriptorLimit(m_Settings.m_MaxConnections);
    for (unsigned i = 0; i < m_Settings.m_IoThreads; ++i) {
        m_Contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        m_Work.push_back(boost::asio::make_work_guard(*m_Contexts.back()));
        m_Sweeps.push_back(std::make_unique<CDeadlineSweep>(*m_Contexts.back()));
    }
    for (auto& context : m_Contexts) {
        m_Threads.emplace_back([io = context.get()] {
            ::pthread_setname_np(::pthread_self(), "http-io");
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
    // Run what the closes cancelled, so every handler drops its reference
    // and each socket is gone before its I/O context.
    for (auto& context : m_Contexts) {
        context->restart();
        context->poll();
    }
}

CDeadlineSweep& CHttpLayer::SweepFor(const boost::asio::any_io_executor& executor) {
    const boost::asio::execution_context* context = &boost::asio::query(executor, boost::asio::execution::context);
    for (std::size_t i = 0; i < m_Contexts.size(); ++i)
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
    if (PendingBytes() >= m_Settings.m_MaxPendingBytes || m_Connections.Count() >= m_MaxConnections) return refuse();
    auto connection = std::make_shared<CConnection>(*this, std::move(socket));
    std::uint32_t slot = 0;
    // Refused also once the layer is ending.
    if (!m_Connections.Add(connection, slot, m_MaxConnections)) return connection->Close();
    if (tls) connection->SetSecure(std::move(tls));
    connection->Start(slot, NewConnectionId(slot), local, remote);
}

void CHttpLayer::AcceptedTls(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint* local,
                             const boost::asio::ip::tcp::endpoint& remote) {
    std::size_t handshakes = 0;
    {
        Tessaloom::CMutexLock lock(m_HandshakeMutex);
        handshakes = m_Handshakes.size();
    }
    // Made before the first https listener opened, and kept to the end.
    const CTlsContext* context = nullptr;
    {
        Tessaloom::CMutexLock lock(m_Mutex);
        context = m_Tls.get();
    }
    // Handshakes count against the same limits as connections (each holds one).
    if (PendingBytes() >= m_Settings.m_MaxPendingBytes || handshakes >= m_MaxConnections) {
        linger hard{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto handshake = std::make_shared<CTlsHandshake>(*this, *context, std::move(socket));
    {
        Tessaloom::CMutexLock lock(m_HandshakeMutex);
        if (m_HandshakesClosed) return;  // the layer is ending: the socket closes with the handshake
        m_Handshakes.emplace(handshake.get(), handshake);
    }
    handshake->Start(local, remote);
}

void CHttpLayer::HandshakeEnded(CTlsHandshake* handshake) {
    Tessaloom::CMutexLock lock(m_HandshakeMutex);
    m_Handshakes.erase(handshake);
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
        } else {
            ++it;
        }
    }
    auto open = [&](const CAddress& address) REQUIRES(m_Mutex) -> ULONG {
        CEndpointKey key{address.m_Family, address.m_Bytes, port};
        if (m_Listeners.count(key) != 0) return NO_ERROR;
        auto listener = std::make_shared<CListener>(*this, secure);
        ULONG result = listener->Open(boost::asio::ip::tcp::endpoint(AsioAddress(address), port));
        if (result == NO_ERROR) m_Listeners.emplace(key, std::move(listener));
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
    std::vector<std::shared_ptr<CConnection>> waiting;
    queue.Shutdown(waiting);
    for (const auto& connection : waiting) connection->Abandon(queue);
    // Requests already handed out, or half fetched, go too.
    for (const auto& connection : m_Connections.All()) connection->Abandon(queue);
}

ULONG CHttpLayer::ShutdownQueue(HANDLE handle) {
    CRequestQueue* queue = FindQueue(handle);
    if (queue == nullptr) return ERROR_INVALID_HANDLE;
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
