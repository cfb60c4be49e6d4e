// Kerberos messages of a GSSAPI handshake (RFC 4120, RFC 4121) told in words:
// the AP-REQ's realm, service principal, encryption types and options, the
// AP-REP's and KRB-ERROR's headline. Everything encrypted stays unread.
#pragma once

#include <span>

#include "platform/sspi/ExplainText.h"

namespace Platform::Kerberos {

// A Kerberos GSSAPI token (with its RFC 2743 header and token id) or a bare
// AP-REQ, AP-REP or KRB-ERROR. False when the bytes are none of them; lines are
// added only when true.
bool ExplainToken(std::span<const std::uint8_t> token, Explain::CLines& lines);

// MIT's name of an encryption type ("aes256-cts-hmac-sha1-96"), or "enctype N".
std::string EnctypeName(long enctype);

}  // namespace Platform::Kerberos
