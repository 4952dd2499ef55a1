/*
 * Tests host-address detection. parseHexIPLE turns a route table's hex field into a dotted
 * address, and readHostRoute picks the gateway of the first usable default route. Detect chooses
 * between HOST_GATEWAY_IP, that gateway, a fallback alias and localhost, and logs its choice.
 */
#include "config/host_detect.hpp"

#include <gtest/gtest.h>

#include "config/env_guard.hpp"
#include "config/settings.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::config {
namespace {

using kestle::testing::EnvGuard;
using kestle::testing::TempDir;

TEST(ParseHexIPLE, Table) {
  // The eight hex digits are little-endian bytes: "0101A8C0" reads C0, A8, 01, 01, giving
  // 192.168.1.1. Lowercase digits are accepted; any other length, a non-hex character, a sign or a
  // space gives nullopt.
  EXPECT_EQ(parseHexIPLE("0101A8C0"), "192.168.1.1");
  EXPECT_EQ(parseHexIPLE("0100000a"), "10.0.0.1");
  EXPECT_EQ(parseHexIPLE("00000000"), "0.0.0.0");
  for (const char* bad : {"", "0101A8C", "0101A8C00", "0101A8CG", "+101A8C0", " 101A8C0"}) {
    EXPECT_EQ(parseHexIPLE(bad), std::nullopt) << bad;
  }
}

// Tab-separated header line of the route table; readHostRoute skips the first line whatever it
// holds.
constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(ReadHostRoute, FirstDecodableDefaultRouteWins) {
  EXPECT_EQ(readHostRoute(std::string(kHeader)), std::nullopt);
  EXPECT_EQ(readHostRoute(std::string(kHeader) + "eth0\t00000000\t0100000A\t0003\n"), "10.0.0.1");
  EXPECT_EQ(readHostRoute(std::string(kHeader) + "eth0\t0000FEA9\t00000000\t0001\n"
                                                 "eth0\t00000000\tZZ\t0003\n"
                                                 "eth1\t00000000\n"
                                                 "eth1\t00000000\t0101A8C0\t0003\n"),
            "192.168.1.1");
  // The header line is skipped even when it looks like a route.
  EXPECT_EQ(readHostRoute("eth0\t00000000\t0100000A\n"), std::nullopt);
}

TEST(Detect, SourcesInOrder) {
  TempDir dir;
  const std::string marker = dir / ".dockerenv";
  const std::string table = dir / "route";
  const MachineFacts facts{.route_table = table, .docker_marker = marker};
  struct Case {
    bool in_docker;
    std::string table;
    std::string gateway_env;
    std::string expected;
    std::vector<std::string> lines;
  };
  const std::string with_default = std::string(kHeader) + "eth0\t00000000\t0100000A\t0003\n";
  // HOST_GATEWAY_IP wins in or out of Docker, trimmed but not checked as an address. Without it,
  // the route table is consulted only inside Docker, and outside Docker the result is localhost
  // with nothing logged.
  const Case cases[] = {
      {true, with_default, "", "10.0.0.1", {"INFO  host address: 10.0.0.1 (auto-detected from host default gateway)"}},
      {true,
       kHeader,
       "",
       std::string(kHostGatewayAlias),
       {"WARN  Could not auto-detect host gateway; falling back to host.docker.internal.",
        "WARN  On Docker CE / WSL this often resolves to an unreachable bridge IP.",
        "WARN  Run with `pid: host` or set HOST_GATEWAY_IP=<wsl-gateway> manually."}},
      {false, with_default, "", "localhost", {}},
      {true, with_default, " 192.0.2.7 ", "192.0.2.7", {"INFO  host address: 192.0.2.7 (from HOST_GATEWAY_IP)"}},
      {false, with_default, "not-an-ip", "not-an-ip", {"INFO  host address: not-an-ip (from HOST_GATEWAY_IP)"}},
  };
  // Removing the marker first keeps a previous case's in-Docker state from leaking into this one.
  for (const auto& c : cases) {
    std::remove(marker.c_str());
    if (c.in_docker) kestle::testing::WriteFile(marker, "");
    kestle::testing::WriteFile(table, c.table);
    EnvGuard env(c.gateway_env.empty() ? std::map<std::string, std::string>{}
                                       : std::map<std::string, std::string>{{"HOST_GATEWAY_IP", c.gateway_env}});
    ::testing::internal::CaptureStdout();
    const std::string got = Detect(facts);
    const std::string out = kestle::testing::StripAnsi(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(got, c.expected);
    std::string expected_out;
    for (const auto& line : c.lines) expected_out += line + "\n";
    // Each line is "HH:MM:SS " followed by the level and message.
    std::string without_time;
    // Cuts the 9-character "HH:MM:SS " prefix from each line and keeps its newline; empty output
    // leaves without_time empty.
    for (std::size_t pos = 0; pos < out.size();) {
      const auto nl = out.find('\n', pos);
      without_time += out.substr(pos + 9, nl - pos - 9 + 1);
      pos = nl + 1;
    }
    EXPECT_EQ(without_time, expected_out);
  }
}

}  // namespace
}  // namespace kestle::config
