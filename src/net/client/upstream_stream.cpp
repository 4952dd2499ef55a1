/*
 * Opens and drives one client connection to an upstream, plain TCP or TLS over TCP. Dial connects,
 * either straight to an IP literal or by resolving a name and trying each address. For TLS it then
 * sets the name or address to verify, SNI and the ALPN offer before the handshake, and wraps the
 * result in an UpstreamStream that keeps the shared TlsClientContext alive for the connection's
 * life. Reads first drain bytes pushed back with Unread, then go to the TLS stream or the bare
 * socket; writes take the same two paths. TlsClientContext::New builds the shared settings once,
 * loading the trust store as it does.
 */
#include "net/client/upstream_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/http/host_port.hpp"

namespace kestle::net::client {
namespace {

using tcp = asio::ip::tcp;
// Completion yields a tuple of error code and results instead of throwing, so each failure becomes
// a Result carrying its own message.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// ALPN protocol lists in wire form: length-prefixed names.
constexpr unsigned char kAlpnBoth[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool isEof(const boost::system::error_code& ec) {
  // A peer that closes without close_notify is treated as an ordinary end
  // here; message framing (Content-Length, chunks) tells a cut-short body.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The verification result names the cause, such as an untrusted or expired certificate, more
// precisely than the handshake's error code, so it wins whenever verification did not pass.
std::string handshakeError(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  return ec.message();
}

}  // namespace

// Each step stops at the first error and reports which step failed; the trust store is read here,
// so its cost is paid when the context is made.
Result<std::shared_ptr<TlsClientContext>> TlsClientContext::New() {
  std::shared_ptr<TlsClientContext> self(new TlsClientContext());
  boost::system::error_code ec;
  self->ctx_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3,
                         ec);
  if (ec) return Failf("tls client context: {}", ec.message());
  // SSL_CTX_set_default_verify_paths reads SSL_CERT_FILE / SSL_CERT_DIR when set.
  self->ctx_.set_default_verify_paths(ec);
  if (ec) return Failf("tls client context: trust store: {}", ec.message());
  // Without verify_peer the handshake would accept any certificate; the name and address checks
  // that Dial sets rely on this mode.
  self->ctx_.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Failf("tls client context: {}", ec.message());
  // Versions below TLS 1.2 are refused during the handshake.
  SSL_CTX_set_min_proto_version(self->ctx_.native_handle(), TLS1_2_VERSION);
  return self;
}

UpstreamStream::UpstreamStream(tcp::socket socket) : plain_(std::move(socket)) {}

// plain_ gets the TLS stream's executor only so that it can be built; it stays unopened, and
// socket() uses the TLS stream's own socket whenever tls_ is set.
UpstreamStream::UpstreamStream(std::shared_ptr<TlsClientContext> context,
                               std::unique_ptr<asio::ssl::stream<tcp::socket>> tls)
    : plain_(tls->get_executor()), context_(std::move(context)), tls_(std::move(tls)) {}

UpstreamStream::~UpstreamStream() { Close(); }

tcp::socket& UpstreamStream::socket() { return tls_ ? tls_->next_layer() : plain_; }

asio::any_io_executor UpstreamStream::get_executor() { return socket().get_executor(); }

bool UpstreamStream::IsOpen() const { return tls_ ? tls_->next_layer().is_open() : plain_.is_open(); }

std::string_view UpstreamStream::Alpn() const {
  if (!tls_) return {};
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // native_handle is not const in asio, hence the cast; before a handshake, or when the server
  // chose nothing, data is null and len is 0, which gives an empty view.
  SSL_get0_alpn_selected(const_cast<asio::ssl::stream<tcp::socket>&>(*tls_).native_handle(), &data, &len);
  return {reinterpret_cast<const char*>(data), len};
}

void UpstreamStream::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  // Bytes already served are dropped before prepending, so new bytes land ahead of those still
  // pending: with unread_ = "abcdef", unread_pos_ = 2 and bytes "XY", the store becomes "XYcdef"
  // at position 0.
  unread_.erase(0, unread_pos_);
  unread_pos_ = 0;
  unread_.insert(0, bytes);
}

asio::awaitable<Result<std::size_t>> UpstreamStream::ReadSome(std::span<char> buffer) {
  // Pushed-back bytes are served alone and never topped up from the connection in the same call:
  // 10 pending bytes and a 4-byte buffer return 4, 4 and 2 over three calls, and the third clears
  // the store.
  if (unread_pos_ < unread_.size()) {
    const std::size_t n = std::min(buffer.size(), unread_.size() - unread_pos_);
    std::memcpy(buffer.data(), unread_.data() + unread_pos_, n);
    unread_pos_ += n;
    if (unread_pos_ == unread_.size()) {
      unread_.clear();
      unread_pos_ = 0;
    }
    co_return n;
  }
  boost::system::error_code ec;
  std::size_t n = 0;
  if (tls_) {
    std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
  } else {
    std::tie(ec, n) = co_await plain_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
  }
  if (ec) {
    // End of stream, including a TLS peer that closed without close_notify, comes back as a read
    // of 0 bytes rather than as an error.
    if (isEof(ec)) co_return std::size_t{0};
    co_return Fail(ec.message());
  }
  co_return n;
}

asio::awaitable<Result<void>> UpstreamStream::WriteAll(std::span<const char> bytes) {
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(plain_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  }
  if (ec) co_return Fail(ec.message());
  co_return Result<void>{};
}

std::size_t UpstreamStream::TrySend(std::span<const char> bytes) {
  // Only an open plain socket is written directly; over TLS the bytes must pass through
  // encryption, so nothing goes here and the caller's WriteAll carries all of them.
  if (tls_ || bytes.empty() || !plain_.is_open()) return 0;
  // MSG_DONTWAIT keeps the thread from blocking, and MSG_NOSIGNAL turns a write to a closed peer
  // into an error return instead of SIGPIPE; -1 for a full buffer or for an error both count as 0
  // bytes sent.
  const ssize_t n = ::send(plain_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

asio::awaitable<Result<void>> UpstreamStream::WriteAll(std::span<const asio::const_buffer> buffers) {
  boost::system::error_code ec;
  if (tls_) {
    // The TLS stream encrypts one buffer per record: join small pieces so a
    // chunk header, its data and its line end travel in one record.
    std::string joined;
    joined.reserve(asio::buffer_size(buffers));
    for (const auto& b : buffers) joined.append(static_cast<const char*>(b.data()), b.size());
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(joined), kAsTuple);
  } else {
    // A plain socket takes the buffers as one gathered write, with no copy.
    std::tie(ec, std::ignore) = co_await asio::async_write(plain_, buffers, kAsTuple);
  }
  if (ec) co_return Fail(ec.message());
  co_return Result<void>{};
}

// Closes the TCP socket directly, for TLS too, with no close_notify exchange; errors are ignored
// so the destructor can call it.
void UpstreamStream::Close() {
  boost::system::error_code ec;
  auto& s = socket();
  if (s.is_open()) s.close(ec);
}

bool UpstreamStream::LooksReusable() {
  // Pushed-back bytes still waiting mean the last exchange left data behind, so the connection is
  // not offered for reuse.
  if (unread_pos_ < unread_.size()) return false;
  auto& s = socket();
  if (!s.is_open()) return false;
  char c;
  // A one-byte peek that neither blocks nor consumes: 0 means the peer closed, a positive count
  // means unsolicited bytes, and only a would-block error shows a quiet open connection; any other
  // error also rejects it.
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return false;  // closed by the peer (0) or bytes nobody asked for
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

asio::awaitable<Result<std::unique_ptr<UpstreamStream>>> Dial(std::string_view host, std::uint16_t port,
                                                              std::shared_ptr<TlsClientContext> tls, Alpn alpn) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = http::JoinHostPort(host, port);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // An IP literal skips the resolver; the same parse result later chooses between address
  // verification and SNI.
  const auto address = asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  if (is_ip) {
    auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(address, port), kAsTuple);
    if (connect_ec) co_return Failf("dial tcp {}: connect: {}", where, connect_ec.message());
  } else {
    tcp::resolver resolver(executor);
    const std::string name(host);
    const std::string service = std::to_string(port);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(name, service, kAsTuple);
    if (resolve_ec) co_return Failf("dial tcp {}: lookup {}: {}", where, host, resolve_ec.message());
    // asio::async_connect tries the resolved endpoints in order and fails only when every one of
    // them failed.
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
    if (connect_ec) co_return Failf("dial tcp {}: connect: {}", where, connect_ec.message());
  }
  // Nagle's algorithm is switched off so small writes, such as request heads and HTTP/2 frames, go
  // out at once.
  socket.set_option(tcp::no_delay(true), ec);

  // Without a TLS context the plain connection is the result.
  if (!tls) co_return std::make_unique<UpstreamStream>(std::move(socket));

  // The context is moved into the UpstreamStream afterwards, so the settings it provides outlive
  // the connection.
  auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), tls->native());
  SSL* ssl = stream->native_handle();
  const std::string server_name(host);
  if (is_ip) {
    // An IP literal: verified against the certificate's IP addresses, no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) != 1) {
      co_return Failf("tls handshake with {}: cannot verify address {}", where, server_name);
    }
  } else {
    // SNI is sent for DNS names only, and SSL_set1_host makes the handshake check the certificate
    // against that same name.
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    if (SSL_set1_host(ssl, server_name.c_str()) != 1) {
      co_return Failf("tls handshake with {}: bad host name", where);
    }
  }
  // This only shapes the offer; the protocol the server picks is read after the handshake through
  // Alpn().
  if (alpn == Alpn::kH2AndHttp11) {
    SSL_set_alpn_protos(ssl, kAlpnBoth, sizeof(kAlpnBoth));
  } else {
    SSL_set_alpn_protos(ssl, kAlpnHttp11, sizeof(kAlpnHttp11));
  }
  auto [handshake_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  if (handshake_ec) co_return Failf("tls handshake with {}: {}", where, handshakeError(ssl, handshake_ec));
  co_return std::make_unique<UpstreamStream>(std::move(tls), std::move(stream));
}

}  // namespace kestle::net::client
