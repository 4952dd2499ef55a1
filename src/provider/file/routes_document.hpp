#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "model/model.hpp"

/// The routes document: its records, the checks of its shape, its decoding,
/// and the pure helpers that turn entries into routes. Nothing here touches
/// the file system or the log.
namespace kestle::provider::file {

/// A target written as a YAML list or mapping, kept as its rendering: items
/// separated by blanks in square brackets ("[a b]"), a mapping as
/// "map[key:value ...]" in document order, null items as "<nil>".
struct CollectionText {
  std::string text;
  bool operator==(const CollectionText&) const = default;
};

/// The value of a "target" key, by its YAML type: absent or null, boolean,
/// integer, floating-point number, string, or a list or mapping.
using TargetValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, CollectionText>;

/// One entry of "routes".
struct StaticRouteConfig {
  std::string Host;                ///< "host"
  std::vector<std::string> Hosts;  ///< "hosts"
  TargetValue Target;              ///< "target"
  std::string Path;                ///< "path"; empty means "/"
  bool Strip = false;              ///< "strip"
};

/// One entry of "tcp".
struct StaticTcpRouteConfig {
  std::string Host;         ///< "host": the TLS server name
  TargetValue Target;       ///< "target"
  std::int64_t Listen = 0;  ///< "listen": the local port
};

/// The decoded document. An absent key leaves its list empty.
struct RoutesFile {
  std::vector<StaticRouteConfig> Routes;              ///< "routes"
  std::vector<model::PassthroughDomain> Passthrough;  ///< "passthrough"
  std::vector<StaticTcpRouteConfig> TCP;              ///< "tcp"
  std::vector<model::ExpectedHost> Expect;            ///< "expect"
};

/// The most nodes that decoding one document may visit, counting a node once
/// for every alias through which it is reached. YAML aliases let a document of
/// a few hundred bytes stand for hundreds of millions of nodes; such a
/// document is refused instead of being walked.
inline constexpr std::size_t kMaxDecodeVisits = 1'000'000;

/// The deepest nesting that a target written as a list or mapping may have
/// (aliases can nest a document far deeper than its text shows).
inline constexpr int kMaxTargetDepth = 256;

/// Why a document was refused. `decoding` is set when the document had the
/// right shape but did not decode into the records (the caller logs those).
struct DocumentError {
  Error error;
  bool decoding = false;
};

/// Checks the shape of a routes document and decodes it, in this order: empty
/// or blank content; YAML syntax; a root that is one mapping; each of the keys
/// "routes", "tcp", "passthrough" and "expect" holding a sequence written out
/// as one; at least one of those keys; the decoding itself, where a value of
/// the wrong type for its field, a repeated key or a document too large to
/// walk fails the whole document. Keys other than the known ones are ignored.
std::expected<RoutesFile, DocumentError> DecodeRoutesDocument(std::string_view content);

/// The host names of an entry: `Host` then `Hosts`, each trimmed of white
/// space, empty names dropped, and a name equal to an earlier one dropped.
std::vector<std::string> hostnames(const StaticRouteConfig& entry);

/// The target text of an HTTP route: an integer, a truncated floating-point
/// number or a string of digits is a port on the host address
/// ("http://<host address>:<port>", an IPv6 host address in brackets); any
/// other string goes through `rewriteHostInURL`; a boolean is "true" or
/// "false"; null is "<nil>"; a list or mapping is its rendering.
std::string resolveTarget(const TargetValue& target, std::string_view host_address);

/// Points a URL that names the host-gateway alias at the host address, keeping
/// port, scheme, user information, path, query and fragment, and writes it in
/// standard form. Any other text (no URL, no host part, another host, an empty
/// host address or one that is the alias itself) is returned unchanged.
std::string rewriteHostInURL(std::string_view text, std::string_view host_address);

/// Host and port of a TCP route.
struct TcpTarget {
  std::string host;
  std::int64_t port = 0;
  bool operator==(const TcpTarget&) const = default;
};

/// The target of a TCP route: a number or a string of digits is a port on the
/// host address; "host:port" splits at the first colon (a port that does not
/// read gives 0); a string without a colon is a host with port 0; anything
/// else is the host address with port 0.
TcpTarget resolveTcpTarget(const TargetValue& target, std::string_view host_address);

}  // namespace kestle::provider::file
