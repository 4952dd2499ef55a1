/*
 * Works out the address under which the host machine is reached. An environment value wins, a
 * process outside a container uses localhost, and inside a container the default gateway is read
 * from the route table named in MachineFacts; when that fails, warnings are logged and the
 * host-gateway alias is returned. The route text is cut into lines and white-space-separated
 * fields, and the gateway field is decoded from little-endian hex.
 */
#include "config/host_detect.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "common/text.hpp"
#include "config/settings.hpp"
#include "log/console.hpp"

namespace kestle::config {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on spaces, tabs and the other white space except '\n', since the caller has already cut
// the lines; runs of white space yield no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() &&
           !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> parseHexIPLE(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  int octets[4];
  for (int i = 0; i < 4; ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    octets[i] = hi * 16 + lo;
  }
  // octets[0] holds the lowest byte, so it is printed last: "0101A8C0" gives octets 1, 1, 168, 192
  // and prints 192.168.1.1.
  return fmt::format("{}.{}.{}.{}", octets[3], octets[2], octets[1], octets[0]);
}

std::optional<std::string> readHostRoute(std::string_view table) {
  bool first = true;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    // The first line is the column header.
    if (first) {
      first = false;
      continue;
    }
    const auto f = fields(line);
    // Field 1 is the destination, all zeros for a default route, and field 2 is its gateway; a
    // default route with an unreadable gateway is passed over and the search goes on.
    if (f.size() < 3 || f[1] != "00000000") continue;
    if (auto ip = parseHexIPLE(f[2])) return ip;
  }
  return std::nullopt;
}

bool isDocker(const MachineFacts& facts) {
  struct stat st {};
  return ::stat(facts.docker_marker.c_str(), &st) == 0;
}

std::string Detect(const MachineFacts& facts) {
  const char* env = std::getenv("HOST_GATEWAY_IP");
  if (env != nullptr) {
    // A value of only white space counts as unset.
    const std::string_view trimmed = TrimSpace(env);
    if (!trimmed.empty()) {
      log::Infof("host address: {} (from HOST_GATEWAY_IP)", trimmed);
      return std::string(trimmed);
    }
  }
  if (!isDocker(facts)) return "localhost";
  std::ifstream in(facts.route_table, std::ios::binary);
  if (in) {
    std::ostringstream content;
    content << in.rdbuf();
    if (auto ip = readHostRoute(content.str())) {
      log::Infof("host address: {} (auto-detected from host default gateway)", *ip);
      return *ip;
    }
  }
  log::Warn(fmt::format("Could not auto-detect host gateway; falling back to {}.", kHostGatewayAlias));
  log::Warn("On Docker CE / WSL this often resolves to an unreachable bridge IP.");
  log::Warn("Run with `pid: host` or set HOST_GATEWAY_IP=<wsl-gateway> manually.");
  return std::string(kHostGatewayAlias);
}

}  // namespace kestle::config
