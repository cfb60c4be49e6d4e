// What the pages answer with, built on the send helpers: an HTML page, a bare
// status, the file body that follows a head, and the cookie that clears one.
// Every page sends through these, so each wire text is written once here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/HttpApi.h"
#include "server/SendHelpers.h"

namespace HTTPServer {

// A text joined while the program is compiled, NUL-terminated, so that
// page constants stay constants and can be handed to a header as they are.
template <std::size_t N>
struct CFixedText {
    char m_Text[N];

    constexpr const char* c_str() const { return m_Text; }
    constexpr std::size_t size() const { return N - 1; }
    constexpr std::string_view View() const { return {m_Text, N - 1}; }
    constexpr operator std::string_view() const { return View(); }
};

template <std::size_t N, std::size_t M>
consteval CFixedText<N + M - 1> JoinText(const char (&first)[N], const char (&second)[M]) {
    CFixedText<N + M - 1> joined{};
    for (std::size_t i = 0; i + 1 < N; ++i) joined.m_Text[i] = first[i];
    for (std::size_t i = 0; i < M; ++i) joined.m_Text[N - 1 + i] = second[i];
    return joined;
}

// The head every demonstration page begins with.
inline constexpr char kPageHead[] = "<html><head><meta charset=\"UTF-8\"><title>Demo for Tessaloom</title></head>";

// kPageHead followed by the page's own text.
template <std::size_t N>
consteval auto DemoPage(const char (&body)[N]) {
    return JoinText(kPageHead, body);
}
// The same for a page whose text is known only when it is sent.
std::string DemoPageText(std::string_view body);

// A Set-Cookie value that makes the browser drop the named cookie at once.
template <std::size_t N>
consteval auto ExpiredCookie(const char (&name)[N]) {
    return JoinText(name, "=; expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

// 200 "OK" with the page as text/html; headers the caller set on the record
// go along.
HRESULT SendHtmlPage(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, std::string_view page);
// The same with a record of its own, carrying setCookie when it is not null.
HRESULT SendHtmlPage(HANDLE requestQueue, HTTP_REQUEST_ID requestId, std::string_view page, PCSTR setCookie = nullptr);

// A status without body, with the headers the caller set on the record.
HRESULT SendStatus(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, USHORT status,
                   PCSTR reason);

// 500 "Internal Server Error" without body: how a page answers a failure of
// the platform beneath it.
HRESULT SendInternalError(HANDLE requestQueue, HTTP_REQUEST_ID requestId);
// The same with the headers the caller set on the record.
HRESULT SendInternalError(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId);

// The head of a 200 "OK" whose body of `length` bytes follows in further
// sends: Content-Length as decimal text beside the headers on the record.
// The record is left as it was given.
HRESULT SendHeadWithLength(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId, ULONGLONG length);
// The same head as 206 "Partial Content", for the one part of a file whose
// Content-Range the caller set on the record.
HRESULT SendPartialHeadWithLength(HANDLE requestQueue, HTTP_RESPONSE& response, HTTP_REQUEST_ID requestId,
                                  ULONGLONG length);

// The last send of a response: the whole file from its start, read by the
// HTTP layer from the handle, which must stay open until this returns.
HRESULT SendFileBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, HANDLE file);
// The same for `length` bytes of the file from `offset`, which must lie within it.
HRESULT SendFileRangeBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, HANDLE file, ULONGLONG offset,
                          ULONGLONG length);

}  // namespace HTTPServer
