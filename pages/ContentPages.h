#pragma once

#include <string>

#include "pages/EchoSettings.h"
#include "platform/HttpApi.h"

namespace Pages {

// POST ".../postecho": the body comes back byte for byte, staged in a
// temporary file that is removed whatever happens, as plain text that no
// browser renders or sniffs as a page. A body over the maximum gets 413, one
// that would leave less than the reserve free in the temporary directory 500.
ULONG OnPostEcho(HANDLE requestQueue, const HTTP_REQUEST* request, const CEchoSettings& settings);
// The same with the settings of this process (EchoSettings()).
ULONG OnPostEcho(HANDLE requestQueue, const HTTP_REQUEST* request);
// GET "?dir_listing": an HTML table of the working directory's files, each
// linked to its download.
ULONG OnDirListing(HANDLE requestQueue, const HTTP_REQUEST* request);
// GET ".../<name>?file": the named file of the working directory.
ULONG OnFileDownload(HANDLE requestQueue, const HTTP_REQUEST* request);

// Sends the file of the working directory named fileName, dated by its last
// write and answered 304 when the client's If-Modified-Since copy is current;
// contentType is left out when empty. The file goes out from its handle. One
// Range (under an If-Range that names the file's date, if any) gets 206 with
// that part, or 416 when it lies past the end; anything else the whole file.
ULONG SendFile(HANDLE requestQueue, const HTTP_REQUEST* request, const std::u16string& fileName,
               const std::string& contentType);

}  // namespace Pages
