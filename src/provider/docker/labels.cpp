/*
 * Turns one container's labels into route descriptions in three dialects: the own kestle.* keys,
 * Traefik HTTP and TCP, and Caddy. Each parser walks the sorted LabelMap and matches keys against
 * one shared set of compiled patterns. It pulls hosts and paths out of rule texts with the
 * operator patterns and reads ports through labelNumber.
 */
#include "provider/docker/labels.hpp"

#include <charconv>

#include <re2/re2.h>

#include "common/text.hpp"

namespace kestle::provider::docker {
namespace {

// The label-key and rule patterns, compiled once and shared by every call
// (RE2 matching is thread-safe).
struct Patterns {
  // Label keys; each must match the whole key.
  RE2 http_router_rule{R"(^traefik\.http\.routers\..+\.rule$)"};
  RE2 http_service_port{R"(^traefik\.http\.services\..+\.loadbalancer\.server\.port$)"};
  RE2 http_service_scheme{R"(^traefik\.http\.services\..+\.loadbalancer\.server\.scheme$)"};
  RE2 strip_prefix{R"(^traefik\.http\.middlewares\..+\.stripprefix\.prefixes$)"};
  RE2 tcp_router_rule{R"(^traefik\.tcp\.routers\..+\.rule$)"};
  RE2 tcp_router_entrypoints{R"(^traefik\.tcp\.routers\..+\.entrypoints$)"};
  RE2 tcp_service_port{R"(^traefik\.tcp\.services\..+\.loadbalancer\.server\.port$)"};
  // Matches only the whole key "caddy" or "caddy_" plus digits, such as "caddy_2"; sub-keys such
  // as "caddy.handle" do not match.
  RE2 caddy_block{R"(^(caddy(?:_\d+)?)$)"};
  // Rule operators with a backquoted argument, found anywhere in a rule.
  RE2 host{"Host\\(`([^`]+)`\\)"};
  RE2 host_regexp{"HostRegexp\\(`([^`]+)`\\)"};
  RE2 path_prefix{"PathPrefix\\(`([^`]+)`\\)"};
  RE2 host_sni{"HostSNI\\(`([^`]+)`\\)"};
  // Captures the port of "{{upstreams 8080}}" or "{{upstreams https 443}}", giving "8080" or
  // "443".
  RE2 upstreams_port{R"(\{\{upstreams(?:\s+https?)?\s+(\d+)\}\})"};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Every key pattern is anchored with ^ and $, so this partial match succeeds only when the whole
// key matches.
bool fullMatch(const RE2& re, const std::string& key) { return RE2::PartialMatch(key, re); }

// Every backquoted argument of an operator in the rule, in order of occurrence.
std::vector<std::string> allArguments(const RE2& op, const std::string& rule) {
  // FindAndConsume moves rest past each match, so the rule "Host(`a`) || Host(`b`)" yields {"a",
  // "b"}.
  std::vector<std::string> out;
  re2::StringPiece rest(rule);
  std::string arg;
  while (RE2::FindAndConsume(&rest, op, &arg)) out.push_back(arg);
  return out;
}

// Only the earliest occurrence counts: when a rule has two PathPrefix operators, the second is
// ignored.
std::optional<std::string> firstArgument(const RE2& op, const std::string& rule) {
  std::string arg;
  if (RE2::PartialMatch(rule, op, &arg)) return arg;
  return std::nullopt;
}

// A Caddy path: one trailing "*" and then every trailing "/" removed; "/" when
// nothing is left.
std::string caddyPath(std::string_view value) {
  if (!value.empty() && value.back() == '*') value.remove_suffix(1);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return value.empty() ? std::string("/") : std::string(value);
}

// One Caddy site block as its sub-keys fill it in; port stays 0 when no reverse_proxy value names
// an upstream port.
struct caddyConfig {
  std::string host;
  std::int64_t port = 0;
  std::string path = "/";
  bool strip = false;
};

}  // namespace

std::int64_t labelNumber(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  // std::from_chars rejects a leading '+', so the sign is taken off here and a '-' is put back
  // below: "+8080" reads as 8080, and "-" alone reads as 0.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign attached so that the most negative value fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  // A value too large for int64, such as twenty nines, sets an error code and reads as 0.
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

std::optional<parsedLabels> parseProxyLabels(const LabelMap& labels) {
  const auto host = labels.find("kestle.host");
  if (host == labels.end()) return std::nullopt;
  parsedLabels out;
  std::string_view rest = host->second;
  // Splits on every comma and trims each piece: "a.com, b.com" gives {"a.com", "b.com"}, and a
  // trailing comma adds one more piece.
  for (;;) {
    const auto comma = rest.find(',');
    out.Hosts.emplace_back(TrimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (const auto port = labels.find("kestle.port"); port != labels.end()) out.Port = labelNumber(port->second);
  if (const auto path = labels.find("kestle.path"); path != labels.end() && !path->second.empty()) {
    out.Path = path->second;
  }
  // Only the exact value "true" turns stripping on; "True" or "1" leave it off.
  if (const auto strip = labels.find("kestle.strip"); strip != labels.end()) out.Strip = strip->second == "true";
  return out;
}

std::optional<parsedLabels> parseTraefikLabels(const LabelMap& labels) {
  const auto enable = labels.find("traefik.enable");
  if (enable == labels.end() || enable->second != "true") return std::nullopt;
  const Patterns& p = patterns();

  // The map is sorted, so when several routers have rule labels, only the one whose key comes
  // first is read.
  const std::string* rule = nullptr;
  for (const auto& [key, value] : labels) {
    if (fullMatch(p.http_router_rule, key)) {
      rule = &value;
      break;
    }
  }
  if (rule == nullptr || rule->empty()) return std::nullopt;

  parsedLabels out;
  out.Hosts = allArguments(p.host, *rule);
  out.HostPatterns = allArguments(p.host_regexp, *rule);
  if (out.Hosts.empty() && out.HostPatterns.empty()) return std::nullopt;
  if (auto path = firstArgument(p.path_prefix, *rule)) out.Path = std::move(*path);

  // There is no break here: when several keys match, the last one in key order sets Port, and any
  // strip-prefix middleware label turns Strip on whether or not the rule's router uses it.
  for (const auto& [key, value] : labels) {
    if (fullMatch(p.http_service_port, key)) {
      out.Port = labelNumber(value);
    } else if (fullMatch(p.http_service_scheme, key)) {
      if (value == "h2c") out.H2C = true;
    } else if (fullMatch(p.strip_prefix, key)) {
      out.Strip = true;
    }
  }
  return out;
}

bool hasCaddyBlock(const LabelMap& labels) {
  for (const auto& [key, value] : labels) {
    if (fullMatch(patterns().caddy_block, key)) return true;
  }
  return false;
}

// First collects each block key's site address, then walks all labels again to apply each block's
// sub-keys, and finally emits the blocks in key order.
std::vector<parsedLabels> parseCaddyLabels(const LabelMap& labels) {
  const Patterns& p = patterns();
  std::map<std::string, caddyConfig> blocks;
  for (const auto& [key, value] : labels) {
    if (fullMatch(p.caddy_block, key)) blocks[key].host = value;
  }
  if (blocks.empty()) return {};

  // The sub-keys are applied in the order of the label walk; "handle" only
  // fills a path that is still "/", so "handle_path" wins in either order.
  for (const auto& [key, value] : labels) {
    for (auto& [block_key, block] : blocks) {
      // A sub-key must extend its block key. "caddy_1.handle" also starts with "caddy", but its
      // suffix "_1.handle" matches no case below, so it only affects block "caddy_1".
      if (key.size() <= block_key.size() || key.compare(0, block_key.size(), block_key) != 0) continue;
      const std::string_view suffix = std::string_view(key).substr(block_key.size());
      if (suffix == ".reverse_proxy") {
        std::string digits;
        if (RE2::PartialMatch(value, p.upstreams_port, &digits)) block.port = labelNumber(digits);
      } else if (suffix == ".handle_path") {
        block.path = caddyPath(value);
        block.strip = true;
      } else if (suffix == ".handle") {
        if (block.path == "/") block.path = caddyPath(value);
      }
    }
  }

  std::vector<parsedLabels> out;
  for (const auto& [block_key, block] : blocks) {
    // A block key with an empty value gives no description.
    if (block.host.empty()) continue;
    parsedLabels d;
    d.Hosts = {block.host};
    d.Port = block.port;
    d.Path = block.path;
    d.Strip = block.strip;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<parsedTcpLabels> parseTraefikTcpLabels(const LabelMap& labels) {
  const auto enable = labels.find("traefik.enable");
  if (enable == labels.end() || enable->second != "true") return std::nullopt;
  const Patterns& p = patterns();

  parsedTcpLabels out;
  // Later keys overwrite earlier ones, but a rule without HostSNI does not clear a hostname that
  // was already found.
  for (const auto& [key, value] : labels) {
    if (fullMatch(p.tcp_router_rule, key)) {
      if (auto sni = firstArgument(p.host_sni, value)) out.Hostname = std::move(*sni);
    } else if (fullMatch(p.tcp_router_entrypoints, key)) {
      out.Entrypoint = value;
    }
  }
  if (out.Hostname.empty() || out.Entrypoint.empty()) return std::nullopt;

  // The first service-port key in order decides; a port that is missing or does not parse stays 0
  // and rejects the route below.
  for (const auto& [key, value] : labels) {
    if (fullMatch(p.tcp_service_port, key)) {
      out.ContainerPort = labelNumber(value);
      break;
    }
  }
  if (out.ContainerPort == 0) return std::nullopt;
  return out;
}

}  // namespace kestle::provider::docker
