// Placeholder until this page is built: answers 501 so the route is visible.
#include "auth/DigestPage.h"
#include "server/SendHelpers.h"

ULONG OnDigest(HANDLE queue, const HTTP_REQUEST* request, CSessionCache&, const CAuthSettings&) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
