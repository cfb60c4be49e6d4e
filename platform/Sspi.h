// The Security Support Provider Interface, server side: inbound credentials,
// security contexts built from the client's tokens, impersonation, and the
// name of the identity a thread runs under.
//
// Two packages are known: "NTLM" (users from the file named by NTLM_USER_FILE,
// lines "DOMAIN:user:password") and "Negotiate" (SPNEGO, or a bare Kerberos or
// NTLM token: Kerberos through GSSAPI with keys from the keytab named by
// KRB5_KTNAME, NTLM with the users of the same NTLM_USER_FILE, when it is
// usable). Package names are matched without regard to ASCII case. Handles are two words; a handle whose words are both
// zero is empty, and every operation refuses an empty or unknown handle with
// SEC_E_INVALID_HANDLE.
#pragma once

#include "platform/WinTypes.h"

using SECURITY_STATUS = LONG;

// Security statuses, with their documented values.
constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_NO_IMPERSONATION = static_cast<SECURITY_STATUS>(0x8009030B);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<SECURITY_STATUS>(0x8009030C);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<SECURITY_STATUS>(0x8009030F);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090317);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<SECURITY_STATUS>(0x80090322);
constexpr SECURITY_STATUS SEC_E_TIME_SKEW = static_cast<SECURITY_STATUS>(0x80090324);
constexpr SECURITY_STATUS SEC_E_BAD_BINDINGS = static_cast<SECURITY_STATUS>(0x80090346);

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using PSecHandle = SecHandle*;
using CredHandle = SecHandle;
using PCredHandle = CredHandle*;
using CtxtHandle = SecHandle;
using PCtxtHandle = CtxtHandle*;

// Expiry times are 100-ns intervals since 1601-01-01 (UTC).
using TimeStamp = LARGE_INTEGER;
using PTimeStamp = TimeStamp*;

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECBUFFER_CHANNEL_BINDINGS = 14;

// A SECBUFFER_CHANNEL_BINDINGS buffer holds this header and, at the offsets it
// names (from the header's start), the addresses and the application data.
struct SEC_CHANNEL_BINDINGS {
    ULONG dwInitiatorAddrType;
    ULONG cbInitiatorLength;
    ULONG dwInitiatorOffset;
    ULONG dwAcceptorAddrType;
    ULONG cbAcceptorLength;
    ULONG dwAcceptorOffset;
    ULONG cbApplicationDataLength;
    ULONG dwApplicationDataOffset;
};

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
using PSecBuffer = SecBuffer*;

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
};
using PSecBufferDesc = SecBufferDesc*;

struct SecPkgInfoW {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    WCHAR* Name;
    WCHAR* Comment;
};
using PSecPkgInfoW = SecPkgInfoW*;

// Package capability bits reported in fCapabilities.
constexpr ULONG SECPKG_FLAG_INTEGRITY = 0x00000001;
constexpr ULONG SECPKG_FLAG_PRIVACY = 0x00000002;
constexpr ULONG SECPKG_FLAG_TOKEN_ONLY = 0x00000004;
constexpr ULONG SECPKG_FLAG_CONNECTION = 0x00000010;
constexpr ULONG SECPKG_FLAG_MULTI_REQUIRED = 0x00000020;
constexpr ULONG SECPKG_FLAG_IMPERSONATION = 0x00000100;
constexpr ULONG SECPKG_FLAG_ACCEPT_WIN32_NAME = 0x00000200;
constexpr ULONG SECPKG_FLAG_NEGOTIABLE = 0x00000800;
constexpr ULONG SECPKG_FLAG_GSS_COMPATIBLE = 0x00001000;
constexpr ULONG SECPKG_FLAG_LOGON = 0x00002000;
constexpr ULONG SECPKG_FLAG_MUTUAL_AUTH = 0x00010000;

constexpr ULONG SECPKG_CRED_INBOUND = 0x00000001;
constexpr ULONG SECPKG_CRED_OUTBOUND = 0x00000002;
constexpr ULONG SECPKG_CRED_BOTH = 0x00000003;

constexpr ULONG SECURITY_NATIVE_DREP = 0x00000010;
constexpr ULONG SECURITY_NETWORK_DREP = 0x00000000;

// AcceptSecurityContext requirements (fContextReq).
constexpr ULONG ASC_REQ_DELEGATE = 0x00000001;
constexpr ULONG ASC_REQ_MUTUAL_AUTH = 0x00000002;
constexpr ULONG ASC_REQ_REPLAY_DETECT = 0x00000004;
constexpr ULONG ASC_REQ_SEQUENCE_DETECT = 0x00000008;
constexpr ULONG ASC_REQ_CONFIDENTIALITY = 0x00000010;
constexpr ULONG ASC_REQ_USE_SESSION_KEY = 0x00000020;
constexpr ULONG ASC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr ULONG ASC_REQ_USE_DCE_STYLE = 0x00000200;
constexpr ULONG ASC_REQ_DATAGRAM = 0x00000400;
constexpr ULONG ASC_REQ_CONNECTION = 0x00000800;
constexpr ULONG ASC_REQ_CALL_LEVEL = 0x00001000;
constexpr ULONG ASC_REQ_EXTENDED_ERROR = 0x00008000;
constexpr ULONG ASC_REQ_STREAM = 0x00010000;
constexpr ULONG ASC_REQ_INTEGRITY = 0x00020000;
constexpr ULONG ASC_REQ_LICENSING = 0x00040000;
constexpr ULONG ASC_REQ_IDENTIFY = 0x00080000;
constexpr ULONG ASC_REQ_ALLOW_NULL_SESSION = 0x00100000;
// With a SECBUFFER_CHANNEL_BINDINGS buffer of a TLS connection: a client that
// sends no channel binding is refused (extended protection required).
constexpr ULONG ASC_REQ_PROXY_BINDINGS = 0x04000000;

// AcceptSecurityContext attributes (*pfContextAttr).
constexpr ULONG ASC_RET_DELEGATE = 0x00000001;
constexpr ULONG ASC_RET_MUTUAL_AUTH = 0x00000002;
constexpr ULONG ASC_RET_REPLAY_DETECT = 0x00000004;
constexpr ULONG ASC_RET_SEQUENCE_DETECT = 0x00000008;
constexpr ULONG ASC_RET_CONFIDENTIALITY = 0x00000010;
constexpr ULONG ASC_RET_USE_SESSION_KEY = 0x00000020;
constexpr ULONG ASC_RET_ALLOCATED_MEMORY = 0x00000100;
constexpr ULONG ASC_RET_CONNECTION = 0x00000800;
constexpr ULONG ASC_RET_INTEGRITY = 0x00020000;

using SEC_GET_KEY_FN = void (*)(void* arg, void* principal, ULONG keyVersion, void** key, SECURITY_STATUS* status);

extern "C" {

// Inbound credentials only (SECPKG_CRED_INBOUND); principal, logon id,
// authentication data and key function must be null. Unknown package:
// SEC_E_SECPKG_NOT_FOUND. Other uses: SEC_E_UNSUPPORTED_FUNCTION.
// "NTLM" reads its user file here, once: NTLM_USER_FILE unset, unreadable or
// naming no user gives SEC_E_NO_CREDENTIALS and no handle. "Negotiate" succeeds
// whenever GSSAPI offers SPNEGO; the keytab is read at each handshake, and when
// it holds no usable Kerberos key one line saying so goes to standard error (once
// per process; no key material in it), unless no keytab was named
// (KRB5_KTNAME) and the default one is missing or empty: Kerberos is simply
// not set up then. The expiry, when asked for, is "never".
SECURITY_STATUS AcquireCredentialsHandleW(LPCWSTR pszPrincipal, LPCWSTR pszPackage, ULONG fCredentialUse,
                                          PVOID pvLogonId, PVOID pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                          PVOID pvGetKeyArgument, PCredHandle phCredential, PTimeStamp ptsExpiry);

// Releases the credentials; contexts made with them stay usable until deleted.
SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential);

// One record allocated by the package, freed with FreeContextBuffer. cbMaxToken
// is 48000 for both packages: every output token fits a buffer that large.
SECURITY_STATUS QuerySecurityPackageInfoW(LPCWSTR pszPackageName, PSecPkgInfoW* ppPackageInfo);

// Frees what a package allocated (package records, ASC_REQ_ALLOCATE_MEMORY
// tokens). Null is accepted.
SECURITY_STATUS FreeContextBuffer(PVOID pvContextBuffer);

// One step of the server side of a handshake. phContext null starts a new
// context, which is returned in phNewContext only when the status is SEC_E_OK
// or SEC_I_CONTINUE_NEEDED; with phContext set, phNewContext receives the same
// handle. The input is the first SECBUFFER_TOKEN buffer of pInput; the reply
// goes to the first SECBUFFER_TOKEN buffer of pOutput, whose cbBuffer is
// lowered to the token's length (0 when there is none); too small a buffer gives
// SEC_E_BUFFER_TOO_SMALL. Statuses: SEC_I_CONTINUE_NEEDED (send the reply,
// expect another token), SEC_E_OK (client authenticated; a reply may still be
// present), SEC_E_INVALID_TOKEN (malformed or out of turn), SEC_E_LOGON_DENIED
// (wrong password, unknown user, refused protocol such as NTLMv1/LM, altered
// message), others for failures of the package. These packages never ask for
// CompleteAuthToken. Calls on one context are serialised; a context that has
// completed or failed takes no further tokens, except that an NTLM NEGOTIATE
// message starts its handshake afresh with a new challenge. Why a call ended
// as it did is told by QueryAcceptOutcomeA (platform/SspiExplain.h).
// A SECBUFFER_CHANNEL_BINDINGS buffer in pInput (only its application data is
// used, addresses are ignored) binds the handshake to its TLS connection: an
// NTLM AUTHENTICATE or a Kerberos authenticator whose binding is of other
// bindings gets SEC_E_BAD_BINDINGS; one without a binding (none, or zeros) is
// admitted, unless fContextReq has ASC_REQ_PROXY_BINDINGS, which gets it
// SEC_E_BAD_BINDINGS too. A buffer whose application data is empty says the
// connection has no TLS: any binding that is not zeros gets SEC_E_BAD_BINDINGS
// (it was made for a TLS connection), and ASC_REQ_PROXY_BINDINGS asks nothing.
// Without the buffer a client's binding is not looked at.
SECURITY_STATUS AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext, PSecBufferDesc pInput,
                                      ULONG fContextReq, ULONG TargetDataRep, PCtxtHandle phNewContext,
                                      PSecBufferDesc pOutput, PULONG pfContextAttr, PTimeStamp ptsExpiry);

// Nothing is left to complete in these packages: SEC_E_OK for a live context.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc pToken);

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext);

// The calling thread alone takes on the client's identity of a completed
// context (SEC_E_NO_IMPERSONATION before completion) until
// RevertSecurityContext: meanwhile GetUserNameW answers the client's user name
// without domain or realm. The server's own process rights do not change.
SECURITY_STATUS ImpersonateSecurityContext(PCtxtHandle phContext);
// Ends the calling thread's impersonation, even when the handle is stale (which
// still gives SEC_E_INVALID_HANDLE).
SECURITY_STATUS RevertSecurityContext(PCtxtHandle phContext);

// The user name of the calling thread (the impersonated client, or else the
// process's user). *pcbBuffer is in characters, the terminator included: on
// success it is set to the characters written; when lpBuffer is null or too
// small, FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);

}  // extern "C"
