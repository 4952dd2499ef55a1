#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/flags.hpp"

namespace kestle::config {

/// The base domain used when neither BASE_DOMAIN nor --base-domain gives one:
/// a public wildcard domain whose every name resolves to 127.0.0.1.
inline constexpr std::string_view kDefaultBaseDomain = "localtest.me";

/// The name the container runtime gives the host machine inside containers.
inline constexpr std::string_view kHostGatewayAlias = "host.docker.internal";

/// The settings, built once at start and read-only afterwards.
struct Config {
  std::string BaseDomain;
  std::string DashboardHost;
  std::int64_t ListenPort = 9443;
  std::int64_t HTTPPort = 9080;
  std::string DockerNetwork;
  std::string CertsDir;
  std::string RoutesFile;
  std::string HostAddress;
  bool InDocker = false;
  std::string ViteDevURL;
  std::string LogLevel;
  std::string LogFormat;
  bool PortRedirect = false;
  bool StaticOnly = false;
  std::string LoopbackAddress;
};

/// Facts about the machine that loading reads. Production code always uses
/// the defaults; tests point them at fixture files.
struct MachineFacts {
  std::string route_table = "/proc/1/net/route";
  std::string docker_marker = "/.dockerenv";
};

/// Loads the settings from the process's command line (arguments after the
/// program name). A malformed command line ends the process with status 2
/// (status 0 for -h); the error returned is that of `validate`.
Result<Config> Load(std::string_view program, std::span<const std::string> args);

/// Loads the settings from `args` with a flag set named "kestle" that returns
/// parse errors (and "flag: help requested") instead of ending the process.
Result<Config> LoadArgs(std::span<const std::string> args);

/// The shared body of `Load` and `LoadArgs`.
Result<Config> load(FlagSet& flags, std::span<const std::string> args, const MachineFacts& facts);

/// Checks the flag combinations; the first violation is the error.
Result<void> validate(Config& cfg);

/// The environment variable's value when set and not empty, else `fallback`.
std::string envOrDefault(const char* name, std::string_view fallback);
/// The environment variable read as a decimal integer with an optional sign,
/// else `fallback` (also for unreadable values, without a message).
std::int64_t envIntOrDefault(const char* name, std::int64_t fallback);

}  // namespace kestle::config
