// Reads an HTML form post (application/x-www-form-urlencoded) into its fields.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/HttpApi.h"

namespace Protocol {

// The longest body the account forms can need: "username=" and "password="
// with values of 2083 characters (the most a field may decode to), each
// character a BMP character percent-encoded as three UTF-8 bytes (9 bytes),
// joined by "&". Nothing a browser sends for these forms is longer.
inline constexpr std::size_t kMaxFormBodyBytes = 2 * (sizeof("username=") - 1 + std::size_t{2083} * 9) + 1;

// A body longer than kMaxFormBodyBytes: HRESULT_FROM_WIN32 of
// ERROR_FILE_TOO_LARGE (223).
inline constexpr HRESULT E_FORM_BODY_TOO_LARGE = HRESULT_FROM_WIN32(223);

// Names map to values; names compare code unit by code unit, so "User" and
// "user" are two fields.
using CFormFields = std::map<std::u16string, std::u16string>;

// One body receive for the request being read: fills at most `length` bytes
// of `buffer`, sets *received and returns what HttpReceiveRequestEntityBody
// returns (NO_ERROR: more may follow; ERROR_HANDLE_EOF: the body has ended,
// bytes delivered with it count; anything else: failure).
using CReceiveBody = std::function<ULONG(void* buffer, ULONG length, ULONG* received)>;

// Gathers the body (the entity chunks delivered with the request, then, while
// the request says more exists, `receive`), splits it at "&" and decodes each
// "name=value" piece: widened through the thread's ANSI code page, "+" made a
// space, then percent-decoded as UTF-8. A later name replaces an earlier one.
//
// S_OK when the whole body was read and decoded. A body longer than
// kMaxFormBodyBytes returns E_FORM_BODY_TOO_LARGE with `fields` empty: at once
// when its Content-Length says so, else once that many bytes have come, the
// rest left unread (the HTTP layer drains or closes it after the answer).
// Memory stays within the limit whatever the client sends. A failed receive
// returns its error OR 0x80070000 with `fields` empty; a name or value that decodes to
// more than 2083 characters returns E_POINTER (UrlUnescapeW's status) with the
// pieces before it kept. Nothing is traced and nothing is sent.
HRESULT ReadFormFields(const HTTP_REQUEST* request, const CReceiveBody& receive, CFormFields& fields);

// The splitting and decoding alone, for a body already in memory; empties
// `fields` first, like ReadFormFields.
HRESULT DecodeFormFields(std::string_view body, CFormFields& fields);

// The body is read from the request queue with blocking receives.
inline HRESULT ReadFormFields(HANDLE requestQueue, const HTTP_REQUEST* request, CFormFields& fields) {
    return ReadFormFields(
        request,
        [requestQueue, request](void* buffer, ULONG length, ULONG* received) {
            return HttpReceiveRequestEntityBody(requestQueue, request->RequestId, 0, buffer, length, received, nullptr);
        },
        fields);
}

}  // namespace Protocol
