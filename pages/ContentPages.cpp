// Placeholder until this page is built: answers 501 so the route is visible.
#include "pages/ContentPages.h"
#include "server/SendHelpers.h"

ULONG OnFileDownload(HANDLE queue, const HTTP_REQUEST* request) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
