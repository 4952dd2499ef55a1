#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"

/// The route model shared by every source and consumer: plain records,
/// copied by value. Lists in a sent message are never changed afterwards.
namespace kestle::model {

/// One HTTP route.
struct Route {
  std::string Hostname;       ///< host name, or a pattern when IsRegexp
  bool IsRegexp = false;      ///< Hostname is an RE2 pattern (container labels only)
  std::string Path;           ///< path prefix; "/" matches every path
  std::string Target;         ///< upstream base address, e.g. http://10.0.0.5:3000
  bool StripPath = false;     ///< remove Path before forwarding
  bool H2C = false;           ///< forward with cleartext HTTP/2
  std::string Source;         ///< "static", "docker", "traefik" or "caddy"
  std::string ContainerName;  ///< empty for routes-file routes
};

/// One TCP route of the TLS-terminating TCP router.
struct TcpRoute {
  std::string Hostname;  ///< the TLS server name that selects the route
  std::string TargetHost;
  std::int64_t TargetPort = 0;
  std::int64_t ListenPort = 0;
  std::string Source;
  std::string ContainerName;
};

/// A domain whose TLS connections are handed on untouched.
struct PassthroughDomain {
  std::string Domain;
  std::string Target;  ///< empty or "traefik": the Traefik container; else host:port
};

/// A host that the user declares should be routed.
struct ExpectedHost {
  std::string Host;
  std::string Why;
  std::string Project;
};

/// The complete current state of one source ("file" or "docker").
struct Message {
  std::string ProviderName;
  std::optional<Error> Err;  ///< set when the source could not produce a valid state
  std::vector<Route> Routes;
  std::vector<TcpRoute> TcpRoutes;
  std::vector<PassthroughDomain> Passthrough;
  std::vector<ExpectedHost> Expected;
};

/// The merged state of all sources.
struct Configuration {
  std::vector<Route> Routes;
  std::vector<TcpRoute> TcpRoutes;
  std::vector<PassthroughDomain> Passthrough;
  std::vector<ExpectedHost> Expected;
};

/// The provider-message queue: capacity 4, senders wait while it is full.
/// Created with `MakeMessageQueue`; safe to use from any thread.
using MessageQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

inline constexpr std::size_t kMessageQueueCapacity = 4;

}  // namespace kestle::model
