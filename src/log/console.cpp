#include "log/console.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>

#include <unistd.h>

namespace kestle::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";

// The local wall-clock time as HH:MM:SS. Each thread keeps the text of the
// last second it formatted, so a busy request thread calls localtime_r once a second.
std::string_view timestamp() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[9];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    fmt::format_to_n(text, sizeof text, "{:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
    cached_second = now;
  }
  return {text, 8};
}

// "<dim>time<reset> <colour>WORD<reset><pad>message": the pad lines the messages up.
void levelLine(std::string_view colour, std::string_view word, std::string_view pad, std::string_view message) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}{}{} {}{}{}{}{}\n", kDim, timestamp(), kReset, colour, word, kReset, pad,
                 message);
  WriteStdout({line.data(), line.size()});
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Info(std::string_view message) { levelLine(kCyan, "INFO", "  ", message); }

void Warn(std::string_view message) { levelLine(kYellow, "WARN", "  ", message); }

void Error(std::string_view message) { levelLine(kRed, "ERROR", " ", message); }

void Error(std::string_view message, const kestle::Error& error) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}{}{} {}ERROR{} {}: {}\n", kDim, timestamp(), kReset, kRed, kReset,
                 message, error.message());
  WriteStdout({line.data(), line.size()});
}

void Route(std::string_view method, std::string_view host, std::string_view path, std::string_view target, int status) {
  std::string_view colour = kGreen;
  if (status >= 400 && status <= 499) {
    colour = kYellow;
  } else if (status >= 500) {
    colour = kRed;
  }
  // One line per request: the pieces are copied as they are into a buffer
  // on the stack, which costs a fraction of interpreting a format string
  // (or growing a heap buffer) each time; a line too long for it is written
  // from the heap.
  char code[16];
  const auto printed = std::to_chars(code, code + sizeof code, status);
  const std::string_view parts[] = {kDim,   timestamp(), kReset, " ",    colour, std::string_view(code, printed.ptr),
                                    kReset, "   ",       kDim,   method, kReset, " ",
                                    host,   path,        " ",    kDim,   "->",   kReset,
                                    " ",    target,      "\n"};
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::array<char, 512> stack;
  std::unique_ptr<char[]> heap;
  char* const line = size <= stack.size() ? stack.data() : (heap = std::make_unique<char[]>(size)).get();
  char* end = line;
  for (const std::string_view part : parts) end = std::copy(part.begin(), part.end(), end);
  WriteStdout({line, size});
}

void RouteChange(std::string_view action, std::string_view host, std::string_view path, std::string_view target) {
  const std::string_view mark = action == "remove" ? "\x1b[31m-" : "\x1b[32m+";
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}{}{} {}{}     {}{} {}->{} {}\n", kDim, timestamp(), kReset, mark, kReset,
                 host, path, kDim, kReset, target);
  WriteStdout({line.data(), line.size()});
}

}  // namespace kestle::log
