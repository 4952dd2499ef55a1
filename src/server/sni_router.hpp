#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "model/model.hpp"
#include "net/io/contexts.hpp"

namespace kestle::server {

/// The Traefik container's address and port, or "" and 0 while none is known
/// (the Docker provider's `GetTraefikTarget`).
using TraefikTargetGetter = std::function<std::pair<std::string, int>()>;

/// One passthrough rule of the SNI router.
struct SNIForwardTarget {
  /// True for the server names the rule takes.
  std::function<bool(std::string_view)> Match;
  /// Where such a connection goes now, or nothing; asked afresh for every
  /// connection, on the connection's executor.
  std::function<asio::awaitable<std::optional<asio::ip::tcp::endpoint>>()> Resolve;
  /// Shown in the start-up listing: "*.<domain> -> <target>".
  std::string Label;
};

/// One rule per passthrough domain, in the same order: a rule takes the domain
/// itself and every name ending in "." + the domain (exact bytes), and sends
/// it to the domain's target as `resolvePassthroughTarget` finds it.
std::vector<SNIForwardTarget> buildSNITargets(const std::vector<model::PassthroughDomain>& domains,
                                              TraefikTargetGetter traefik);

/// Where a passthrough target points: for "" or "traefik" the Traefik
/// container (when its address is an IP and its port within 1 to 65535);
/// otherwise a "host:port" text with a port of 1 to 65535, a host name being
/// looked up on every call. Nothing when the target does not resolve.
asio::awaitable<std::optional<asio::ip::tcp::endpoint>> resolvePassthroughTarget(std::string target,
                                                                                 const TraefikTargetGetter& traefik);

/// The router in front of the local HTTPS server on the public port: it reads
/// each connection's ClientHello and hands the whole connection, untouched, to
/// the endpoint of the first passthrough rule that takes its server name, or
/// else to the local HTTPS server. It never decrypts and logs nothing per
/// connection. Built once at start; its fields are only read afterwards.
struct SNIRouter {
  int Port = 0;
  std::string BaseDomain;
  asio::ip::tcp::endpoint LocalTarget;
  std::vector<SNIForwardTarget> ForwardTargets;
  /// When set and true for a name, the name is served locally whatever the
  /// rules say (the host router's `HasHost`).
  std::function<bool(std::string_view)> HasLocalRoute;

  /// Opens the listener on 0.0.0.0 and `Port`, logs the listing ("SNI router
  /// listening on :<port>", one line per rule, then the local line) and serves
  /// connections on `contexts` until `stop` fires, which closes the listener (joined
  /// connections stay). An accept error logs "SNI accept error: <reason>".
  /// The router must outlive every connection, so it lives until the process
  /// ends. Error: "SNI router listen: <reason>".
  Result<void> Start(net::io::Contexts contexts, StopSignal& stop) const;

 private:
  asio::awaitable<void> handleConnection(asio::ip::tcp::socket socket) const;
};

}  // namespace kestle::server
