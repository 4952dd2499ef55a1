// The real binary following its routes file: strict start, live edits, refused
// updates that keep the last good routes, and edits after an editor-style
// replace-by-rename.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

using testing::Process;
using testing::TempDir;
using namespace std::chrono_literals;

class LiveConfig : public ::testing::Test {
 protected:
  Process::Options options() {
    // FreePort is called on every call, so each Process started in a test gets new ports while
    // sharing the same routes file.
    return {.args = {"--static-only", "--listen-port", std::to_string(testing::FreePort()), "--http-port",
                     std::to_string(testing::FreePort()), "--routes-file", routes(), "--certs-dir", dir_ / "certs"},
            .env = {{"BASE_DOMAIN", "e2e.test"}}};
  }
  std::string routes() const { return dir_ / "routes.yaml"; }
  void write(const std::string& content) { testing::WriteFile(routes(), content); }

  TempDir dir_;
};

TEST_F(LiveConfig, StartInstallsRoutesAndCertificates) {
  // Only this test creates the certificates, so it can check that the base-domain certificate
  // loads and the missing-cert warning stays silent.
  std::filesystem::create_directories(dir_ / "certs");
  ASSERT_TRUE(testing::MakeCertPair(dir_ / "certs", "e2e.test", dir_.path()));
  write(
      "routes:\n  - hosts: [a.e2e.test, b.e2e.test]\n    target: 3000\n"
      "expect:\n  - host: a.e2e.test\n");
  Process p(KESTLE_BINARY, options());
  ASSERT_TRUE(p.WaitForStdout("kestle ready on *.e2e.test"));
  const std::string out = p.Stdout(true);
  // One route with two hosts counts as 2 static routes and logs one "+" line per host. `expect`
  // entries are counted separately.
  for (const char* line :
       {"INFO  Loaded 2 static route(s), 0 TCP route(s), 0 passthrough domain(s), 1 expected host(s)\n",
        "+     a.e2e.test/ -> http://127.0.0.1:3000\n", "+     b.e2e.test/ -> http://127.0.0.1:3000\n",
        "INFO  Loaded cert for *.e2e.test\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("No cert for the base domain"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(LiveConfig, BadFileAtStartEndsWithStatusOne) {
  struct Case {
    std::string content;  // empty: no file at all
    std::string error;
  };
  // Every case must fail with 1 before any server listens.
  const Case cases[] = {
      {"", "kestle: provider file update: "},
      {"   \n", "kestle: provider file update: routes document is empty; use routes: [] to explicitly clear routes"},
      {"version: 2\n",
       "kestle: provider file update: routes document requires routes, tcp, passthrough or expect; use routes: [] "
       "to clear routes"},
      {"routes: []\ntcp:\n  - host: db.e2e.test\n    target: db:5432\n    listen: 5432\n",
       "kestle: --static-only forbids TCP routes and SNI passthrough; remove tcp and passthrough entries"},
  };
  for (const auto& c : cases) {
    // The file is removed first so the empty case really has no file. The result is ignored
    // because the file may not exist yet.
    std::remove(routes().c_str());
    if (!c.content.empty()) write(c.content);
    Process p(KESTLE_BINARY, options());
    EXPECT_EQ(p.Wait(10s), 1);
    const std::string out = p.Stdout(true);
    EXPECT_NE(out.find("ERROR " + c.error), std::string::npos) << out;
    EXPECT_EQ(out.find("kestle ready"), std::string::npos) << out;
    EXPECT_EQ(out.find("HTTPS server on"), std::string::npos) << out;
  }
}

TEST_F(LiveConfig, EditsApplyAndBadEditsKeepTheLastRoutes) {
  write("routes:\n  - host: a.e2e.test\n    target: 3000\n");
  Process p(KESTLE_BINARY, options());
  ASSERT_TRUE(p.WaitForStdout("kestle ready on"));

  // An edit in place: the new target is added, then the old one removed.
  write("routes:\n  - host: a.e2e.test\n    target: 3001\n");
  // The test waits for the removal, the later of the two lines, so both lines are in the output
  // checked below.
  ASSERT_TRUE(p.WaitForStdout("-     a.e2e.test/ -> http://127.0.0.1:3000"));
  std::string out = p.Stdout(true);
  EXPECT_LT(out.find("+     a.e2e.test/ -> http://127.0.0.1:3001"),
            out.find("-     a.e2e.test/ -> http://127.0.0.1:3000"));
  EXPECT_NE(out.find("INFO  Routes file changed, reloading..."), std::string::npos);

  // Truncating and breaking the file are refused; nothing is removed.
  write("");
  ASSERT_TRUE(
      p.WaitForStdout("ERROR Rejected route update (keeping last accepted routes): provider file update: "
                      "routes document is empty; use routes: [] to explicitly clear routes"));
  // A mapping where a sequence is required is refused too.
  write("routes: {}\n");
  ASSERT_TRUE(
      p.WaitForStdout("ERROR Rejected route update (keeping last accepted routes): provider file update: "
                      "routes must be an explicit sequence; use [] to clear it"));
  // Neither refused edit removed the 3001 route.
  EXPECT_EQ(p.Stdout(true).find("-     a.e2e.test/ -> http://127.0.0.1:3001"), std::string::npos);

  // Fixing the file applies it.
  write("routes:\n  - host: b.e2e.test\n    target: 3002\n");
  ASSERT_TRUE(p.WaitForStdout("+     b.e2e.test/ -> http://127.0.0.1:3002"));
  ASSERT_TRUE(p.WaitForStdout("-     a.e2e.test/ -> http://127.0.0.1:3001"));

  // Replace the file by rename, as editors do; later in-place edits must still apply.
  testing::WriteFile(dir_ / "routes.yaml.new", "routes:\n  - host: c.e2e.test\n    target: 3003\n");
  ASSERT_EQ(std::rename((dir_ / "routes.yaml.new").c_str(), routes().c_str()), 0);
  ASSERT_TRUE(p.WaitForStdout("+     c.e2e.test/ -> http://127.0.0.1:3003"));
  write("routes:\n  - host: d.e2e.test\n    target: 3004\n");
  ASSERT_TRUE(p.WaitForStdout("+     d.e2e.test/ -> http://127.0.0.1:3004"));
  ASSERT_TRUE(p.WaitForStdout("-     c.e2e.test/ -> http://127.0.0.1:3003"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace kestle
