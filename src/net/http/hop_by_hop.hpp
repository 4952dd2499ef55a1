#pragma once

#include <string_view>

#include "net/http/fields.hpp"

/// The fields that belong to one connection rather than to the message, from
/// one table: which ones a proxy removes, and which ones HTTP/2 forbids.
namespace kestle::net::http {

/// Removes every field named in a `Connection` field, then every field that
/// never travels through a proxy, in either direction: Connection,
/// Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te,
/// Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(Fields& fields);

/// The protocol a request asks to switch to: the `Upgrade` value when
/// `Connection` lists "upgrade", else empty.
std::string_view UpgradeType(const Fields& fields);

/// True when a field may be written into an HTTP/2 header block: not one of
/// the connection-specific fields HTTP/2 forbids (Connection,
/// Proxy-Connection, Keep-Alive, Transfer-Encoding, Upgrade), and Te only as
/// "trailers".
bool AllowedInHttp2(std::string_view name, std::string_view value);

}  // namespace kestle::net::http
