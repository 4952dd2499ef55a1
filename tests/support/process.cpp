/*
 * Test helpers for child processes and the host. Process spawns a program with posix_spawnp, with
 * stdout and stderr on pipes that two reader threads copy into strings under one mutex. A
 * condition variable lets the wait helpers block until matching text arrives. Wait reaps the child
 * and joins the readers so the output is complete, and the destructor kills and reaps a child that
 * was never waited for. RunCommand wraps a shell command in a Process with a timeout; the rest are
 * small lookups for tools on PATH, the CI flag, a free loopback port and colour stripping.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestle::testing {
namespace {

// Copies the current environment into a map, skipping entries without '='. It then removes
// unset_env and applies env, so a name listed in both ends up set. The result comes out sorted by
// name.
std::vector<std::string> buildEnv(const Process::Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Exit code for a normal exit, 128 plus the signal number for a kill (SIGKILL, 9, gives 137), -1
// for anything else.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(const std::string& program, Options options) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of other spawned children; the dup2 actions below
  // give this child its own copies on fds 1 and 2 without the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // Stdin comes from /dev/null, so a child that reads input sees end of file at once.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers aim into argv_strings, which is not resized afterwards, so they stay valid
  // through the spawn call.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = buildEnv(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with no blocked signals and default actions for the
  // ones tests send, whatever the spawning thread had at that moment.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp: a bare program name is looked up on PATH (nghttpd lives in /usr/sbin).
  const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The write ends were closed in the parent so the readers see end of file once the child's
  // copies are gone. On spawn failure the read ends are closed too and pid_ is -1, so Wait, Signal
  // and the destructor do nothing.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(rc);
    pid_ = -1;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  // The threads capture this, one reason Process cannot be copied.
  out_thread_ = std::thread([this, fd = out_pipe[0]] { reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { reader(fd, &err_); });
}

Process::~Process() {
  // A child already reaped by Wait is left alone. Otherwise it is killed and reaped, which also
  // lets the reader threads reach end of file so the joins return.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Process::reader(int fd, std::string* sink) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; 0 (end of file) or an error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      sink->append(buf, static_cast<std::size_t>(n));
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    cv_.notify_all();
  }
  ::close(fd);
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

::testing::AssertionResult Process::waitFor(const std::string& needle, std::size_t count, bool on_stdout,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts matches that may overlap, since each search restarts one past the previous hit: "aa"
  // occurs twice in "aaa". Colour sequences are removed first, so a needle can match text that
  // they split.
  const auto occurrences = [&] {
    const std::string text = StripAnsi(on_stdout ? out_ : err_);
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  };
  // The predicate runs under mu_ before the first wait and after each wakeup, so output that
  // arrived before the call counts too.
  if (cv_.wait_for(lock, timeout, [&] { return occurrences() >= count; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "timed out waiting for \"" << needle << "\" x" << count << " on "
                                       << (on_stdout ? "stdout" : "stderr") << "; stdout so far:\n"
                                       << StripAnsi(out_) << "\nstderr so far:\n"
                                       << err_;
}

::testing::AssertionResult Process::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor(needle, 1, true, timeout);
}

::testing::AssertionResult Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor(needle, 1, false, timeout);
}

::testing::AssertionResult Process::WaitForStdoutCount(const std::string& needle, std::size_t count,
                                                       std::chrono::milliseconds timeout) {
  return waitFor(needle, count, true, timeout);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A cached status makes repeated Wait calls return the same result without calling waitpid
  // again.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG checks without blocking; the loop retries every 5 ms until the deadline.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(status);
      // Joining after reaping means all output is in out_ and err_ once Wait returns a status.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    // On timeout the child keeps running; the caller decides whether to signal it.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Process::Stdout(bool plain) const {
  std::lock_guard lock(mu_);
  return plain ? StripAnsi(out_) : out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

CommandResult RunCommand(const std::string& command, std::chrono::milliseconds timeout) {
  CommandResult result;
  Process p("/bin/sh", {.args = {"-c", command}});
  auto status = p.Wait(timeout);
  // A timed-out command is killed and given 5 s to be reaped. It reports status -1 but still
  // returns what it printed.
  if (!status) {
    p.Signal(SIGKILL);
    p.Wait(5s);
    result.status = -1;
  } else {
    result.status = *status;
  }
  result.out = p.Stdout();
  result.err = p.Stderr();
  return result;
}

bool HaveTool(const std::string& name) {
  // A name containing a slash is checked as a path. Otherwise each PATH entry is tried and empty
  // ones are skipped, so "/usr/bin::/bin" tries /usr/bin and then /bin.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts; unset or any other value is false.
  return ci != nullptr && std::string(ci) == "true";
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose, and getsockname then reports the port it chose, converted
  // from network byte order.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string StripAnsi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // ESC [ starts a sequence that runs through the next 'm'. Setting i to that 'm' lets the
    // loop's ++i step past it, so "\x1b[31mred" becomes "red".
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != 'm') ++j;
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace kestle::testing
