#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

/// Shared pieces of the end-to-end tests of the dashboard host: a kestle
/// (built with the test's small dashboard tree) on free ports with a
/// certificate for the test domain, curl against it, and JSON texts with the
/// values that change from run to run masked.
namespace kestle::testing::dashboard {

/// An answer as curl saw it: the final status, the header fields (names in
/// lower case) and the body.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  ///< curl's standard error when it failed

  /// The value of the first field of that name (lower case), or none.
  std::optional<std::string> Header(const std::string& name) const;
};

/// A kestle built with the test dashboard tree, serving the base domain
/// "e2e.test" (dashboard kestle.e2e.test) with a certificate from a test CA.
class Kestle {
 public:
  /// Makes the certificate pair and writes `routes` as the routes file.
  explicit Kestle(const std::string& routes = "routes: []\n");
  ~Kestle();
  Kestle(const Kestle&) = delete;
  Kestle& operator=(const Kestle&) = delete;

  /// Starts kestle with `args` (ports, routes file and certificates folder
  /// are added), `env` added to BASE_DOMAIN; waits for the ready line.
  ::testing::AssertionResult Start(std::vector<std::string> args = {"--static-only"},
                                   std::map<std::string, std::string> env = {}, int listen_port = 0);
  /// Stops it with SIGTERM and waits for the exit.
  void Stop();

  /// curl over HTTP/1.1 to https://<host>:<port><path> with `args` before the
  /// URL; the name resolves to 127.0.0.1 and the test CA is trusted.
  Answer Get(const std::string& path, const std::string& args = "", const std::string& host = "kestle.e2e.test");

  /// Sends `Get` to this port instead of the listen port (the HTTPS server
  /// sits on 127.0.0.1:9444 when passthrough domains put the SNI router in front).
  void UseHTTPSPort(int port) { https_port_ = port; }

  void WriteRoutes(const std::string& content);
  const std::string& Dir() const { return dir_.path(); }
  std::string CaFile() const { return dir_ / "ca.pem"; }
  int Port() const { return port_; }
  int HTTPPort() const { return http_port_; }
  std::string RoutesFile() const { return dir_ / "routes.yaml"; }
  std::string CertsDir() const { return dir_ / "certs"; }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  int port_ = 0;
  int http_port_ = 0;
  int https_port_ = 0;
  std::optional<Process> process_;
};

/// Runs curl with `command_args` (shell words) and parses `-i` output.
Answer Curl(const std::string& command_args);

/// The JSON text with the values that differ between runs replaced:
/// "uptimeSec", "uptime", "timestamp", "lastRequestAt" by N, "durationMs",
/// "avgDurationMs" by D, and a 40-digit "version" (or "dev") by V.
std::string Masked(const std::string& json_text);

/// Whether kestle sees itself running in a container (the file /.dockerenv).
bool InContainer();

/// The path of the kestle binary built with the test dashboard tree.
std::string FixtureBinary();

}  // namespace kestle::testing::dashboard
