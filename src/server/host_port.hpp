#pragma once

#include <string_view>

namespace kestle::server {

/// Splits a "host:port" text: a host in brackets may hold colons ("[::1]:80"),
/// a host without brackets none; brackets elsewhere and a missing ":port" make
/// the text unsplittable (false, `host` and `port` untouched). Either part may
/// come back empty.
bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port);

/// True when `name` is `domain` itself or a name below it (ends with "." and
/// `domain`), compared byte for byte.
bool DomainCovers(std::string_view domain, std::string_view name);

}  // namespace kestle::server
