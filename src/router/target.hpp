#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestle::router {

/// Where a route's target points. A target that parses may still name no
/// usable upstream (no scheme, another scheme, no host); the transport then
/// fails and the request is answered as unreachable.
struct Target {
  std::string scheme;      ///< lower case; empty when the text has none
  std::string host;        ///< without brackets; empty when the text has no authority
  std::uint16_t port = 0;  ///< as written, else 443 for https and 80 otherwise
};

/// Parses a route's target text as a URL. Only the scheme and the authority
/// are used; the path, query, fragment and user information are checked for
/// well-formedness and dropped. None, for "Invalid target URL", when the text
/// holds a control byte or a malformed percent-escape, starts with ":", has a
/// colon in its first path segment without a scheme, or has an authority
/// whose host holds bytes a host may not hold, whose brackets are unclosed or
/// whose port is not all digits or is above 65535 (`http://h:-5`,
/// `http://h:80x`). Texts without an authority, such as "<nil>" or
/// "localhost:3000", parse.
std::optional<Target> ParseTarget(std::string_view text);

}  // namespace kestle::router
