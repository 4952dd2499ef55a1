#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestle::testing {

/// Captures standard output, where the console log writes, while it lives.
/// The captured text is written back to the real standard output when the
/// test has failed.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  /// The text so far, without colour sequences.
  std::string Text() const;
  /// How often `needle` occurs so far.
  std::size_t Count(const std::string& needle) const;
  /// Waits until `needle` occurs at least `count` times.
  ::testing::AssertionResult WaitFor(const std::string& needle, std::size_t count = 1,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  /// Moves what the pipe holds into text_; false once the pipe is closed.
  bool drainLocked() const;

  int saved_fd_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::string text_;
};

}  // namespace kestle::testing
