// Placeholder until this page is built: answers 501 so the route is visible.
#include "auth/SspiPages.h"
#include "server/SendHelpers.h"

CCredHandle::~CCredHandle() = default;
void CCredHandle::Acquire(PCWSTR) {}
ULONG OnNTLM(HANDLE queue, const HTTP_REQUEST* request, CCredHandle&, CSessionCache&) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
ULONG OnNegotiate(HANDLE queue, const HTTP_REQUEST* request, CCredHandle&, CSessionCache&) {
    return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 501, "Not Implemented"));
}
