// scripts/start.sh and scripts/stop.sh, each run in a network namespace of the
// test's own: the rules start adds (kept on a second run, replaced when the
// ports change), stop removing exactly those and nothing else, connections to
// ports 443 and 80 reaching kestle, and the refusals when the packet filter may
// not be changed. Needs root, as CI runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

using testing::Process;
using testing::RunCommand;
using testing::TempDir;
using namespace std::chrono_literals;

// Both scripts are run by path from the source tree and are always pasted into shell text inside
// single quotes, so the tests exercise the checked-in versions.
const std::string kStart = KESTLE_SOURCE_DIR "/scripts/start.sh";
const std::string kStop = KESTLE_SOURCE_DIR "/scripts/stop.sh";

// The rules of one redirection as `iptables -S` lists them.
std::vector<std::string> redirectRules(int https_to, int http_to) {
  // Four rules, chain by chain: PREROUTING 443, PREROUTING 80, OUTPUT 443, OUTPUT 80. For example,
  // redirectRules(9443, 9080) pairs 443 with 9443 and 80 with 9080 in each chain. The order does
  // not matter to callers because withRedirect sorts.
  std::vector<std::string> out;
  for (const char* chain : {"PREROUTING", "OUTPUT"}) {
    for (const auto& [from, to] : {std::pair{443, https_to}, std::pair{80, http_to}}) {
      // The "-m tcp" matches the form `iptables -S` lists. The "added" lines that start.sh prints
      // (checked below) lack it, so the two texts are not interchangeable.
      out.push_back(
          fmt::format("-A {} -p tcp -m addrtype --dst-type LOCAL -m tcp --dport {} -m comment --comment "
                      "kestle-port-redirect -j REDIRECT --to-ports {}",
                      chain, from, to));
    }
  }
  return out;
}

// Each test gets its own TempDir holding a fake kestle script. Every scenario runs in a fresh
// network namespace, so rule changes never touch the host's packet filter.
class PortRedirect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root, a CI run fails outright, while a local run skips.
    if (::geteuid() != 0) {
      if (testing::InCI()) FAIL() << "the port redirection tests need root (a network namespace, iptables)";
      GTEST_SKIP() << "not root";
    }
    KESTLE_REQUIRE_TOOL("unshare");
    KESTLE_REQUIRE_TOOL("iptables");
    KESTLE_REQUIRE_TOOL("ip6tables");
    // setpriv is needed by the "not root" refusal case; ip6tables is needed because both the
    // scripts and `snap` handle the IPv6 nat table.
    KESTLE_REQUIRE_TOOL("setpriv");
    // Another user must be able to run the stand-in for kestle.
    ::chmod(dir_.path().c_str(), 0755);
    // The script prints the calling user and its arguments, so tests can see whom start.sh
    // launched it as and with which flags, through lines such as "kestle as root: ...".
    testing::WriteFile(fake(), "#!/bin/sh\necho \"kestle as $(id -un): $*\"\n");
    ::chmod(fake().c_str(), 0755);
  }
  std::string fake() const { return dir_ / "fake-kestle"; }

  // Runs `script` with bash in a new network namespace that already holds
  // rules of someone else's. `snap NAME` prints the nat rules of both families
  // under "== NAME", which `sections` splits up.
  testing::CommandResult inNamespace(const std::string& script) {
    // The three seeded rules (two IPv4, one IPv6) are what every "before" snapshot holds.
    // `{{`/`}}` escape shell braces from fmt. `snap` keeps only "-A" lines and marks IPv6 ones
    // with "v6 ".
    testing::WriteFile(dir_ / "scenario.sh", fmt::format(R"(
set -u
export KESTLE_BIN='{}'
snap() {{ echo "== $1"; iptables -t nat -S | grep '^-A'; ip6tables -t nat -S | grep '^-A' | sed 's/^/v6 /'; }}
iptables -t nat -A OUTPUT -p tcp --dport 8080 -j REDIRECT --to-ports 8081
iptables -t nat -A PREROUTING -p tcp --dport 443 -j ACCEPT
ip6tables -t nat -A OUTPUT -p tcp --dport 8080 -j REDIRECT --to-ports 8081
{}
)",
                                                         fake(), script));
    // `unshare --net` starts with empty nat tables, so a snapshot shows only the seeded rules plus
    // whatever the script under test adds.
    return RunCommand(fmt::format("unshare --net bash '{}'", dir_ / "scenario.sh"));
  }
  // Lines before the first "== NAME" header are dropped, and so are lines that are not rules (such
  // as the fake's output). A repeated header appends to the same section.
  static std::map<std::string, std::vector<std::string>> sections(const std::string& out) {
    std::map<std::string, std::vector<std::string>> result;
    std::istringstream in(out);
    std::string line;
    std::vector<std::string>* current = nullptr;
    while (std::getline(in, line)) {
      if (line.starts_with("== ")) {
        // Indexing creates the section even when no rules follow, so an empty snapshot compares as
        // an empty vector.
        current = &result[line.substr(3)];
      } else if (current != nullptr && (line.starts_with("-A ") || line.starts_with("v6 -A "))) {
        current->push_back(line);
      }
    }
    // Sorting lets comparisons ignore the order in which iptables lists rules.
    for (auto& [name, rules] : result) std::ranges::sort(rules);
    return result;
  }
  // Adds each redirect rule twice, plain and with the "v6 " mark `snap` uses. With the three
  // seeded rules, the result has 3 + 8 = 11 entries.
  static std::vector<std::string> withRedirect(std::vector<std::string> rules, int https_to, int http_to) {
    for (const auto& r : redirectRules(https_to, http_to)) {
      rules.push_back(r);
      rules.push_back("v6 " + r);
    }
    std::ranges::sort(rules);
    return rules;
  }

  TempDir dir_;
};

TEST_F(PortRedirect, StopRemovesExactlyWhatStartAdded) {
  // The steps run in order: start with a flag, start again unchanged, start with LISTEN_PORT
  // changed, stop twice, then a start under SUDO_USER=nobody. There is no `set -e`, so the
  // scenario's status is that of the last start.
  const auto r = inNamespace(fmt::format(R"(
snap before
'{start}' --routes-file r.yaml; snap start
'{start}'; snap again
LISTEN_PORT=8443 '{start}'; snap ports
'{stop}'; snap stop
'{stop}'; snap stopped
SUDO_USER=nobody '{start}'
)",
                                         fmt::arg("start", kStart), fmt::arg("stop", kStop)));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto s = sections(r.out);
  const auto& before = s["before"];
  // Three means the two IPv4 seeds plus the one IPv6 seed.
  ASSERT_EQ(before.size(), 3u) << r.out;

  EXPECT_EQ(s["start"], withRedirect(before, 9443, 9080)) << r.out;
  // A second start with the same ports must leave exactly the same rules, not duplicates.
  EXPECT_EQ(s["again"], withRedirect(before, 9443, 9080)) << r.out;
  // Only the HTTPS target moves to 8443; the HTTP target stays 9080.
  EXPECT_EQ(s["ports"], withRedirect(before, 8443, 9080)) << r.out;
  // The seeded PREROUTING rule on port 443 must survive, so stop may not remove rules by port
  // alone.
  EXPECT_EQ(s["stop"], before) << r.out;
  // A second stop on a clean table changes nothing.
  EXPECT_EQ(s["stopped"], before) << r.out;

  // Every change is printed; kestle starts in the foreground with the flags
  // given, as the user who called sudo when there is one.
  for (const std::string line :
       {"start.sh: added    iptables -t nat -A PREROUTING -p tcp -m addrtype --dst-type LOCAL --dport 443 -m "
        "comment --comment kestle-port-redirect -j REDIRECT --to-ports 9443\n",
        "start.sh: in place ip6tables -t nat -A OUTPUT -p tcp -m addrtype --dst-type LOCAL --dport 80 -m comment "
        "--comment kestle-port-redirect -j REDIRECT --to-ports 9080\n",
        "start.sh: removed  iptables -t nat -A OUTPUT -p tcp -m addrtype --dst-type LOCAL -m tcp --dport 443 -m "
        "comment --comment kestle-port-redirect -j REDIRECT --to-ports 9443\n",
        "stop.sh: removed  ip6tables -t nat -A PREROUTING -p tcp -m addrtype --dst-type LOCAL -m tcp --dport 80 -m "
        "comment --comment kestle-port-redirect -j REDIRECT --to-ports 9080\n",
        "stop.sh: no kestle port redirection in place; nothing changed\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  // Extra arguments pass through after --port-redirect, and without SUDO_USER the fake runs as
  // root.
  EXPECT_NE(r.out.find("kestle as root: --port-redirect --routes-file r.yaml\n"), std::string::npos) << r.out;
  // With SUDO_USER set, the fake runs as that user.
  EXPECT_NE(r.out.find("kestle as nobody: --port-redirect\n"), std::string::npos) << r.out;
}

TEST_F(PortRedirect, RefusesWhenThePacketFilterMayNotChange) {
  struct Case {
    const char* name;
    std::string run;  // how the script is called; {script} is its path
    std::string message;
  };
  // Each case runs against both scripts, six runs in all. "{script}" is filled into both the call
  // and the expected message.
  const Case cases[] = {
      {"not root", "setpriv --reuid=65534 --regid=65534 --clear-groups '{script}'",
       "changing the packet filter needs root: run  sudo {script}\n"},
      {"no iptables", "PATH=/usr/bin '{script}'", "iptables is not installed (Debian package iptables)\n"},
      {"no rights in this namespace", "unshare --user --map-root-user '{script}'",
       "iptables cannot change the nat table here: "},
  };
  for (const auto& c : cases) {
    for (const auto& [name, script] : {std::pair{"start.sh", kStart}, std::pair{"stop.sh", kStop}}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, name));
      // fmt::runtime is needed because these format strings are only known at run time.
      const std::string run = fmt::format(fmt::runtime(c.run), fmt::arg("script", script));
      // `echo "status $?"` records the script's own exit code, since the scenario goes on to take
      // the "after" snapshot.
      const auto r = inNamespace(fmt::format("snap before\n{}; echo \"status $?\"\nsnap after\n", run));
      auto s = sections(r.out);
      EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out << r.err;
      EXPECT_NE(
          r.err.find(fmt::format("{}: {}", name, fmt::format(fmt::runtime(c.message), fmt::arg("script", script)))),
          std::string::npos)
          << r.err;
      // A refusal must leave every nat rule as it was.
      EXPECT_EQ(s["after"], s["before"]);
      // Nor may the fake kestle have been started.
      EXPECT_EQ(r.out.find("kestle as"), std::string::npos) << r.out;
    }
  }
  // Ports the redirection cannot point at.
  const auto r =
      inNamespace(fmt::format("snap before\nLISTEN_PORT=0x24e3 '{}'; echo \"status $?\"\nsnap after\n", kStart));
  EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("start.sh: LISTEN_PORT and HTTP_PORT must be ports in 1..65535 for the redirection (got "
                       "'0x24e3')\n"),
            std::string::npos)
      << r.err;
  auto s = sections(r.out);
  EXPECT_EQ(s["after"], s["before"]);
}

// The real program behind the redirection: HTTPS on 443 and the redirect on 80
// reach its listeners on 9443 and 9080.
TEST_F(PortRedirect, ConnectionsToTheStandardPortsReachKestle) {
  KESTLE_REQUIRE_TOOL("nsenter");
  KESTLE_REQUIRE_TOOL("curl");
  ::mkdir((dir_ / "certs").c_str(), 0755);
  ASSERT_TRUE(testing::MakeCertPair(dir_ / "certs", "e2e.test", dir_.path()));
  testing::WriteFile(dir_ / "routes.yaml", "routes: []\n");
  // The sh wrapper brings up loopback in the new namespace before exec-ing start.sh ($0) with its
  // arguments. Unsetting SUDO_USER, LISTEN_PORT and HTTP_PORT gives a root run on the 9443/9080
  // defaults.
  Process kestle("/usr/bin/unshare", {.args = {"--net", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", kStart,
                                               "--routes-file", dir_ / "routes.yaml", "--certs-dir", dir_ / "certs"},
                                      .env = {{"KESTLE_BIN", KESTLE_BINARY},
                                              {"BASE_DOMAIN", "e2e.test"},
                                              {"DOCKER_HOST", "unix://" + (dir_ / "no-engine.sock")}},
                                      .unset_env = {"SUDO_USER", "LISTEN_PORT", "HTTP_PORT"}});
  ASSERT_TRUE(kestle.WaitForStdout("kestle ready on *.e2e.test", 20s)) << kestle.Stderr();
  // kestle.pid() stays in the namespace unshare made because each step execs, so nsenter joins
  // kestle's namespace.
  const std::string in_ns = fmt::format("nsenter --net=/proc/{}/ns/net ", kestle.pid());

  const auto https = RunCommand(
      in_ns +
      fmt::format("curl -sS --cacert '{}' --resolve kestle.e2e.test:443:127.0.0.1 https://kestle.e2e.test/api/health",
                  dir_ / "ca.pem"));
  EXPECT_EQ(https.out, "{\"status\":\"ok\"}\n") << https.err;
  // Port 80 goes to kestle's redirect listener, which must answer 301 and keep the path and query.
  const auto http = RunCommand(in_ns +
                               "curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' "
                               "--resolve kestle.e2e.test:80:127.0.0.1 http://kestle.e2e.test/x?y=1");
  EXPECT_EQ(http.out, "301 https://kestle.e2e.test/x?y=1") << http.err;

  kestle.Signal(SIGTERM);
  // SIGTERM must end kestle with status 0.
  EXPECT_EQ(kestle.Wait(), 0);
}

}  // namespace
}  // namespace kestle
