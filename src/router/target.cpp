#include "router/target.hpp"

#include <optional>

#include "net/http/fields.hpp"
#include "net/http/percent.hpp"

namespace kestle::router {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Splits off a scheme: letters first, then letters, digits, "+", "-" or ".",
// up to ":". False when the text starts with ":" (a scheme is missing).
bool splitScheme(std::string_view text, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = text.substr(0, i);
      rest = text.substr(i + 1);
    }
    return true;
  }
  return true;
}

// User information: unreserved bytes, sub-delimiters, ":", "@" and escapes.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return net::http::ValidEscapes(s);
}

// Host bytes: anything outside ASCII, letters, digits, "-._~", sub-delimiters,
// ":", brackets, "<", ">", "\"", and escapes of bytes outside ASCII (or "%25",
// which introduces an IPv6 zone).
bool validHost(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || net::http::HexDigit(s[i + 1]) < 0 || net::http::HexDigit(s[i + 2]) < 0) return false;
      if (net::http::HexDigit(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ":" followed by digits, or nothing at all.
bool validOptionalPort(std::string_view s) { return s.empty() || (s.front() == ':' && allDigits(s.substr(1))); }

// Fills host and port from an authority ("user@host:port", "[v6]:port").
bool parseAuthority(std::string_view authority, Target& target, std::optional<std::uint16_t>& explicit_port) {
  std::string_view host = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return false;
    host = authority.substr(at + 1);
  }
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!validHost(host)) return false;
  target.host = std::string(name);
  if (port.size() > 1) {
    unsigned value = 0;
    for (char c : port.substr(1)) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return false;
    }
    explicit_port = static_cast<std::uint16_t>(value);
  }
  return true;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    if (!net::http::ValidEscapes(text.substr(hash + 1))) return std::nullopt;
    text = text.substr(0, hash);
  }
  std::string_view scheme, rest;
  if (!splitScheme(text, scheme, rest)) return std::nullopt;
  rest = rest.substr(0, rest.find('?'));

  Target target;
  target.scheme = net::http::ToLower(scheme);
  std::optional<std::uint16_t> explicit_port;
  if (!rest.starts_with('/')) {
    // With a scheme, the rest is opaque ("localhost:3000" names no host);
    // without one, a colon in the first segment would read as a scheme.
    if (scheme.empty() && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  } else if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (!parseAuthority(rest.substr(0, slash), target, explicit_port)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (scheme.empty() || rest.starts_with('/')) {
    if (!net::http::ValidEscapes(rest)) return std::nullopt;
  }
  target.port = explicit_port.value_or(target.scheme == "https" ? 443 : 80);
  return target;
}

}  // namespace kestle::router
