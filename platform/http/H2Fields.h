// The HTTP/2 form of what the layer sends: a response head, written as for
// HTTP/1.1 (the same checks, Date, Server and Content-Length), becomes the
// :status and lower-case fields of a HEADERS frame, without the fields that
// only mean something to one HTTP/1.1 connection. And the one response that
// HTTP/2 cannot carry: a login that authenticates the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Http {

struct CH2Field {
    std::string m_Name;
    std::string m_Value;
};

// The fields of an HTTP/1.1 response head ("HTTP/1.1 200 OK\r\n...\r\n\r\n"):
// :status first, then each header in order with its name in lower case;
// Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding and Upgrade
// are dropped. False when the head is not of that shape.
bool MapResponseHead(std::string_view head, std::vector<CH2Field>& fields);

// Whether a response must not be sent on an HTTP/2 stream because it goes on
// a login that authenticates the connection rather than the request: a 401
// whose WWW-Authenticate offers NTLM, or Negotiate with a token (a handshake
// under way). A bare "Negotiate" is served: the client's answer may be a
// Kerberos ticket, which needs no second leg.
bool NeedsHttp11(std::uint16_t status, std::string_view wwwAuthenticate);

}  // namespace Platform::Http
