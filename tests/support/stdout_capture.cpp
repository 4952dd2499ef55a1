/*
 * Redirects fd 1 into a pipe while a StdoutCapture lives, with a thread that moves pipe bytes into
 * text_ under mu_ and wakes WaitFor through cv_. Text also drains the pipe itself. The destructor
 * restores fd 1, which ends the pipe and the thread, then prints the capture if the test failed.
 */
#include "support/stdout_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/process.hpp"

namespace kestle::testing {
namespace {

// Overlapping matches count, since the search restarts one past each hit.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

StdoutCapture::StdoutCapture() {
  // Flushing first sends text still buffered in stdio to the real output rather than into the
  // capture.
  std::fflush(stdout);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // The real stdout is kept in saved_fd_ for the destructor; after the dup2, closing the original
  // write end leaves fd 1 as the pipe's only writer.
  saved_fd_ = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // The read end is made non-blocking so drainLocked can empty the pipe and stop at EAGAIN while
  // holding the lock.
  read_fd_ = fds[0];
  ::fcntl(read_fd_, F_SETFL, O_NONBLOCK);
  // Bytes leave the pipe only under the lock, so Text() can take the rest
  // itself and sees every line written before it was called.
  reader_ = std::thread([this] {
    for (;;) {
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      bool open;
      {
        std::lock_guard lock(mu_);
        open = drainLocked();
      }
      cv_.notify_all();
      if (!open) break;
    }
  });
}

bool StdoutCapture::drainLocked() const {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      text_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is open but empty (true); end of file or another error gives false,
    // which stops the reader thread.
    return n < 0 && errno == EAGAIN;
  }
}

StdoutCapture::~StdoutCapture() {
  if (saved_fd_ < 0) return;
  // Flushing before restoring pushes the last buffered output into the pipe.
  std::fflush(stdout);
  // Putting the real standard output back closes the pipe's last writer.
  ::dup2(saved_fd_, STDOUT_FILENO);
  ::close(saved_fd_);
  reader_.join();
  ::close(read_fd_);
  if (::testing::Test::HasFailure()) {
    const std::string text = "---- console log of the failed test ----\n" + text_ + "----\n";
    // The capture is written with its colour sequences still in, straight to the restored fd 1.
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, text.data(), text.size());
  }
}

std::string StdoutCapture::Text() const {
  std::lock_guard lock(mu_);
  drainLocked();
  return StripAnsi(text_);
}

std::size_t StdoutCapture::Count(const std::string& needle) const { return occurrences(Text(), needle); }

::testing::AssertionResult StdoutCapture::WaitFor(const std::string& needle, std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Only text_ is checked here; new bytes arrive when the reader thread drains and notifies.
  const auto seen = [&] { return occurrences(StripAnsi(text_), needle) >= count; };
  if (cv_.wait_for(lock, timeout, seen)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "timed out waiting for \"" << needle << "\" x" << count;
}

}  // namespace kestle::testing
