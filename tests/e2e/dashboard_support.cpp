/*
 * Runs the fixture kestle for the dashboard end-to-end tests and talks to it with curl. A Kestle
 * is constructed (temporary folder, certificate pair for e2e.test, routes file), optionally gets
 * new routes, is started on free ports with a controlled environment, and is then queried with
 * Get, which builds a curl command for Curl to run and parse into an Answer. The destructor stops
 * the process. Masked makes JSON answers comparable as fixed texts.
 */
#include "dashboard_support.hpp"

#include <csignal>
#include <filesystem>
#include <regex>

namespace kestle::testing::dashboard {

// This is a linear search that returns the first match. Names are stored lower case, so callers
// must pass lower-case names.
std::optional<std::string> Answer::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// When curl fails, the Answer keeps status 0 and an empty body, and error holds curl's stderr or
// its exit code.
Answer Curl(const std::string& command_args) {
  const auto r = RunCommand("curl -sS -i " + command_args);
  Answer a;
  if (r.status != 0) {
    a.error = r.err.empty() ? "curl exit " + std::to_string(r.status) : r.err;
    return a;
  }
  // -i writes every head (interim 1xx ones too), then the body.
  std::string_view rest = r.out;
  // Each pass takes one head. Interim 1xx heads come before the final one, and headers is cleared
  // for every head, so only the final head's fields remain.
  for (;;) {
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      a.error = "no response head in: " + r.out;
      return a;
    }
    std::string_view head = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    const auto space = status_line.find(' ');
    // The status is the three characters after the first space; "HTTP/1.1 206 Partial Content"
    // gives 206.
    a.status = std::stoi(std::string(status_line.substr(space + 1, 3)));
    a.headers.clear();
    std::string_view fields = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!fields.empty()) {
      const auto eol = fields.find("\r\n");
      const std::string_view line = fields.substr(0, eol);
      const auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Leading spaces are stripped from the value and trailing ones kept. A line without a colon
      // becomes a name with an empty value.
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::move(name), std::string(value));
      if (eol == std::string_view::npos) break;
      fields.remove_prefix(eol + 2);
    }
    // A 101 also ends the heads, because after an upgrade whatever follows is no longer an HTTP
    // head.
    if (a.status >= 200 || a.status == 101) break;
  }
  a.body = std::string(rest);
  return a;
}

std::string Masked(const std::string& json_text) {
  static const std::regex kWhole(R"re("(uptimeSec|uptime|timestamp|lastRequestAt)":\d+)re");
  static const std::regex kMillis(R"re("(durationMs|avgDurationMs)":[-0-9.e+]+)re");
  // The version is masked only when it is 40 lowercase hex digits or "dev". Any other value stays
  // visible and fails an exact comparison.
  static const std::regex kVersion(R"re("version":"([0-9a-f]{40}|dev)")re");
  std::string out = std::regex_replace(json_text, kWhole, "\"$1\":N");
  out = std::regex_replace(out, kMillis, "\"$1\":D");
  return std::regex_replace(out, kVersion, "\"version\":V");
}

bool InContainer() { return std::filesystem::exists("/.dockerenv"); }

std::string FixtureBinary() { return KESTLE_FIXTURE_BINARY; }

Kestle::Kestle(const std::string& routes) {
  std::filesystem::create_directories(dir_ / "certs");
  EXPECT_TRUE(MakeCertPair(dir_ / "certs", "e2e.test", dir_.path()));
  WriteRoutes(routes);
}

Kestle::~Kestle() { Stop(); }

void Kestle::WriteRoutes(const std::string& content) { WriteFile(RoutesFile(), content); }

::testing::AssertionResult Kestle::Start(std::vector<std::string> args, std::map<std::string, std::string> env,
                                         int listen_port) {
  // A listen_port of 0 means any free port. The HTTP port is always chosen fresh.
  port_ = listen_port != 0 ? listen_port : FreePort();
  http_port_ = FreePort();
  args.insert(args.end(), {"--listen-port", std::to_string(port_), "--http-port", std::to_string(http_port_),
                           "--routes-file", RoutesFile(), "--certs-dir", CertsDir()});
  // map::emplace does not replace an existing key, so values the caller put in env win over these
  // defaults.
  env.emplace("BASE_DOMAIN", "e2e.test");
  // Keeps host address detection away from this machine's real gateway.
  env.emplace("HOST_GATEWAY_IP", "127.0.0.1");
  // Removing inherited VITE_DEV_URL and Docker variables stops the runner's environment from
  // switching the dashboard or container mode.
  process_.emplace(KESTLE_FIXTURE_BINARY,
                   Process::Options{.args = args,
                                    .env = env,
                                    .unset_env = {"VITE_DEV_URL", "DOCKER_HOST", "DOCKER_API_VERSION",
                                                  "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"}});
  return process_->WaitForStdout("kestle ready on");
}

void Kestle::Stop() {
  // Does nothing if the process was never started, which also covers the destructor of an
  // unstarted Kestle.
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait();
}

Answer Kestle::Get(const std::string& path, const std::string& args, const std::string& host) {
  // After UseHTTPSPort, requests go to that port instead of the listen port.
  const std::string authority = host + ":" + std::to_string(https_port_ != 0 ? https_port_ : port_);
  // --path-as-is keeps dot segments and double slashes as the tests wrote them. --resolve maps the
  // name to loopback, so SNI and Host carry the test host while the test CA is trusted.
  return Curl("--http1.1 --path-as-is --cacert '" + CaFile() + "' --resolve " + authority + ":127.0.0.1 " + args +
              " 'https://" + authority + path + "'");
}

}  // namespace kestle::testing::dashboard
