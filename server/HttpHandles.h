// Owners of the HTTP Server API objects of one server.
#pragma once

#include "platform/HttpApi.h"
#include "server/OwnedHandle.h"

namespace HTTPServer {

// The empty value here is INVALID_HANDLE_VALUE, not null: a null handle would count as live and be
// passed to the close call.
struct CRequestQueueTraits {
    static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(HANDLE queue) { return queue != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE queue) { HttpCloseRequestQueue(queue); }
};

// Empty must be a value that IsValid rejects: COwnedHandle stores it after releasing, which makes
// a second Close do nothing.
struct CServerSessionTraits {
    static constexpr HTTP_SERVER_SESSION_ID Empty() { return HTTP_NULL_ID; }
    static bool IsValid(HTTP_SERVER_SESSION_ID session) { return session != HTTP_NULL_ID; }
    static void Close(HTTP_SERVER_SESSION_ID session) { HttpCloseServerSession(session); }
};

// A group is created inside a server session, so CServer closes the group before the session on
// its failure paths and in Stop.
struct CUrlGroupTraits {
    static constexpr HTTP_URL_GROUP_ID Empty() { return HTTP_NULL_ID; }
    static bool IsValid(HTTP_URL_GROUP_ID group) { return group != HTTP_NULL_ID; }
    static void Close(HTTP_URL_GROUP_ID group) { HttpCloseUrlGroup(group); }
};

using CRequestQueueHandle = COwnedHandle<HANDLE, CRequestQueueTraits>;
using CServerSessionId = COwnedHandle<HTTP_SERVER_SESSION_ID, CServerSessionTraits>;
using CUrlGroupId = COwnedHandle<HTTP_URL_GROUP_ID, CUrlGroupTraits>;

}  // namespace HTTPServer
