// Placeholder until this page is built: answers 501 so the route is visible.
#include "auth/BasicPage.h"
#include "server/SendHelpers.h"

bool ParseBasicAuthorization(const std::string&, std::string&, std::string&) { return false; }
ULONG OnBasic(HANDLE queue, const HTTP_REQUEST* request, const CAuthSettings&) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
