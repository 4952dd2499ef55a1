/*
 * Splits host and port texts, with or without IPv6 brackets, and tests whether a name falls under
 * a domain.
 */
#include "server/host_port.hpp"

namespace kestle::server {

bool SplitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    // The closing bracket must be followed directly by a colon, so "[::1]" alone or "[::1]x80"
    // fails; for "[::1]:80", close is 4, host is "::1" and port is "80".
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    const std::string_view rest = hostport.substr(close + 2);
    if (rest.find_first_of("[]:") != std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
    port = rest;
    return true;
  }
  const auto colon = hostport.find(':');
  // Exactly one colon is allowed outside brackets, so an unbracketed IPv6 literal such as "::1"
  // fails.
  if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos) return false;
  if (hostport.find_first_of("[]") != std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  return true;
}

bool DomainCovers(std::string_view domain, std::string_view name) {
  // For domain "a.b", "x.a.b" matches but "xa.b" fails on the dot test.
  return name == domain ||
         (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.');
}

}  // namespace kestle::server
