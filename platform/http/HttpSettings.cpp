#include "platform/http/HttpSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/SystemInfo.h"

namespace Platform::Http {

namespace {

// A setting's text as it may be shown: printable ASCII, the rest escaped, and
// not too long for one line.
std::string Shown(std::string_view text) {
    std::string shown;
    for (char c : text.substr(0, 64)) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown.push_back(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            shown += escape;
        }
    }
    if (text.size() > 64) shown += "...";
    return shown;
}

class CReader {
  public:
    explicit CReader(std::string& problem) : m_Problem(problem) {}

    bool Ok() const { return m_Problem.empty(); }

    // A whole number of bytes, connections or the like in [low, high].
    template <typename T>
    void Whole(const char* name, T& target, std::uint64_t low, std::uint64_t high) {
        std::string_view text;
        if (!Text(name, text)) return;
        std::uint64_t value = 0;
        bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!digits || error == std::errc::result_out_of_range || end != text.data() + text.size() || value < low ||
            value > high) {
            Refuse(name, text, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
            return;
        }
        target = static_cast<T>(value);
    }

    // Seconds, with a decimal fraction if wanted, more than 0 and at most `high`.
    void Seconds(const char* name, std::chrono::milliseconds& target, double high) {
        std::string_view text;
        if (!Text(name, text)) return;
        std::size_t dot = text.find('.');
        auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        std::string_view whole = text.substr(0, dot);
        std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        bool shaped = !whole.empty() && std::all_of(whole.begin(), whole.end(), isDigit) &&
                      (dot == std::string_view::npos ||
                       (!fraction.empty() && std::all_of(fraction.begin(), fraction.end(), isDigit)));
        double value = 0;
        if (shaped) {
            auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
            shaped = error == std::errc() && end == text.data() + text.size();
        }
        // Below a millisecond a timer means nothing.
        if (!shaped || !(value >= 0.001) || value > high) {
            char range[64];
            std::snprintf(range, sizeof range, "a number of seconds from 0.001 to %.0f", high);
            Refuse(name, text, range);
            return;
        }
        target = std::chrono::milliseconds(std::llround(value * 1000));
    }

  private:
    bool Text(const char* name, std::string_view& text) {
        // Set but empty counts as not set, as shells write it.
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return false;
        text = value;
        return true;
    }

    void Refuse(const char* name, std::string_view text, const std::string& range) {
        // The first problem is the one reported.
        if (!m_Problem.empty()) return;
        m_Problem = std::string(name) + "=\"" + Shown(text) + "\" is not valid: it must be " + range;
    }

    std::string& m_Problem;
};

}  // namespace

bool LoadSettings(CHttpSettings& settings, std::string& problem) {
    settings = CHttpSettings{};
    problem.clear();
    // The I/O threads share the processors this process may run on with the
    // receiving thread and the pool's workers (one per processor), so every
    // I/O thread is a thread more than there are processors, and a thread
    // that waits for a processor delays every request behind it. On 4
    // processors one I/O thread served as many keep-alive requests as two
    // (bench/floor, and the server itself), and one reads and parses for
    // well over 200 000 a second. Over TLS, though, the I/O thread encrypts
    // and decrypts every byte too: on 5 processors one I/O thread held
    // HTTP/2 (h2load, 64 connections x 10 streams) to 131 000 home pages and
    // 1 750 MiB files a second with the processors two thirds idle, where
    // two served 228 000 and 3 100: one per two processors.
    unsigned processors = std::max<DWORD>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    settings.m_IoThreads = std::clamp(processors / 2, 1u, 4u);
    settings.m_MaxUnfinishedBodies = std::max(1u, processors / 4);
    // A handshake is computation, not waiting: as many as the processors
    // run at once, and more would only take turns.
    settings.m_TlsHandshakeThreads = std::min(processors, 256u);
    // A loopback download costs its sender about a processor at 6 to 7 GB/s:
    // one I/O thread sending every download's rest held 8 downloads on 4
    // processors at 14 to 16 GB/s. One bulk thread per two processors sent
    // them at 22 to 24 (one: 18, three: 22 to 23, four: 21 to 25, within the
    // noise of two); more I/O threads instead would spread the small requests
    // too. The bulk threads wait in the kernel while nothing is downloaded.
    settings.m_BulkThreads = std::clamp(processors / 2, 1u, 8u);

    // The ranges follow the component's own where it has one: a field must
    // fit the record's 16-bit lengths, a timer its 16-bit seconds.
    constexpr double kMaxSeconds = 65535;
    constexpr std::uint64_t kMaxRate = 0xFFFFFFFFu;
    CReader read(problem);
    read.Whole("TESSALOOM_HTTP_MAX_FIELD_BYTES", settings.m_MaxFieldBytes, 64, 65536);
    read.Whole("TESSALOOM_HTTP_MAX_HEAD_BYTES", settings.m_MaxHeadBytes, 256, 16u << 20);
    read.Whole("TESSALOOM_HTTP_MAX_HEADER_LINES", settings.m_MaxHeaderLines, 1, 10000);
    read.Whole("TESSALOOM_HTTP_QUEUE_LENGTH", settings.m_QueueLength, 1, 65535);
    read.Seconds("TESSALOOM_HTTP_HEADER_WAIT_SECONDS", settings.m_HeaderWait, kMaxSeconds);
    read.Seconds("TESSALOOM_HTTP_TLS_HANDSHAKE_SECONDS", settings.m_TlsHandshakeWait, kMaxSeconds);
    read.Seconds("TESSALOOM_HTTP_IDLE_SECONDS", settings.m_IdleConnection, kMaxSeconds);
    read.Seconds("TESSALOOM_HTTP_ENTITY_BODY_SECONDS", settings.m_EntityBody, kMaxSeconds);
    read.Whole("TESSALOOM_HTTP_MIN_SEND_RATE", settings.m_MinSendRate, 1, kMaxRate);
    read.Whole("TESSALOOM_HTTP_DRAIN_BYTES", settings.m_DrainBytes, 0, std::uint64_t{1} << 40);
    read.Whole("TESSALOOM_HTTP_BODY_READ_AHEAD_BYTES", settings.m_BodyReadAhead, 0, 64u << 20);
    read.Whole("TESSALOOM_HTTP_MIN_RECEIVE_RATE", settings.m_MinReceiveRate, 1, kMaxRate);
    read.Seconds("TESSALOOM_HTTP_RECEIVE_GRACE_SECONDS", settings.m_ReceiveGrace, kMaxSeconds);
    read.Whole("TESSALOOM_HTTP_MAX_UNFINISHED_BODIES", settings.m_MaxUnfinishedBodies, 1, 65535);
    // Request and connection ids carry the connection's slot in 24 bits.
    read.Whole("TESSALOOM_HTTP_MAX_CONNECTIONS", settings.m_MaxConnections, 1, (1u << 24) - 1);
    read.Whole("TESSALOOM_HTTP_MAX_PENDING_BYTES", settings.m_MaxPendingBytes, 1u << 20, std::uint64_t{1} << 40);
    read.Whole("TESSALOOM_HTTP_IO_THREADS", settings.m_IoThreads, 1, 64);
    read.Whole("TESSALOOM_HTTP_TLS_HANDSHAKE_THREADS", settings.m_TlsHandshakeThreads, 1, 256);
    read.Whole("TESSALOOM_HTTP_BULK_THREADS", settings.m_BulkThreads, 0, 64);
    read.Seconds("TESSALOOM_HTTP_LINGER_SECONDS", settings.m_LingerTime, kMaxSeconds);
    read.Whole("TESSALOOM_HTTP2", settings.m_Http2, 0, 1);
    read.Whole("TESSALOOM_HTTP2_MAX_STREAMS", settings.m_Http2MaxStreams, 1, 10000);
    read.Whole("TESSALOOM_HTTP2_MAX_CONTINUATIONS", settings.m_Http2MaxContinuations, 0, 1000);
    read.Whole("TESSALOOM_HTTP2_RESET_BURST", settings.m_Http2ResetBurst, 1, 1000000);
    read.Whole("TESSALOOM_HTTP2_RESET_RATE", settings.m_Http2ResetRate, 1, 1000000);
    read.Whole("TESSALOOM_HTTP2_MAX_OUTBOUND_ACK", settings.m_Http2MaxOutboundAck, 1, 1000000);
    read.Whole("TESSALOOM_HTTP2_MAX_SETTINGS", settings.m_Http2MaxSettings, 1, 1000);
    read.Whole("TESSALOOM_HTTP2_HEADER_TABLE_BYTES", settings.m_Http2HeaderTableBytes, 0, 65536);
    // The window's own bounds: at least a frame's worth, at most 2^31 - 1.
    read.Whole("TESSALOOM_HTTP2_STREAM_WINDOW_BYTES", settings.m_Http2StreamWindow, 16384, 0x7FFFFFFF);
    read.Whole("TESSALOOM_HTTP2_CONNECTION_WINDOW_BYTES", settings.m_Http2ConnectionWindow, 65535, 0x7FFFFFFF);
    if (!read.Ok()) return false;
    // Their files are judged when an https prefix is registered.
    if (const char* cert = std::getenv("TESSALOOM_TLS_CERT_FILE")) settings.m_TlsCertFile = cert;
    if (const char* key = std::getenv("TESSALOOM_TLS_KEY_FILE")) settings.m_TlsKeyFile = key;
    // The head limit can never be below one field, as with the component.
    settings.m_MaxHeadBytes = std::max(settings.m_MaxHeadBytes, settings.m_MaxFieldBytes);
    // All streams' bodies can never be less than one stream's.
    settings.m_Http2ConnectionWindow = std::max(settings.m_Http2ConnectionWindow, settings.m_Http2StreamWindow);
    return true;
}

}  // namespace Platform::Http
