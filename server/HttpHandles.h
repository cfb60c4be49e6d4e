// Owners of the HTTP Server API objects of one server: each closes its object
// when destroyed (or when Close is called) and then holds the empty value.
#pragma once

#include "platform/HttpApi.h"

namespace HTTPServer {

template <typename T, typename TTraits>
class COwnedHttpObject {
public:
    COwnedHttpObject() = default;
    COwnedHttpObject(const COwnedHttpObject&) = delete;
    COwnedHttpObject& operator=(const COwnedHttpObject&) = delete;
    ~COwnedHttpObject() { Close(); }

    T Get() const { return m_Value; }
    bool IsValid() const { return m_Value != TTraits::Empty(); }

    // Takes ownership of a freshly created object; the holder must be empty.
    void Attach(T value) { m_Value = value; }

    void Close() {
        if (IsValid()) {
            TTraits::Close(m_Value);
            m_Value = TTraits::Empty();
        }
    }

private:
    T m_Value = TTraits::Empty();
};

struct CRequestQueueTraits {
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE queue) { HttpCloseRequestQueue(queue); }
};

struct CServerSessionTraits {
    static constexpr HTTP_SERVER_SESSION_ID Empty() { return HTTP_NULL_ID; }
    static void Close(HTTP_SERVER_SESSION_ID session) { HttpCloseServerSession(session); }
};

struct CUrlGroupTraits {
    static constexpr HTTP_URL_GROUP_ID Empty() { return HTTP_NULL_ID; }
    static void Close(HTTP_URL_GROUP_ID group) { HttpCloseUrlGroup(group); }
};

using CRequestQueueHandle = COwnedHttpObject<HANDLE, CRequestQueueTraits>;
using CServerSessionId = COwnedHttpObject<HTTP_SERVER_SESSION_ID, CServerSessionTraits>;
using CUrlGroupId = COwnedHttpObject<HTTP_URL_GROUP_ID, CUrlGroupTraits>;

}  // namespace HTTPServer
