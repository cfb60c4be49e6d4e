// Placeholder until this page is built: answers 501 so the route is visible.
#include "auth/CookiePages.h"
#include "server/SendHelpers.h"

ULONG OnCreateAccount(HANDLE queue, const HTTP_REQUEST* request, CSessionCache&) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
ULONG OnLoginCookie(HANDLE queue, const HTTP_REQUEST* request, CSessionCache&) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
ULONG OnCookieHomePage(HANDLE queue, const HTTP_REQUEST* request, CSessionCache&) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
