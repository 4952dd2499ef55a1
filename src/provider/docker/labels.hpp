#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The container label dialects: pure functions from one container's labels
/// to route descriptions. They never log, fail or look at anything else.
namespace kestle::provider::docker {

/// A container's labels, key to value. The parsers walk it in key order where
/// a dialect reads the first or last of several matching labels.
using LabelMap = std::map<std::string, std::string>;

/// An HTTP route description.
struct parsedLabels {
  std::vector<std::string> Hosts;         ///< exact host names, in order
  std::vector<std::string> HostPatterns;  ///< host regular expressions, in order
  std::int64_t Port = 0;                  ///< container port; 0 when the labels give none
  std::string Path = "/";                 ///< path prefix
  bool Strip = false;                     ///< remove the prefix before forwarding
  bool H2C = false;                       ///< the upstream speaks cleartext HTTP/2
};

/// A TCP route description.
struct parsedTcpLabels {
  std::string Hostname;            ///< the TLS server name that selects the route
  std::string Entrypoint;          ///< the Traefik entry-point name
  std::int64_t ContainerPort = 0;  ///< the container's TCP port
};

/// The own dialect: "kestle.host" (required, comma-separated), "kestle.port",
/// "kestle.path" and "kestle.strip".
std::optional<parsedLabels> parseProxyLabels(const LabelMap& labels);

/// The Traefik HTTP dialect: router rule with Host, HostRegexp and PathPrefix,
/// service port and scheme, a strip-prefix middleware; needs traefik.enable=true.
std::optional<parsedLabels> parseTraefikLabels(const LabelMap& labels);

/// The Caddy dialect: one description per "caddy" or "caddy_<n>" block with a
/// non-empty site address.
std::vector<parsedLabels> parseCaddyLabels(const LabelMap& labels);

/// The Traefik TCP dialect: HostSNI rule, entry point and service port; needs
/// traefik.enable=true.
std::optional<parsedTcpLabels> parseTraefikTcpLabels(const LabelMap& labels);

/// True when some label key opens a Caddy site block ("caddy", "caddy_<n>").
bool hasCaddyBlock(const LabelMap& labels);

/// A label value read as a decimal integer with an optional sign; anything
/// else (also a value out of range) reads as 0.
std::int64_t labelNumber(std::string_view value);

}  // namespace kestle::provider::docker
