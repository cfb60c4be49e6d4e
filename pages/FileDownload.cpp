/*
 * Maps a download URL to a file name and leaves opening and sending the file to SendFile. Names
 * that are not plain are turned away before the file system is touched.
 */
#include <string>
#include <string_view>

#include "pages/ContentPages.h"
#include "pages/FileName.h"
#include "server/Reply.h"

namespace Pages {

ULONG OnFileDownload(HANDLE queue, const HTTP_REQUEST* request) {
    std::u16string name;
    switch (Pages::FileNameFromPath(Pages::PathAndQuery(request->CookedUrl), name)) {
        case Pages::EFileNameResult::NoQuery:
            // Only a path without any "?" ends here, with a 500 rather than a 404.
            return static_cast<ULONG>(HTTPServer::SendInternalError(queue, request->RequestId));
        case Pages::EFileNameResult::NotPlain:
            return static_cast<ULONG>(HTTPServer::SendStatus(queue, request->RequestId, 404, "Not found"));
        case Pages::EFileNameResult::Named:
            break;
    }
    return SendFile(queue, request, name, "application/octet-stream");
}

}  // namespace Pages
