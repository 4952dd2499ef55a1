// The real binary's process frame: start and ready lines, stop on signals,
// exit statuses for malformed command lines, help and rejected settings.
#include <csignal>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

using testing::Process;
using testing::TempDir;
using namespace std::chrono_literals;

// Arguments for a start that needs nothing from the machine: static-only mode
// on free loopback ports with an empty routes file.
Process::Options quietStart(const TempDir& dir) {
  // An explicit empty list is needed, because a missing or empty routes file stops the start with
  // status 1.
  testing::WriteFile(dir / "routes.yaml", "routes: []\n");
  // FreePort is called twice, so the HTTPS and HTTP listeners get separate ports.
  return {
      .args = {"--static-only", "--listen-port", std::to_string(testing::FreePort()), "--http-port",
               std::to_string(testing::FreePort()), "--routes-file", dir / "routes.yaml", "--certs-dir", dir / "certs"},
      .env = {{"BASE_DOMAIN", "frame.test"}}};
}

TEST(Frame, SigtermAndSigintStopWithStatusZero) {
  // Each signal gets a fresh directory and process, so the two runs share no ports or files.
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    Process p(KESTLE_BINARY, quietStart(dir));
    ASSERT_TRUE(p.WaitForStdout("kestle ready on *.frame.test (dashboard: kestle.frame.test)"));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(10s), 0);
    const std::string out = p.Stdout(true);
    EXPECT_NE(out.find("INFO  kestle starting..."), std::string::npos) << out;
    EXPECT_NE(out.find("INFO  Shutting down..."), std::string::npos) << out;
    // The EXPECT_NE checks above catch a missing line. These checks then fix the order: starting,
    // then ready, then shutting down.
    EXPECT_LT(out.find("kestle starting..."), out.find("kestle ready on"));
    EXPECT_LT(out.find("kestle ready on"), out.find("Shutting down..."));
  }
}

TEST(Frame, SignalDuringStartDoesNotCutItShort) {
  TempDir dir;
  Process p(KESTLE_BINARY, quietStart(dir));
  // The signal arrives as soon as start begins. Start must still reach "ready" before shutting
  // down, and the process still exits with 0.
  ASSERT_TRUE(p.WaitForStdout("kestle starting..."));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  const std::string out = p.Stdout(true);
  ASSERT_NE(out.find("kestle ready on"), std::string::npos) << out;
  EXPECT_LT(out.find("kestle ready on"), out.find("Shutting down..."));
}

TEST(Frame, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_start;  // the parser's message (empty for -h)
    std::string stdout_part;   // for rejected settings
  };
  // Parse errors exit with 2 and help with 0, both with usage on stderr. Rejected flag
  // combinations exit with 1 and are logged to stdout.
  const Case cases[] = {
      {{"--listen-port", "abc"}, 2, "invalid value \"abc\" for flag -listen-port: parse error\nUsage of ", ""},
      {{"--nope"}, 2, "flag provided but not defined: -nope\nUsage of ", ""},
      {{"-h"}, 0, "Usage of ", ""},
      {{"--help"}, 0, "Usage of ", ""},
      {{"--loopback-address", "127.0.0.1"}, 1, "", "ERROR kestle: --loopback-address requires --static-only"},
      {{"--static-only", "--port-redirect"},
       1,
       "",
       "ERROR kestle: --static-only cannot be combined with --port-redirect"},
  };
  for (const auto& c : cases) {
    Process p(KESTLE_BINARY, {.args = c.args});
    ASSERT_EQ(p.Wait(10s), c.status) << c.args[0];
    // Statuses 0 and 2 come from the flag parser. Status 1 comes from the settings check, which
    // writes only to stdout.
    if (c.status != 1) {
      // rfind(x, 0) can only match at position 0, so a result of 0 means stderr starts with x.
      EXPECT_EQ(p.Stderr().rfind(c.stderr_start, 0), 0u) << p.Stderr();
      // This flag's description in the usage text shows the full flag listing was printed, not
      // just the heading.
      EXPECT_NE(p.Stderr().find("  -static-only\n    \tLoopback HTTP/HTTPS"), std::string::npos);
      EXPECT_EQ(p.Stdout(), "");
    } else {
      EXPECT_NE(p.Stdout(true).find(c.stdout_part), std::string::npos) << p.Stdout(true);
      EXPECT_EQ(p.Stderr(), "");
    }
  }
}

TEST(Frame, UsageHeadingNamesTheProgramAsInvoked) {
  Process p(KESTLE_BINARY, {.args = {"-h"}});
  ASSERT_EQ(p.Wait(10s), 0);
  // The heading must name the path exactly as it was passed to exec, here KESTLE_BINARY.
  EXPECT_EQ(p.Stderr().rfind(std::string("Usage of ") + KESTLE_BINARY + ":\n", 0), 0u) << p.Stderr();
}

}  // namespace
}  // namespace kestle
