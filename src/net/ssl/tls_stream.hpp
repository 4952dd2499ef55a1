#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <openssl/ssl.h>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace kestle::net::ssl {

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

/// The server side of a TLS connection over a TCP socket. OpenSSL reads and
/// writes the socket directly (non-blocking, no intermediate buffers of our
/// own); the stream waits for readiness through Asio when OpenSSL asks for
/// it, so an idle connection holds no record buffers. One read and one write
/// may be outstanding at a time, both from the connection's strand. Pending
/// waits end on cancellation without losing bytes.
class TlsStream {
 public:
  /// Takes over a connected socket; `ctx` gives the settings and callbacks.
  TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  /// Runs the server handshake.
  asio::awaitable<Result<void>> Handshake();

  /// Reads at least one byte; 0 is the end of the stream (close_notify or a
  /// TCP end). Errors are values; operation_aborted when cancelled or closed.
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer);

  /// Writes all bytes (as few records and system calls as OpenSSL allows).
  asio::awaitable<Result<void>> WriteAll(std::span<const char> bytes);

  /// Waits until a read would find bytes (or the end), without reading.
  asio::awaitable<Result<void>> WaitReadable();

  /// For a readiness wait the caller runs on the socket itself: true when a
  /// read needs no wait (OpenSSL holds bytes already, or the stream broke).
  bool ReadableNow() const;

  /// One read that never waits: bytes, 0 at the end of the stream, an error,
  /// or none when it would have to wait.
  std::optional<Result<std::size_t>> TryRead(std::span<char> buffer);

  /// Sends close_notify when the connection is healthy and shuts the sending
  /// side down; reading stays possible.
  void ShutdownSend();

  /// Sends close_notify when the connection is healthy and closes the
  /// socket: the end of a connection with nothing left to read.
  void CloseCleanly();

  /// Closes the socket at once; later and pending operations fail.
  void Close();

  /// The protocol chosen by ALPN ("h2", "http/1.1" or empty).
  std::string_view Alpn() const;

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native() const { return ssl_.get(); }

 private:
  // What the caller must wait for before retrying an OpenSSL call.
  enum class Want { kNothing, kRead, kWrite, kEnd, kFailed };
  Want classify(int result, const char* op);
  // One SSL_read: bytes, 0 at the end, an error, or none with what to wait for.
  std::optional<Result<std::size_t>> readOnce(std::span<char> buffer, Want& want);
  asio::awaitable<Result<void>> wait(Want want);
  void sendCloseNotify();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  Error last_error_;
  bool broken_ = false;
};

}  // namespace kestle::net::ssl
