// The socket under an https connection's OpenSSL session. It reads and
// writes the socket as OpenSSL's own socket BIO does, and while the handshake
// runs it follows the client's handshake messages as their bytes arrive: a
// message announced longer than the bound is refused before OpenSSL makes
// room for it (OpenSSL itself takes a ClientHello of up to 128 KiB, and holds
// what has come of it until the handshake ends).
#pragma once

#include <cstddef>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace Platform::Http {

// The longest handshake message a client may send: far above any real
// ClientHello (a few hundred bytes to 2 KiB, post-quantum key shares
// included), and no other client message comes near it, as no client
// certificate is asked for.
constexpr std::size_t kMaxClientHandshakeMessage = 16384;

// A BIO on `fd` (which it does not close) that guards the handshake of
// `ssl`, which then owns it; null when OpenSSL has no memory.
BIO* NewTlsSocketBio(int fd, SSL* ssl);
// The handshake is over: from now on the BIO only moves bytes.
void EndHandshakeGuard(BIO* bio);
// Whether the guard refused a message (the handshake then fails).
bool HandshakeGuardRefused(BIO* bio);

// Between these two the records OpenSSL writes are gathered in the calling
// thread's memory instead of sent one send each; the end sends them at once
// and keeps what the socket did not take, which every later write sends
// first. One batch at a time per thread, begun and ended by one call.
// EndTlsBatch and FlushTlsLeft: 1 when all is sent, 0 when some is left
// (the socket is full), -1 when the socket failed (errno).
void BeginTlsBatch(BIO* bio);
int EndTlsBatch(BIO* bio);
int FlushTlsLeft(BIO* bio);
bool TlsLeftPending(BIO* bio);

}  // namespace Platform::Http
