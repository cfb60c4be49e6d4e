#include <fmt/format.h>

#include <string>
#include <string_view>

#include "pages/ContentPages.h"
#include "pages/FileHolders.h"
#include "pages/FileName.h"
#include "pages/PageText.h"
#include "platform/Files.h"
#include "platform/SysTime.h"
#include "server/Reply.h"
#include "server/WideText.h"

namespace Pages {

namespace {

constexpr std::string_view kHead =
    "<html><head><meta charset=\"UTF-8\"><title>Demo directory listing for Tessaloom</title></head><body><table>";
constexpr std::string_view kTail = "</table></body></html>";

// The directory part of every link: the request's path without its query,
// ending in "/".
std::u16string LinkBase(const HTTP_REQUEST* request) {
    std::u16string_view path = Pages::PathAndQuery(request->CookedUrl);
    path = path.substr(0, path.rfind(u'?'));
    std::u16string base(path);
    if (base.empty() || base.back() != u'/') base += u'/';
    return base;
}

// One table row, or nothing for an entry that is not a downloadable file or
// whose time has no calendar form.
std::string Row(const std::u16string& base, const WIN32_FIND_DATAW& entry) {
    // Directories (".", ".." among them) and FIFOs, sockets or devices cannot be downloaded.
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return {};
    SYSTEMTIME written{};
    if (!FileTimeToSystemTime(&entry.ftLastWriteTime, &written)) return {};
    char date[128] = {};
    char time[128] = {};
    GetDateFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &written, nullptr, date, sizeof date);
    GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &written, nullptr, time, sizeof time);
    ULONGLONG size = (ULONGLONG{entry.nFileSizeHigh} << 32) + entry.nFileSizeLow;
    ULONGLONG kilobytes = size / 1024 + (size % 1024 != 0 ? 1 : 0);

    std::u16string_view name(entry.cFileName);
    // The name is outside input: quoted, escaped and percent-encoded, it can
    // neither break its own link nor add markup to the page.
    std::string link = Pages::PercentEncodePath(HTTPServer::ToUtf8(base + std::u16string(name))) + "?file";
    return fmt::format("<tr>\r\n<td><a href=\"{}\">{}</a></td><td>{}KB</td><td>{}</td><td>{}</td>\r\n</tr>", link,
                       Pages::EscapeHtml(HTTPServer::ToUtf8(name)), kilobytes, date, time);
}

}  // namespace

ULONG OnDirListing(HANDLE queue, const HTTP_REQUEST* request) {
    WIN32_FIND_DATAW entry{};
    Pages::CFindSearch search(FindFirstFileW(u"*.*", &entry));
    if (!search.IsValid()) return static_cast<ULONG>(HTTPServer::SendInternalError(queue, request->RequestId));

    std::u16string base = LinkBase(request);
    std::string page(kHead);
    do {
        page += Row(base, entry);
        entry = WIN32_FIND_DATAW{};
    } while (FindNextFileW(search.Get(), &entry));
    search.Close();
    page += kTail;

    return static_cast<ULONG>(HTTPServer::SendHtmlPage(queue, request->RequestId, page));
}

}  // namespace Pages
