#include "net/http/host_port.hpp"

#include <charconv>

namespace kestle::net::http {

std::string JoinHostPort(std::string_view host, int port) {
  // Joined on every proxied request: appended piece by piece rather than
  // through a format string.
  const bool bracketed = host.find(':') != std::string_view::npos;
  char digits[16];
  const auto printed = std::to_chars(digits, digits + sizeof digits, port);
  std::string out;
  out.reserve(host.size() + 3 + static_cast<std::size_t>(printed.ptr - digits));
  if (bracketed) out.push_back('[');
  out.append(host);
  if (bracketed) out.push_back(']');
  out.push_back(':');
  out.append(digits, printed.ptr);
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  std::size_t host_from = 0;  // where brackets may no longer appear
  std::size_t port_from = 0;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The port must follow the closing bracket directly.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    out.host = text.substr(1, close - 1);
    host_from = 1;
    port_from = close + 1;
  } else {
    out.host = text.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', host_from) != std::string_view::npos) return std::nullopt;
  if (text.find(']', port_from) != std::string_view::npos) return std::nullopt;
  out.port = text.substr(colon + 1);
  return out;
}

}  // namespace kestle::net::http
