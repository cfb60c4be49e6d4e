// Handshakes told in words, for a console that explains each authentication
// step: what a security token of the "NTLM" or "Negotiate" package says, and
// why the last AcceptSecurityContext ended as it did. Reading a token never
// changes what a context makes of it.
//
// Both fill a caller's buffer with UTF-8 lines, each ending in "\n", NUL
// terminated. *pcchText is the buffer's size in bytes; on success it is set to
// the bytes written, the terminator excluded. When pszText is null or too
// small: FALSE with ERROR_INSUFFICIENT_BUFFER, and *pcchText the size needed,
// the terminator included. Text the client chose (names, principals) has its
// control characters, bidirectional overrides and lone UTF-16 surrogates shown
// as \xNN or \uNNNN, so a line can neither be forged, cut short nor turned
// around. No password, hash, key, response, MIC or signature value ever
// appears; only whether one is there.
#pragma once

#include "platform/WinTypes.h"

extern "C" {

// Any bytes. An NTLM message gives its type, flags by their MS-NLMP names
// (NTLMSSP_NEGOTIATE_UNICODE, ...), names decoded as UTF-16 or OEM, target
// info and AV pairs, the response kind (NTLMv2, NTLMv1, LM) and client
// timestamp. A SPNEGO token gives each offered mechanism by name and OID,
// negState, the chosen mechanism, whether a mechListMIC is there, and the
// inner token explained below it. A Kerberos token (AP-REQ, AP-REP,
// KRB-ERROR) gives the realm, service principal, the ticket's and
// authenticator's encryption types by MIT name and whether mutual
// authentication was asked. Bytes that are none of these say so in one line.
BOOL ExplainSecurityTokenA(const BYTE* pbToken, ULONG cbToken, LPSTR pszText, PULONG pcchText);

// The outcome of the calling thread's last AcceptSecurityContext: for a step
// that goes on, what comes next; for a completed one, who was let in (NTLM:
// DOMAIN\user, Kerberos: the client principal) and whether the MICs were
// checked; for a refusal, the reason (unknown user, wrong password, NTLMv1
// refused, MIC mismatch, replay, GSSAPI's major and minor messages). Empty
// (TRUE with *pcchText 0) before the first call on the thread, and when the
// call was refused before any package saw the token (such as an invalid handle).
BOOL QueryAcceptOutcomeA(LPSTR pszText, PULONG pcchText);

}  // extern "C"
