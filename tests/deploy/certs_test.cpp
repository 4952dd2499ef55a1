// scripts/certs.sh: the wildcard pair for the base domain, signed by mkcert's
// CA when mkcert is installed (which the script adds to the system's trusted
// roots) and by the project's own CA otherwise, under the file names kestle's
// certificate store looks for, and served by kestle. The mkcert runs change
// the trusted roots only in a private mount namespace, so they need root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "private_trust.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

namespace fs = std::filesystem;
using testing::Process;
using testing::RunCommand;
using testing::TempDir;
using namespace std::chrono_literals;

struct Maker {
  const char* name;
  bool mkcert;
  friend void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }
};

class CertsScript : public ::testing::TestWithParam<Maker> {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("openssl");
    KESTLE_REQUIRE_TOOL("curl");
    if (GetParam().mkcert) {
      KESTLE_REQUIRE_TOOL("mkcert");
      KESTLE_REQUIRE_TOOL("unshare");
      KESTLE_REQUIRE_TOOL("/usr/sbin/update-ca-certificates");
      if (::geteuid() != 0) {
        if (testing::InCI()) FAIL() << "the mkcert runs need root (a private mount namespace)";
        GTEST_SKIP() << "not root";
      }
      trust_ = std::make_unique<testing::PrivateTrust>(dir_.path());
      ASSERT_TRUE(trust_->error().empty()) << trust_->error();
      return;
    }
    // A PATH with every program of /usr/bin but mkcert.
    fs::create_directories(dir_ / "bin");
    for (const auto& entry : fs::directory_iterator("/usr/bin")) {
      if (entry.path().filename() != "mkcert") fs::create_symlink(entry.path(), dir_ / "bin" / entry.path().filename());
    }
  }

  // Runs `command` where the trusted roots are the test's copies (mkcert) or
  // the system's (the own CA, which leaves them alone).
  testing::CommandResult trusted(const std::string& command) {
    return RunCommand(trust_ ? trust_->Wrap(command) : command);
  }

  // Runs the script for the base domain e2e.test with `args`.
  testing::CommandResult certs(const std::string& args = "") {
    const std::string path = GetParam().mkcert ? std::string(std::getenv("PATH")) : dir_ / "bin";
    return trusted(fmt::format(
        "cd '{}' && env -u JAVA_HOME PATH='{}' HOME='{}' CAROOT='{}' BASE_DOMAIN=e2e.test CERTS_DIR=./certs '{}' {}",
        dir_.path(), path, dir_.path(), dir_ / "mkcert", KESTLE_SOURCE_DIR "/scripts/certs.sh", args));
  }
  std::string cert() const { return dir_ / "certs/e2e.test.pem"; }
  std::string key() const { return dir_ / "certs/e2e.test-key.pem"; }
  std::string ca() const { return GetParam().mkcert ? dir_ / "mkcert/rootCA.pem" : dir_ / "certs/ca/ca.pem"; }

  TempDir dir_;
  std::unique_ptr<testing::PrivateTrust> trust_;
};

TEST_P(CertsScript, MakesAPairThatKestleServes) {
  const auto made = certs();
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.err.find("certs: made ./certs/e2e.test.pem"), std::string::npos) << made.err;

  // Signed by the CA the script names, for the wildcard and the domain itself.
  const auto verify = RunCommand(fmt::format("openssl verify -CAfile '{}' '{}'", ca(), cert()));
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  const auto names = RunCommand(fmt::format("openssl x509 -noout -ext subjectAltName -in '{}'", cert()));
  EXPECT_NE(names.out.find("DNS:*.e2e.test"), std::string::npos) << names.out;
  EXPECT_NE(names.out.find("DNS:e2e.test"), std::string::npos) << names.out;
  struct stat st {};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the private key is readable by others";

  // kestle loads it from the folder and completes a verified handshake with it.
  const int port = testing::FreePort();
  testing::WriteFile(dir_ / "routes.yaml", "routes: []\n");
  Process p(KESTLE_BINARY, {.args = {"--static-only", "--listen-port", std::to_string(port), "--http-port",
                                     std::to_string(testing::FreePort()), "--routes-file", dir_ / "routes.yaml",
                                     "--certs-dir", dir_ / "certs"},
                            .env = {{"BASE_DOMAIN", "e2e.test"}}});
  ASSERT_TRUE(p.WaitForStdout("kestle ready on *.e2e.test"));
  EXPECT_NE(p.Stdout(true).find("Loaded cert for *.e2e.test"), std::string::npos) << p.Stdout(true);
  const auto health = RunCommand(
      fmt::format("curl -sS --cacert '{}' --resolve kestle.e2e.test:{}:127.0.0.1 https://kestle.e2e.test:{}/api/health",
                  ca(), port, port));
  EXPECT_EQ(health.out, "{\"status\":\"ok\"}\n") << health.err;

  if (!GetParam().mkcert) return;
  // mkcert's CA is among the trusted roots where the script ran, so clients
  // that trust the system (curl, kestle doctor) need no --cacert; the real
  // system's roots stayed as they were.
  const auto system = trusted(
      fmt::format("curl -sS --resolve kestle.e2e.test:{}:127.0.0.1 https://kestle.e2e.test:{}/api/health", port, port));
  EXPECT_EQ(system.out, "{\"status\":\"ok\"}\n") << system.err << made.err;
  EXPECT_NE(RunCommand(fmt::format("openssl verify '{}'", cert())).status, 0);
}

TEST_P(CertsScript, KeepsAPairUnlessForced) {
  ASSERT_EQ(certs().status, 0);
  const std::string first = testing::ReadFile(cert());
  const std::string first_ca = testing::ReadFile(ca());

  const auto again = certs();
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("certs: kept ./certs/e2e.test.pem"), std::string::npos) << again.err;
  EXPECT_EQ(testing::ReadFile(cert()), first);

  // A new pair from the same CA, so that whoever trusts it keeps trusting.
  const auto forced = certs("--force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(testing::ReadFile(cert()), first);
  EXPECT_EQ(testing::ReadFile(ca()), first_ca);
  EXPECT_EQ(RunCommand(fmt::format("openssl verify -CAfile '{}' '{}'", ca(), cert())).status, 0);

  EXPECT_EQ(certs("--bogus").status, 2);
}

INSTANTIATE_TEST_SUITE_P(Makers, CertsScript, ::testing::Values(Maker{"mkcert", true}, Maker{"own_ca", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestle
