#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestle::testing {

using namespace std::chrono_literals;

/// A child process with its standard output and error captured. The
/// destructor kills it (SIGKILL) if it still runs.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;           ///< without the program
    std::map<std::string, std::string> env;  ///< added to (or replacing in) the environment
    std::vector<std::string> unset_env;      ///< removed from the environment
    std::string cwd;                         ///< working directory; empty keeps the test's
  };

  Process(const std::string& program, Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  /// Waits until standard output (or error) contains `needle`, at most `timeout`.
  ::testing::AssertionResult WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  ::testing::AssertionResult WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  /// Waits until `needle` occurs at least `count` times in standard output.
  ::testing::AssertionResult WaitForStdoutCount(const std::string& needle, std::size_t count,
                                                std::chrono::milliseconds timeout = 10s);

  /// Waits for the exit; returns the exit status, or 128+signal, or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);

  /// The output captured so far; `Stdout(true)` removes the terminal colour sequences.
  std::string Stdout(bool plain = false) const;
  std::string Stderr() const;

 private:
  ::testing::AssertionResult waitFor(const std::string& needle, std::size_t count, bool on_stdout,
                                     std::chrono::milliseconds timeout);
  void reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::thread out_thread_;
  std::thread err_thread_;
};

struct CommandResult {
  int status = -1;  ///< exit status, 128+signal, or -1 when it timed out
  std::string out;
  std::string err;
};

/// Runs `/bin/sh -c command` and waits at most `timeout`.
CommandResult RunCommand(const std::string& command, std::chrono::milliseconds timeout = 60s);

/// True when the program is found on PATH.
bool HaveTool(const std::string& name);

/// Whether this run is CI (CI=true): real components that are missing fail the test there.
bool InCI();

/// A free TCP port on the loopback interface (bound and released at once).
int FreePort();

/// Removes the terminal colour sequences (ESC [ ... m) from a text.
std::string StripAnsi(const std::string& text);

}  // namespace kestle::testing

/// Skips the test when a real component is missing, except in CI where it fails.
#define KESTLE_REQUIRE_TOOL(name)                                                 \
  do {                                                                            \
    if (!::kestle::testing::HaveTool(name)) {                                     \
      if (::kestle::testing::InCI()) FAIL() << "required tool missing: " << name; \
      GTEST_SKIP() << "tool not installed: " << name;                             \
    }                                                                             \
  } while (0)
