#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "common/error.hpp"

/// SSL contexts for kestle's TLS servers.
namespace kestle::net::ssl {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
/// An owned OpenSSL context.
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

/// A TLS server context with the protocols and cipher suites of
/// `ApplyServerProtocols`, no client certificates, ALPN choosing "h2" then
/// "http/1.1" (when `offer_h2` is false only "http/1.1"), a session cache for
/// resumption, and buffers released while a connection is idle. The
/// certificate is installed by the caller (per handshake, through a
/// certificate callback, or fixed).
Result<SslCtxPtr> NewServerContext(bool offer_h2 = true);

/// Limits a server context to TLS 1.2 with forward-secret AEAD cipher suites
/// and TLS 1.3, in the server's order of preference (what careful servers
/// offer today: no CBC suites, nothing older than TLS 1.2), resuming
/// sessions by tickets only.
Result<void> ApplyServerProtocols(SSL_CTX* ctx);

/// Installs the server's ALPN choice on `ctx`: "h2" when the client offers it
/// and `offer_h2` is set, else "http/1.1" when offered, else no protocol (the
/// connection then speaks HTTP/1.1). Install it on every context a handshake
/// may switch to.
void InstallServerAlpn(SSL_CTX* ctx, bool offer_h2 = true);

/// Makes every connection of `ctx` present the PEM chain and key in the two
/// files (a fixed certificate, as tests and tools use).
Result<void> UseCertificateFiles(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file);

/// Puts OpenSSL's allocations on a heap of their own (`side_heap` in
/// common/memory.hpp) when kestle runs on jemalloc. Only possible before
/// OpenSSL has allocated anything: the program calls it from a start-up
/// constructor. False when OpenSSL stays on the shared heap.
bool UseSideHeap();

/// The text of the oldest OpenSSL error queued on this thread (or `fallback`);
/// clears the queue.
std::string TakeError(std::string_view fallback);

}  // namespace kestle::net::ssl
