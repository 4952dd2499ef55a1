#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestle::app {

/// The container a running instance says it runs in.
struct ReportedContainer {
  std::string ContainerName;
  std::string ComposeProject;
  std::string WorkingDir;
};

/// One expected host as a running instance reports it.
struct ReportedExpected {
  std::string Host;
  std::string Why;
  bool Routed = false;
};

/// The part of a running instance's self report that the doctor reads.
/// Missing keys (and null values) leave the zero value; other keys are ignored.
struct SelfReport {
  std::int64_t UptimeSec = 0;
  std::string RoutesFileHost;
  std::string CertsDirHost;
  bool InDocker = false;
  bool StaticOnly = false;
  std::string LoopbackAddress;
  std::vector<std::string> CertDomains;
  std::string PidHostNote;
  ReportedContainer Container;
  std::string RestartCommand;
  std::vector<ReportedExpected> Expected;
};

/// Decodes a self report document; fails on text that is not JSON or on a
/// value of the wrong type for a key the doctor reads.
Result<SelfReport> DecodeSelfReport(std::string_view body);

/// GET https://<dashboard_host>/api/self on port 443, verified against the
/// system's trusted roots for that name (SSL_CERT_FILE and SSL_CERT_DIR are
/// honoured), with no proxy from the environment and 3 s for everything
/// (connecting, the handshake, the answer and its body). A status other than
/// 200 is the error "HTTP <status>".
Result<SelfReport> fetchSelf(const std::string& dashboard_host);

/// `kestle doctor [flags]`: resolves the settings from `args` as the proxy
/// would, prints them, asks the running instance for its self report and
/// prints the diagnosis on standard output. Returns the exit status: 0 when
/// the instance answered and every expected host is routed, 1 when settings
/// are rejected (message on standard error), the instance cannot be asked,
/// or an expected host has no route.
int runDoctor(std::span<const std::string> args);

}  // namespace kestle::app
