#include "server/tcp_router.hpp"

#include <algorithm>
#include <mutex>

#include <openssl/ssl.h>

#include "log/console.hpp"
#include "net/client/upstream_stream.hpp"
#include "net/io/stream_adapter.hpp"
#include "net/server/limits.hpp"
#include "net/server/watchdog.hpp"
#include "net/ssl/context.hpp"
#include "net/ssl/tls_stream.hpp"
#include "server/client_hello.hpp"
#include "server/domain_name.hpp"
#include "server/peek.hpp"
#include "server/prefixed_conn.hpp"
#include "tls/certificate.hpp"

namespace kestle::server {
namespace {

using tcp = asio::ip::tcp;
using ClientStream = net::io::StreamAdapter<net::ssl::TlsStream>;

// Before its ClientHello a PostgreSQL client may send an SSLRequest, which is
// read whole too.
bool wantsClientHelloOrSSLRequest(std::string_view bytes) {
  return PostgresSSLRequestIncomplete(bytes) || ClientHelloIncomplete(bytes);
}

// PostgreSQL clients in direct TLS mode insist on this protocol; any other
// client gets no application protocol.
int selectPostgres(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void*) noexcept {
  static constexpr unsigned char kPostgres[] = "\x0apostgresql";
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  if (SSL_select_next_proto(&chosen, &chosen_len, kPostgres, sizeof(kPostgres) - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

// A server context that holds only this pair, with the library's defaults
// for versions and ciphers.
Result<std::shared_ptr<SSL_CTX>> newContext(const TCPCert& cert) {
  auto pair = tls::Certificate::FromPem(cert.Cert, cert.Key);
  if (!pair) return Fail(pair.error());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), net::ssl::SslCtxFree());
  if (!ctx) return Fail(net::ssl::TakeError("SSL_CTX_new failed"));
  // A piped connection that idles keeps no record buffers.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (auto applied = net::ssl::ApplyServerProtocols(ctx.get()); !applied) return Fail(applied.error());
  if (auto used = (*pair)->UseIn(ctx.get()); !used) return Fail(used.error());
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectPostgres, nullptr);
  return ctx;
}

}  // namespace

TCPRouter::TCPRouter(net::io::Contexts contexts, RouteGetter get_routes)
    : contexts_(std::move(contexts)), get_routes_(std::move(get_routes)) {}

void TCPRouter::UpdateCerts(std::vector<TCPCert> certs) {
  std::vector<std::shared_ptr<CertEntry>> previous;
  {
    std::shared_lock lock(mu_);
    previous = certs_;
  }
  // Pairs whose files are unchanged keep their parsed context.
  std::vector<std::shared_ptr<CertEntry>> next;
  next.reserve(certs.size());
  for (auto& cert : certs) {
    const auto same = std::find_if(previous.begin(), previous.end(), [&](const auto& e) { return e->cert == cert; });
    if (same != previous.end()) {
      next.push_back(*same);
    } else {
      next.push_back(std::make_shared<CertEntry>());
      next.back()->cert = std::move(cert);
    }
  }
  std::unique_lock lock(mu_);
  certs_ = std::move(next);
}

Result<void> TCPRouter::StartPort(StopSignal& stop, std::int64_t port) {
  if (port < 1 || port > 65535) return Failf("TCP router listen on :{}: listen tcp :{}: invalid port", port, port);
  const int p = static_cast<int>(port);
  // Opens are serialised: when the startup sequence and the configuration
  // loop ask for the same port at once, the later call finds it open instead
  // of failing on the port its twin has just taken.
  std::lock_guard opening(open_mu_);
  {
    std::unique_lock lock(mu_);
    if (ports_.contains(p)) return {};
  }
  auto acceptor =
      ListenTCP(contexts_.Home(), tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p)), fmt::format(":{}", p));
  if (!acceptor) return Fail(acceptor.error().Wrap(fmt::format("TCP router listen on :{}", p)));
  {
    std::unique_lock lock(mu_);
    ports_.emplace(p, *acceptor);
  }
  log::Infof("TCP router listening on :{}", p);
  ServeConnections(contexts_, stop, std::move(*acceptor),
                   [this, p](tcp::socket socket) { return handleConnection(std::move(socket), p); });
  return {};
}

std::shared_ptr<TCPRouter::CertEntry> TCPRouter::findCert(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& entry : certs_) {
    if (DomainCovers(entry->cert.Domain, name)) return entry;
  }
  return nullptr;
}

asio::awaitable<void> TCPRouter::handleConnection(tcp::socket socket, int port) {
  // The ClientHello and the handshake are due within the handshake's time
  // from the accept.
  const auto deadline = std::chrono::steady_clock::now() + net::server::Limits::Default().handshake;
  Peek peek;
  const bool peeked = co_await peek.ReadFrom(socket, wantsClientHelloOrSSLRequest, deadline);
  if (!peeked) co_return;
  if (peek.Bytes().starts_with(kPostgresSSLRequest)) {
    // "S": go ahead with TLS. The request is consumed here; the target later
    // sees the client's startup message as from a client that asked for no TLS.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer("S", 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    peek.Consume(kPostgresSSLRequest.size());
    const bool rest = co_await peek.ReadFrom(socket, WantsClientHello, deadline);
    if (!rest) co_return;
  }

  const std::string name = ParseSNI(peek.Bytes());
  if (name.empty()) {
    log::Warnf("TCP[:{}] No SNI in ClientHello", port);
    co_return;
  }
  const std::vector<model::TcpRoute> routes = get_routes_();
  const auto route = std::find_if(routes.begin(), routes.end(),
                                  [&](const model::TcpRoute& r) { return r.ListenPort == port && r.Hostname == name; });
  if (route == routes.end()) {
    log::Warnf("TCP[:{}] No route for {}", port, name);
    co_return;
  }
  const auto cert = findCert(name);
  if (!cert) {
    log::Warnf("TCP[:{}] No cert for {}", port, name);
    co_return;
  }
  // Parsed by the first connection that needs the pair; a pair replaced on
  // disk is a new entry from the next configuration on.
  std::call_once(cert->parsed, [&] { cert->context = newContext(cert->cert); });
  const Result<std::shared_ptr<SSL_CTX>>& ctx = cert->context;
  if (!ctx) {
    log::Errorf("TCP[:{}] Failed to load cert for {}: {}", port, name, ctx.error());
    co_return;
  }

  // The TLS connection reads the peeked bytes before the socket's own; the
  // peek lives in this frame for as long as the connection.
  ClientStream client(std::move(socket), ctx->get());
  Result<void> handshake = PrefixReads(client.get().native(), peek.Bytes());
  if (handshake) {
    net::server::Watchdog watchdog(client.get().socket().get_executor());
    watchdog.Arm(deadline - std::chrono::steady_clock::now(), [&client] { client.get().Close(); });
    handshake = co_await client.get().Handshake();
  }
  if (!handshake) {
    log::Warnf("TCP[:{}] TLS handshake failed for {}: {}", port, name, handshake.error());
    client.Close();
    co_return;
  }

  const model::TcpRoute& r = *route;
  // A port the socket layer cannot carry is refused, never cut down to 16 bits.
  Result<std::unique_ptr<net::client::UpstreamStream>> target =
      Failf("dial tcp: address {}: invalid port", r.TargetPort);
  if (r.TargetPort >= 1 && r.TargetPort <= 65535) {
    target = co_await net::client::Dial(r.TargetHost, static_cast<std::uint16_t>(r.TargetPort), nullptr);
  }
  if (!target) {
    log::Errorf("TCP[:{}] Failed to connect to {}:{}: {}", port, r.TargetHost, r.TargetPort, target.error());
    client.Close();
    co_return;
  }
  log::Infof("TCP[:{}] {} -> {}:{}", port, name, r.TargetHost, r.TargetPort);
  co_await net::io::Join(client, **target);
}

}  // namespace kestle::server
