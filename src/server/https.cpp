/*
 * Opens the TLS listener in steps: it builds a server TLS context, lets the certificate manager
 * choose a certificate per handshake, parses the joined address, listens, ties closing to the stop
 * signal and starts the accept loop. Each failing step returns at once with its error wrapped in
 * "HTTPS listen".
 */
#include "server/https.hpp"

#include "log/console.hpp"
#include "net/server/server.hpp"
#include "net/ssl/context.hpp"

namespace kestle::server {

Result<void> StartHTTPS(net::io::Contexts contexts, StopSignal& stop, int port, const std::string& address,
                        const tls::Manager& certs, net::http::Handler& handler) {
  auto ctx = net::ssl::NewServerContext();
  if (!ctx) return Fail(ctx.error().Wrap("HTTPS listen"));
  // Certificate selection is installed before the context is moved into the server.
  tls::InstallCertificateSelection(ctx->get(), certs);
  const std::string joined = net::server::JoinHostPort(address, port);
  auto endpoint = net::server::ParseListenAddress(joined);
  if (!endpoint) return Fail(endpoint.error().Wrap("HTTPS listen"));
  auto server = net::server::Server::Listen(std::move(contexts), *endpoint, handler, std::move(*ctx));
  if (!server) return Fail(server.error().Wrap("HTTPS listen"));
  // The stop action closes the server; its accept loop holds it until then.
  stop.OnStop([server = *server] { server->Close(); });
  log::Infof("HTTPS server on {}", joined);
  (*server)->Serve([](const Error& e) { log::Errorf("HTTPS server error: {}", e); },
                   [](std::string_view notice) { log::Warnf("HTTPS server: {}", notice); });
  return {};
}

}  // namespace kestle::server
