/*
 * Routes each incoming TLS connection by its server name without decrypting it. `handleConnection`
 * peeks the ClientHello before the handshake deadline and reads the SNI name from it. It then
 * pipes the socket, along with the peeked bytes, either to a passthrough endpoint or to
 * `LocalTarget`. `buildSNITargets` turns the passthrough domains into match and resolve rules.
 * `resolvePassthroughTarget` turns a rule's target text into an endpoint afresh for each
 * connection. `Start` opens the listener and hands each accepted socket to `ServeConnections`.
 */
#include "server/sni_router.hpp"

#include <charconv>

#include "log/console.hpp"
#include "net/http/host_port.hpp"
#include "net/server/limits.hpp"
#include "net/server/server.hpp"
#include "server/client_hello.hpp"
#include "server/domain_name.hpp"
#include "server/peek.hpp"
#include "server/pipe.hpp"
#include "server/tcp_listener.hpp"

namespace kestle::server {
namespace {

using tcp = asio::ip::tcp;

// The whole text must be decimal digits within 1 to 65535: "8443" gives 8443, while "80x", "",
// "0", "-1" and "70000" give nothing.
std::optional<int> portNumber(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::vector<SNIForwardTarget> buildSNITargets(const std::vector<model::PassthroughDomain>& domains,
                                              TraefikTargetGetter traefik) {
  std::vector<SNIForwardTarget> targets;
  targets.reserve(domains.size());
  for (const auto& d : domains) {
    targets.push_back({
        .Match = [domain = d.Domain](std::string_view name) { return DomainCovers(domain, name); },
        .Resolve = [target = d.Target, traefik]() { return resolvePassthroughTarget(target, traefik); },
        .Label = "*." + d.Domain + " -> " + d.Target,
    });
  }
  return targets;
}

asio::awaitable<std::optional<tcp::endpoint>> resolvePassthroughTarget(std::string target,
                                                                       const TraefikTargetGetter& traefik) {
  boost::system::error_code ec;
  // While Traefik is unknown, the getter gives "" and 0; `make_address("")` then fails and the
  // connection falls back to local.
  if (target.empty() || target == "traefik") {
    if (!traefik) co_return std::nullopt;
    const auto [ip, port] = traefik();
    const auto address = asio::ip::make_address(ip, ec);
    if (ec || port < 1 || port > 65535) co_return std::nullopt;
    co_return tcp::endpoint(address, static_cast<unsigned short>(port));
  }
  const auto split = net::http::SplitHostPort(target);
  if (!split || split->host.empty()) co_return std::nullopt;
  const std::string_view host = split->host;
  const auto port = portNumber(split->port);
  if (!port) co_return std::nullopt;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(address, static_cast<unsigned short>(*port));
  // A host name is looked up for every connection, off the connection's
  // strand (the resolver has a thread of its own).
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The port text is passed as the service, so it resolves numerically to the already validated
  // port.
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(std::string(host), std::string(split->port), asio::as_tuple(asio::use_awaitable));
  if (resolve_ec || results.empty()) co_return std::nullopt;
  // An IPv4 address when the name has one, else the first address.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return results.begin()->endpoint();
}

Result<void> SNIRouter::Start(net::io::Contexts contexts, StopSignal& stop) const {
  // Binds IPv4 only, on every interface.
  auto acceptor = ListenTCP(contexts.Home(), tcp::endpoint(tcp::v4(), static_cast<unsigned short>(Port)),
                            fmt::format("0.0.0.0:{}", Port));
  if (!acceptor) return Fail(acceptor.error().Wrap("SNI router listen"));
  log::Infof("SNI router listening on :{}", Port);
  for (const auto& target : ForwardTargets) log::Infof("  {} (passthrough, dynamic IP)", target.Label);
  log::Infof("  *.{} -> {} (local TLS)", BaseDomain,
             net::server::JoinHostPort(LocalTarget.address().to_string(), LocalTarget.port()));
  ServeConnections(
      std::move(contexts), stop, std::move(*acceptor),
      [this](tcp::socket socket) { return handleConnection(std::move(socket)); },
      [](const Error& e) { log::Errorf("SNI accept error: {}", e); });
  return {};
}

asio::awaitable<void> SNIRouter::handleConnection(tcp::socket socket) const {
  Peek peek;
  // The time for the peek is counted from when the coroutine starts, not from the first byte.
  const auto deadline = std::chrono::steady_clock::now() + net::server::Limits::Default().handshake;
  const bool peeked = co_await peek.ReadFrom(socket, WantsClientHello, deadline);
  if (!peeked) co_return;
  const std::string name = ParseSNI(peek.Bytes());
  // No name goes local; a name with a local HTTP route goes local; the first
  // rule that takes the name forwards when its target resolves, and no later
  // rule is tried when it does not.
  if (!name.empty() && !(HasLocalRoute && HasLocalRoute(name))) {
    for (const auto& target : ForwardTargets) {
      if (!target.Match(name)) continue;
      if (auto endpoint = co_await target.Resolve()) {
        co_await PipeToTarget(std::move(socket), peek.Bytes(), *endpoint);
        co_return;
      }
      break;
    }
  }
  co_await PipeToTarget(std::move(socket), peek.Bytes(), LocalTarget);
}

}  // namespace kestle::server
