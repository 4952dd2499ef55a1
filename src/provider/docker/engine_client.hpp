#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "provider/docker/labels.hpp"

/// A client for the Docker Engine's HTTP API, over a unix socket, TCP or TLS,
/// with the few requests the Docker provider needs.
namespace kestle::provider::docker {

/// Where and how to reach the Engine, as the standard Docker client
/// environment variables describe it.
struct EngineEndpoint {
  enum class Kind { kUnix, kTcp };
  Kind kind = Kind::kUnix;
  std::string host_text;    ///< the address as given, for messages ("unix:///var/run/docker.sock")
  std::string socket_path;  ///< kUnix: the socket's path
  std::string host;         ///< kTcp: host name or address
  std::string port;         ///< kTcp: port
  std::string base_path;    ///< kTcp: a path prefix before the API version ("" for none)
  bool tls = false;         ///< kTcp: speak TLS
  bool tls_verify = false;  ///< with TLS: verify the Engine's certificate against ca.pem and its name
  std::string cert_path;    ///< with TLS: folder holding ca.pem, cert.pem and key.pem
  std::string api_version;  ///< a fixed API version ("1.41"); empty: agree on one through GET /_ping
};

/// The default Engine address when DOCKER_HOST is not set.
inline constexpr const char* kDefaultDockerHost = "unix:///var/run/docker.sock";

/// The newest Engine API version this client speaks; an older Engine's own
/// version is used instead after the ping.
inline constexpr const char* kClientApiVersion = "1.47";

/// Reads DOCKER_HOST (unix:// or tcp://; default unix:///var/run/docker.sock),
/// DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY. TLS is used when
/// DOCKER_CERT_PATH or DOCKER_TLS_VERIFY is set (certificates from $HOME/.docker
/// when only the latter is); the Engine's certificate is verified only when
/// DOCKER_TLS_VERIFY is non-empty. Fails on an address it cannot use.
Result<EngineEndpoint> EndpointFromEnv();

/// Parses one DOCKER_HOST value into an endpoint without TLS settings.
Result<EngineEndpoint> ParseDockerHost(std::string_view host);

/// One entry of a container's `Ports` list.
struct ContainerPort {
  std::int64_t PrivatePort = 0;  ///< the port inside the container; 0 when missing
  std::string Type;              ///< "tcp", "udp" or "sctp"; "tcp" when missing
};

/// One entry of the Engine's container list, with the fields the provider reads.
struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;  ///< as the Engine gives them, with a leading "/"
  std::string Image;               ///< the image reference
  LabelMap Labels;
  std::vector<ContainerPort> Ports;               ///< the `Ports` entries, in the Engine's (unstable) order
  std::map<std::string, std::string> NetworkIPs;  ///< network name to `IPAddress`
};

/// One mount of an inspected container.
struct MountPoint {
  std::string Source;       ///< the path on the host
  std::string Destination;  ///< the path inside the container
};

/// The fields of a container inspection that the provider reads.
struct ContainerDetails {
  std::string Name;  ///< as the Engine gives it, with a leading "/"
  LabelMap Labels;   ///< `Config.Labels`
  std::vector<MountPoint> Mounts;
};

/// Engine API filters: each name with the values it accepts
/// ({"label": {"kestle.host"}}).
using Filters = std::map<std::string, std::vector<std::string>>;

class EngineConnection;

/// An open event subscription: the Engine's chunked stream of JSON lines,
/// read as the events arrive. Owns its connection; not copyable.
class EventStream {
 public:
  explicit EventStream(std::unique_ptr<EngineConnection> connection);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  /// Waits for the next event and returns its JSON text; nothing when the
  /// Engine ended the stream. Cancelling the awaiting coroutine (for example
  /// with `||` against the stop signal) ends a pending read at once.
  asio::awaitable<Result<std::optional<std::string>>> Next();

 private:
  std::unique_ptr<EngineConnection> connection_;
  std::string pending_;  ///< bytes of the body not yet returned as lines
};

/// A client of one Engine. Each request opens its own connection, so the
/// client holds no idle connections and may be used by several coroutines
/// at once. Every request honours the awaiting coroutine's cancellation.
class EngineClient {
 public:
  /// A client for an endpoint; fails when the TLS files cannot be loaded.
  static Result<std::shared_ptr<EngineClient>> Create(EngineEndpoint endpoint);

  /// A client configured from the standard Docker client environment.
  static Result<std::shared_ptr<EngineClient>> FromEnv();

  /// GET /containers/json: the running containers that pass the filters.
  asio::awaitable<Result<std::vector<ContainerSummary>>> ListContainers(const Filters& filters);

  /// GET /containers/{id}/json.
  asio::awaitable<Result<ContainerDetails>> InspectContainer(const std::string& id_or_name);

  /// GET /events with the filters: returns once the Engine has answered the
  /// subscription; the events are then read from the stream.
  asio::awaitable<Result<EventStream>> Events(const Filters& filters);

  /// The API version in use: fixed, agreed with the Engine, or, before the
  /// first request, the client's own.
  std::string ApiVersion() const;

  const EngineEndpoint& endpoint() const { return endpoint_; }

  /// Private: use `Create`.
  struct Token {};
  EngineClient(Token, EngineEndpoint endpoint, std::shared_ptr<asio::ssl::context> tls);

 private:
  asio::awaitable<Result<std::unique_ptr<EngineConnection>>> connect();
  asio::awaitable<Result<std::string>> versionPrefix();
  asio::awaitable<Result<std::string>> getJson(const std::string& target);

  EngineEndpoint endpoint_;
  std::shared_ptr<asio::ssl::context> tls_;
  mutable std::mutex mu_;
  std::string agreed_version_;  ///< guarded by mu_; empty until the ping has answered
};

}  // namespace kestle::provider::docker
