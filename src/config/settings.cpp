/*
 * Builds the Config from environment variables and command-line flags. load first fills each field
 * from its variable or default, then binds the fields to flags so those values become the flag
 * defaults, parses the arguments over them, validates the combination and fills the derived
 * fields. Load and LoadArgs differ only in whether the flag set ends the process on a parse error.
 * MachineFacts supplies the route table and container marker paths used for host detection.
 */
#include "config/settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>

#include "config/host_detect.hpp"

namespace kestle::config {
namespace {

// True for an IP literal (IPv4 dotted decimal or IPv6, without a zone) that
// is a loopback address, IPv4-mapped IPv6 included.
bool isLoopbackLiteral(const std::string& text) {
  // A zone suffix such as "::1%lo" is refused before parsing.
  if (text.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// The routes file falls back to ~/.config/kestle/routes.yaml only when the
// default relative path names no file and the home copy exists.
std::string routesFileFallback(const std::string& routes_file) {
  if (routes_file != "./routes.yaml") return routes_file;
  struct stat st {};
  // Any stat error other than a missing file, such as denied access, keeps the given path.
  if (::stat(routes_file.c_str(), &st) == 0 || errno != ENOENT) return routes_file;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return routes_file;
  const std::string candidate =
      (std::filesystem::path(home) / ".config" / "kestle" / "routes.yaml").lexically_normal().string();
  if (::stat(candidate.c_str(), &st) == 0) return candidate;
  return routes_file;
}

}  // namespace

std::string envOrDefault(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An empty value counts as unset.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::int64_t envIntOrDefault(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view text = value;
  bool negative = false;
  // The sign is handled here because from_chars for an unsigned type takes none; a value too large
  // for 64 bits fails there and gives the fallback.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fallback;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // The same bounds as ParseFlagInt: up to 2^63 - 1, or 2^63 when negative.
  if (!negative && magnitude >= kCutoff) return fallback;
  if (negative && magnitude > kCutoff) return fallback;
  if (negative) return magnitude == kCutoff ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Result<void> validate(Config& cfg) {
  if (!cfg.StaticOnly) {
    if (!cfg.LoopbackAddress.empty()) return Fail("--loopback-address requires --static-only");
    return {};
  }
  // The default address is filled in before the check and stays in cfg.
  if (cfg.LoopbackAddress.empty()) cfg.LoopbackAddress = "127.0.0.1";
  if (!isLoopbackLiteral(cfg.LoopbackAddress)) {
    return Fail("--static-only requires --loopback-address to be a loopback IP (127.0.0.0/8 or ::1)");
  }
  if (cfg.PortRedirect) return Fail("--static-only cannot be combined with --port-redirect");
  if (!cfg.ViteDevURL.empty()) {
    return Fail("--static-only requires VITE_DEV_URL to be unset; dashboard uses embedded files");
  }
  // Ports are checked only in static-only mode; 9443 for both ports fails as not distinct.
  const auto in_range = [](std::int64_t port) { return port >= 1 && port <= 65535; };
  if (!in_range(cfg.ListenPort) || !in_range(cfg.HTTPPort) || cfg.ListenPort == cfg.HTTPPort) {
    return Fail("--static-only requires distinct HTTP/HTTPS ports in 1..65535");
  }
  return {};
}

Result<Config> load(FlagSet& flags, std::span<const std::string> args, const MachineFacts& facts) {
  Config cfg;
  cfg.BaseDomain = envOrDefault("BASE_DOMAIN", kDefaultBaseDomain);
  cfg.ListenPort = envIntOrDefault("LISTEN_PORT", 9443);
  cfg.HTTPPort = envIntOrDefault("HTTP_PORT", 9080);
  cfg.DockerNetwork = envOrDefault("DOCKER_NETWORK", "traefik");
  cfg.CertsDir = envOrDefault("CERTS_DIR", "./certs");
  cfg.RoutesFile = envOrDefault("ROUTES_FILE", "./routes.yaml");
  if (const char* vite = std::getenv("VITE_DEV_URL")) cfg.ViteDevURL = vite;
  cfg.LogLevel = envOrDefault("LOG_LEVEL", "info");
  cfg.LogFormat = envOrDefault("LOG_FORMAT", "text");

  // Flags are defined after the environment is read because each definition takes its default from
  // the field's value at that point.
  flags.String("base-domain", &cfg.BaseDomain, "Base domain for routing");
  flags.Int("listen-port", &cfg.ListenPort, "HTTPS listen port");
  flags.Int("http-port", &cfg.HTTPPort, "HTTP redirect listen port");
  flags.String("certs-dir", &cfg.CertsDir, "Path to certificates directory");
  flags.String("routes-file", &cfg.RoutesFile, "Path to routes.yaml");
  flags.Bool("port-redirect", &cfg.PortRedirect, "Add iptables/pfctl rules on start");
  flags.Bool("static-only", &cfg.StaticOnly,
             "Loopback HTTP/HTTPS with file routes only; no Docker, TCP or SNI passthrough");
  flags.String("loopback-address", &cfg.LoopbackAddress,
               "HTTP/HTTPS loopback IP (requires --static-only; defaults to 127.0.0.1)");
  flags.String("log-level", &cfg.LogLevel, "Log level (debug, info, warn, error)");
  flags.String("log-format", &cfg.LogFormat, "Log format (text, json)");

  // With kExit a parse failure never returns; with kReturn its error, a help request included, is
  // passed on.
  if (auto parsed = flags.Parse(args); !parsed) return Fail(parsed.error());
  if (auto valid = validate(cfg); !valid) return Fail(valid.error());

  // Derived fields are set after parsing so that --base-domain and --routes-file take effect; a
  // routes file named only by its default may be replaced by the home copy.
  cfg.DashboardHost = "kestle." + cfg.BaseDomain;
  cfg.RoutesFile = routesFileFallback(cfg.RoutesFile);
  // Static-only mode skips detection, along with its environment lookup and its log lines; the
  // container check still runs.
  cfg.HostAddress = cfg.StaticOnly ? "127.0.0.1" : Detect(facts);
  cfg.InDocker = isDocker(facts);
  return cfg;
}

Result<Config> Load(std::string_view program, std::span<const std::string> args) {
  FlagSet flags(std::string(program), FlagSet::OnError::kExit);
  return load(flags, args, MachineFacts{});
}

Result<Config> LoadArgs(std::span<const std::string> args) {
  FlagSet flags("kestle", FlagSet::OnError::kReturn);
  return load(flags, args, MachineFacts{});
}

}  // namespace kestle::config
