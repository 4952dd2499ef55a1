#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/stop_signal.hpp"
#include "model/model.hpp"
#include "provider/docker/engine_client.hpp"
#include "provider/docker/identity.hpp"
#include "provider/docker/labels.hpp"

namespace kestle::provider::docker {

/// A Traefik TCP entry point and the local port on which its routes are served.
struct TcpEntrypoint {
  std::string_view name;
  int listen_port;
};

/// The fixed table of Traefik TCP entry points that have a listen port.
inline constexpr std::array<TcpEntrypoint, 3> tcpEntrypointPorts{{
    {"redis", 6379},
    {"postgres", 5432},
    {"mysql", 3306},
}};

/// The listen port of an entry point (exact, case-sensitive), or nothing.
std::optional<int> tcpEntrypointPort(std::string_view entrypoint);

/// A listed container's name: its first name without the leading "/", or
/// "unknown" when it has none.
std::string containerName(const ContainerSummary& container);

/// The routes of one route description for one container: one per host name
/// and then one per host pattern, all to http://<address on the network>:<port>.
/// Logs and returns nothing when the container has no address on the network
/// or no port (labels first, then the lowest TCP port the container exposes).
std::vector<model::Route> resolveContainerRoute(const parsedLabels& labels, std::string_view source,
                                                const ContainerSummary& container, const std::string& network_name);

/// The routes found by one discovery pass.
struct DiscoveryResult {
  std::vector<model::Route> Routes;
  std::vector<model::TcpRoute> TcpRoutes;
};

/// The Docker provider: finds routes in the labels of running containers and
/// keeps them current by following the Engine's container events. Created once
/// at start; the getters may be called from any thread at any time, also when
/// `Run` never runs.
class DockerProvider {
 public:
  /// A provider whose routes point at container addresses on `network_name`.
  explicit DockerProvider(std::string network_name);

  DockerProvider(const DockerProvider&) = delete;
  DockerProvider& operator=(const DockerProvider&) = delete;

  /// Discovers the routes, sends them as the "docker" message and re-discovers
  /// 300 ms after the last container event of a burst, until the stop signal
  /// fires. Re-discoveries run one at a time, so the message sent last always
  /// reflects the Engine's latest state. Without an Engine every pass sends
  /// empty lists and the event subscription is retried every 5 s. Returns when
  /// the stop signal fires; the provider must outlive the returned awaitable.
  asio::awaitable<void> Run(StopSignal& stop, model::MessageQueue& queue);

  /// A copy of the HTTP routes of the last stored pass.
  std::vector<model::Route> GetDockerRoutes() const;

  /// The Traefik container's address and 443, or "" and 0 when none is known.
  std::pair<std::string, int> GetTraefikTarget() const;

  /// The container this process runs in (see `docker::Identify`), with its own
  /// Engine client; empty after `limit` or on any failure.
  asio::awaitable<SelfIdentity> Identify(std::chrono::steady_clock::duration limit) const;

  const std::string& NetworkName() const { return network_name_; }

  /// One discovery pass over the Engine's containers, in the three dialects
  /// with their precedence; never fails (list failures are logged and end the
  /// pass with what was found). Touches no stored state.
  asio::awaitable<DiscoveryResult> discoverRoutes(EngineClient& client) const;

  /// Finds the Traefik container's address on the network and stores it (or
  /// clears it when none qualifies); keeps it when the Engine cannot list.
  asio::awaitable<void> discoverTraefik(EngineClient& client);

 private:
  struct RunState;

  asio::awaitable<void> runOnStrand(StopSignal& stop, model::MessageQueue& queue, EngineClient& client);
  asio::awaitable<DiscoveryResult> refresh(EngineClient& client);
  asio::awaitable<void> watchEvents(StopSignal& stop, EngineClient& client, RunState& state);
  asio::awaitable<void> rediscoveries(StopSignal& stop, model::MessageQueue& queue, EngineClient& client,
                                      RunState& state);

  const std::string network_name_;
  mutable std::shared_mutex mu_;
  std::string traefik_ip_;                   // guarded by mu_
  std::vector<model::Route> docker_routes_;  // guarded by mu_
};

}  // namespace kestle::provider::docker
