#include "platform/http/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/SystemInfo.h"

namespace Platform::Http {

namespace {

// A setting is used only when it parses completely and is positive; anything
// else leaves the default, so a typo never disables a limit.
bool ReadNumber(const char* name, double& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(parsed) || parsed <= 0) return false;
    value = parsed;
    return true;
}

template <typename T>
void ReadBytes(const char* name, T& target) {
    double value = 0;
    if (ReadNumber(name, value)) target = static_cast<T>(value);
}

void ReadSeconds(const char* name, std::chrono::milliseconds& target) {
    double value = 0;
    if (ReadNumber(name, value)) target = std::chrono::milliseconds(std::max<long long>(1, std::llround(value * 1000)));
}

}  // namespace

CHttpSettings LoadSettings() {
    CHttpSettings settings;
    // The I/O threads share the processors this process may run on with the
    // receiving thread and the pool's workers (one per processor); measured on
    // 4 processors, half of them reading and parsing served more requests
    // than one each.
    unsigned processors = std::max<DWORD>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    settings.m_IoThreads = std::min(4u, (processors + 1) / 2);
    ReadBytes("TESSALOOM_HTTP_MAX_FIELD_BYTES", settings.m_MaxFieldBytes);
    ReadBytes("TESSALOOM_HTTP_MAX_HEAD_BYTES", settings.m_MaxHeadBytes);
    ReadBytes("TESSALOOM_HTTP_QUEUE_LENGTH", settings.m_QueueLength);
    ReadSeconds("TESSALOOM_HTTP_HEADER_WAIT_SECONDS", settings.m_HeaderWait);
    ReadSeconds("TESSALOOM_HTTP_IDLE_SECONDS", settings.m_IdleConnection);
    ReadSeconds("TESSALOOM_HTTP_ENTITY_BODY_SECONDS", settings.m_EntityBody);
    ReadBytes("TESSALOOM_HTTP_MIN_SEND_RATE", settings.m_MinSendRate);
    ReadBytes("TESSALOOM_HTTP_DRAIN_BYTES", settings.m_DrainBytes);
    ReadSeconds("TESSALOOM_HTTP_LINGER_SECONDS", settings.m_LingerTime);
    double threads = 0;
    if (ReadNumber("TESSALOOM_HTTP_IO_THREADS", threads))
        settings.m_IoThreads = std::clamp(static_cast<unsigned>(threads), 1u, 64u);
    // The head limit can never be below one field, and a field must fit the
    // 16-bit lengths of the request record.
    settings.m_MaxFieldBytes = std::clamp<std::size_t>(settings.m_MaxFieldBytes, 64, 65536);
    settings.m_MaxHeadBytes = std::clamp<std::size_t>(settings.m_MaxHeadBytes, settings.m_MaxFieldBytes, 16u << 20);
    return settings;
}

}  // namespace Platform::Http
