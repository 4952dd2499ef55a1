/*
 * Implements the helpers for tests against a real Docker Engine. A gtest global environment runs a
 * shell script once per process to start a private engine and records why it is unusable if the
 * script fails. Docker runs the CLI with the client variables removed, so only its -H argument
 * picks the engine. Sandbox gives each test a labelled network and records every container name so
 * that its destructor removes them. ProviderRun drives DockerProvider::Run on its own two-thread
 * io_context and copies each queued message into a list that the Wait methods block on through a
 * mutex and condition variable.
 */
#include "engine_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kestle::provider::docker::testing {
namespace {

using kestle::testing::Process;

// The path rests on the source folder the build passes in as KESTLE_SOURCE_DIR.
std::string script() { return std::string(KESTLE_SOURCE_DIR) + "/scripts/test-dockerd.sh"; }

// Walks PATH entry by entry, skipping empty ones. For "/opt/bin::/usr/bin" it tries
// /opt/bin/docker, then /usr/bin/docker. If nothing is executable, it falls back to
// /usr/bin/docker.
std::string dockerCli() {
  // The engine's own CLI matches its API best; any docker on PATH will do otherwise.
  if (::access("/usr/bin/docker", X_OK) == 0) return "/usr/bin/docker";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/docker").c_str(), X_OK) == 0) return dir + "/docker";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "/usr/bin/docker";
}

// The pid and a process-wide counter keep names distinct across concurrent test processes and
// across calls, e.g. "kt-net-4242-1". The counter is atomic because calls may come from several
// threads.
std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}", prefix, ::getpid(), ++counter);
}

// Drops the trailing newline, spaces and CRs that CLI output ends with.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Starts the private engine once per test process (the test script does
// nothing when it already answers) and stops it at the end only when this
// process started it; under CTest the engine fixture starts and stops it.
class EngineEnvironment : public ::testing::Environment {
 public:
  // On failure, the script's stderr and stdout become problem(), which EngineProblem exposes.
  // owned_ is set only when the script prints exactly "started"; any other successful output means
  // the engine was already running, and it is then left running.
  void SetUp() override {
    Process p("/bin/bash", {.args = {script(), "start", EngineDir()}});
    const auto status = p.Wait(120s);
    if (!status || *status != 0) {
      problem() = fmt::format("{} start {} failed: {}{}", script(), EngineDir(), p.Stderr(), p.Stdout());
      return;
    }
    problem().clear();
    owned_ = trimmed(p.Stdout()) == "started";
  }
  void TearDown() override {
    if (owned_) StopEngine(EngineDir());
  }
  // A function-local static, so it exists before SetUp runs. Its initial non-empty text makes any
  // read before a successful SetUp report the engine as unavailable.
  static std::string& problem() {
    static std::string text = "the test environment was not set up";
    return text;
  }

 private:
  bool owned_ = false;
};

// Registered during static initialisation, before main runs the tests; gtest takes ownership of
// the environment object.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

std::string EngineDir() { return KESTLE_TEST_DOCKERD_DIR; }

std::string EngineHost() { return "unix://" + EngineDir() + "/docker.sock"; }

const std::string& EngineProblem() { return EngineEnvironment::problem(); }

// Returns an empty string only on exit status 0; a wait that gives no status counts as failure.
std::string StartEngine(const std::string& dir, const std::map<std::string, std::string>& env) {
  Process p("/bin/bash", {.args = {script(), "start", dir}, .env = env});
  const auto status = p.Wait(120s);
  if (status && *status == 0) return {};
  return p.Stderr() + p.Stdout();
}

void StopEngine(const std::string& dir) {
  Process p("/bin/bash", {.args = {script(), "stop", dir}});
  if (!p.Wait(60s)) ADD_FAILURE() << "stopping the engine of " << dir << " did not finish";
}

CommandResult Docker(const std::vector<std::string>& args, const std::string& host, std::chrono::milliseconds timeout) {
  std::vector<std::string> all{"-H", host};
  all.insert(all.end(), args.begin(), args.end());
  // The client variables, including DOCKER_CONTEXT, are removed so they cannot override the -H
  // host placed first in the arguments.
  Process p(dockerCli(), {.args = all,
                          .unset_env = {"DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_API_VERSION",
                                        "DOCKER_CONTEXT"}});
  CommandResult result;
  const auto status = p.Wait(timeout);
  // A wait without a status becomes -1, so callers checking status != 0 treat a timeout as a
  // failure.
  result.status = status ? *status : -1;
  result.out = p.Stdout();
  result.err = p.Stderr();
  return result;
}

// The kestle.test=1 label marks the network as test-made. A failed create is reported but does not
// stop the test.
Sandbox::Sandbox(std::string host) : host_(std::move(host)), network_(uniqueName("kt-net")) {
  const auto r = Docker({"network", "create", "--label", "kestle.test=1", network_}, host_);
  if (r.status != 0) ADD_FAILURE() << "docker network create: " << r.err;
}

// FinishAsync runs first so every docker run started in parallel has ended before rm -f. All
// recorded names go to one rm -f. The network is removed last because Docker refuses to remove a
// network that still has containers attached. Results of both are ignored.
Sandbox::~Sandbox() {
  FinishAsync();
  if (!containers_.empty()) {
    std::vector<std::string> args{"rm", "-f"};
    args.insert(args.end(), containers_.begin(), containers_.end());
    Docker(args, host_);
  }
  Docker({"network", "rm", network_}, host_);
}

// Options must come before the image. Labels and extra options go in between, and "none" replaces
// the sandbox network when on_network is false.
std::vector<std::string> Sandbox::runArgs(const std::string& name, const ContainerOptions& options) const {
  std::vector<std::string> args{
      "run", "-d", "--name", name, "--label", "kestle.test=1", "--network", options.on_network ? network_ : "none"};
  for (const auto& [k, v] : options.labels) {
    args.push_back("--label");
    args.push_back(k + "=" + v);
  }
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  args.push_back(options.image);
  return args;
}

std::string Sandbox::Run(const std::string& prefix, ContainerOptions options) {
  const std::string name = uniqueName(prefix);
  // Recorded before docker runs, so a container created by a failed run is still removed.
  containers_.push_back(name);
  const auto r = Docker(runArgs(name, options), host_);
  if (r.status != 0) ADD_FAILURE() << "docker run " << name << ": " << r.err;
  return name;
}

void Sandbox::RunAsync(const std::string& prefix, ContainerOptions options) {
  const std::string name = uniqueName(prefix);
  containers_.push_back(name);
  std::vector<std::string> all{"-H", host_};
  const auto args = runArgs(name, options);
  all.insert(all.end(), args.begin(), args.end());
  // The Process is kept in pending_ so that FinishAsync can wait for it and report its stderr.
  pending_.push_back(std::make_unique<Process>(
      dockerCli(),
      Process::Options{.args = all,
                       .unset_env = {"DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_API_VERSION"}}));
}

// Waits up to 120 s per pending run and reports each failure, then clears the list so a second
// call waits for nothing.
void Sandbox::FinishAsync() {
  for (auto& p : pending_) {
    const auto status = p->Wait(120s);
    if (!status || *status != 0) ADD_FAILURE() << "docker run (in parallel) failed: " << p->Stderr();
  }
  pending_.clear();
}

void Sandbox::Stop(const std::string& name) {
  // "-t 0" gives the container no grace period before it is killed.
  const auto r = Docker({"stop", "-t", "0", name}, host_);
  if (r.status != 0) ADD_FAILURE() << "docker stop " << name << ": " << r.err;
}

std::string Sandbox::Address(const std::string& name) {
  // index picks the network by name from the map; needed because sandbox names contain '-', which
  // dot syntax in Go templates cannot address.
  const auto r =
      Docker({"inspect", "-f", "{{(index .NetworkSettings.Networks \"" + network_ + "\").IPAddress}}", name}, host_);
  if (r.status != 0) ADD_FAILURE() << "docker inspect " << name << ": " << r.err;
  return trimmed(r.out);
}

ProviderRun::ProviderRun(const std::string& network)
    : ioc_(std::make_unique<asio::io_context>()),
      provider_(network),
      queue_(std::make_unique<model::MessageQueue>(ioc_->get_executor(), model::kMessageQueueCapacity)) {
  // Sets finished_ under the lock whether Run returned or threw; the exception itself is ignored.
  asio::co_spawn(*ioc_, provider_.Run(stop_, *queue_), [this](std::exception_ptr) {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  });
  asio::co_spawn(
      *ioc_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          // Moves each queued message into messages_. It stops at the first receive error, which
          // comes once the queue is closed.
          auto [ec, message] = co_await queue_->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          {
            std::lock_guard lock(mu_);
            messages_.push_back(std::move(message));
          }
          cv_.notify_all();
        }
      },
      asio::detached);
  // Two threads serve the context; each run() returns only when no work remains.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_->run(); });
}

ProviderRun::~ProviderRun() {
  stop_.Fire();
  // If Run ignores the stop, the context is stopped by force below so that the joins can return.
  const bool finished = WaitFinished(5s);
  if (!finished) ADD_FAILURE() << "Run did not return within 5 s of the stop signal";
  // With Run ended and the queue closed the threads run out of work.
  queue_->close();
  if (!finished) ioc_->stop();
  for (auto& t : threads_) t.join();
  // The queue's service lives in the context: the queue goes first.
  queue_.reset();
  ioc_.reset();
}

bool ProviderRun::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_, so a notification sent before the wait began is not lost.
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

::testing::AssertionResult ProviderRun::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << messages_.size() << " message(s), waited for " << count;
}

std::optional<model::Message> ProviderRun::WaitForMessage(const std::function<bool(const model::Message&)>& pred,
                                                          std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mu_);
  std::optional<model::Message> found;
  // Every wake-up rescans from `from`, so messages received before a caller's starting point are
  // ignored. The first match is copied out; on timeout the result stays empty.
  cv_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < messages_.size(); ++i) {
      if (pred(messages_[i])) {
        found = messages_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<model::Message> ProviderRun::Messages() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can read it without holding mu_.
  return messages_;
}

std::vector<std::string> RouteLines(const std::vector<model::Route>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    out.push_back(fmt::format("{}{}{} -> {}{}{} ({}, {})", r.IsRegexp ? "~" : "", r.Hostname, r.Path, r.Target,
                              r.StripPath ? " strip" : "", r.H2C ? " h2c" : "", r.Source, r.ContainerName));
  }
  // Sorting lets tests compare routes without depending on discovery order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestle::provider::docker::testing
