#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/io/stream.hpp"

/// The client side of the HTTP engine: connections to upstreams, the
/// transports that send requests over them, and the reverse-proxy facility.
namespace kestle::net::client {

/// The TLS settings used towards https upstreams: the system's trusted roots
/// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured),
/// peer verification with the target's host name, SNI for DNS names.
/// Immutable after construction; shared by every connection it creates.
class TlsClientContext {
 public:
  /// Loads the default trust store. Fails only when OpenSSL cannot make a context.
  static Result<std::shared_ptr<TlsClientContext>> New();

  asio::ssl::context& native() { return ctx_; }

 private:
  TlsClientContext() : ctx_(asio::ssl::context::tls_client) {}
  asio::ssl::context ctx_;
};

/// Which protocols a TLS dial offers in ALPN.
enum class Alpn {
  kH2AndHttp11,  ///< "h2" then "http/1.1": the upstream picks
  kHttp11Only,   ///< "http/1.1" only (protocol upgrades must stay on HTTP/1.1)
};

/// One connection to an upstream: plain TCP or TLS over TCP. Bytes pushed
/// back with `Unread` are served first by `ReadSome`, so a connection handed
/// over after a protocol switch loses nothing that was read ahead.
///
/// Like every `io::Stream`, at most one read and one write may be pending,
/// and for TLS both must be started from one strand.
class UpstreamStream final : public io::Stream {
 public:
  using tcp = asio::ip::tcp;

  explicit UpstreamStream(tcp::socket socket);
  UpstreamStream(std::shared_ptr<TlsClientContext> context, std::unique_ptr<asio::ssl::stream<tcp::socket>> tls);
  ~UpstreamStream() override;

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override;
  asio::awaitable<Result<void>> WriteAll(std::span<const char> bytes) override;
  /// Sends what a plain connection's socket takes at once, without waiting,
  /// and returns how many bytes went: 0 over TLS, when the socket is full or
  /// on a failure (the `WriteAll` that sends the rest reports it). Saves a
  /// suspended write for a request head that fits the socket's buffer.
  std::size_t TrySend(std::span<const char> bytes);
  /// Writes every byte of several buffers (one gathered write where possible).
  asio::awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers);
  void Close() override;

  /// Puts bytes in front of whatever the connection delivers next.
  void Unread(std::string_view bytes);

  bool IsOpen() const;
  /// The protocol chosen in ALPN ("h2", "http/1.1"), or empty.
  std::string_view Alpn() const;

  /// For an idle connection about to be reused: true when the peer has
  /// neither closed it nor sent anything unasked (checked without blocking).
  bool LooksReusable();

  /// The executor of the underlying socket.
  asio::any_io_executor get_executor();

 private:
  tcp::socket& socket();

  tcp::socket plain_;
  std::shared_ptr<TlsClientContext> context_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  std::string unread_;
  std::size_t unread_pos_ = 0;
};

/// Connects to `host` (a name or an IP literal without brackets) and `port`:
/// resolves the name, tries each address in turn, and with `tls` performs the
/// TLS handshake (certificate verified for `host`, SNI for names, ALPN as
/// asked). No timeout of its own: cancellation of the calling coroutine ends
/// it. Errors read "dial tcp <host:port>: <reason>" or
/// "tls handshake with <host:port>: <reason>".
asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> Dial(std::string_view host, std::uint16_t port,
                                                              std::shared_ptr<TlsClientContext> tls,
                                                              Alpn alpn = Alpn::kH2AndHttp11);

}  // namespace kestle::net::client
