#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/error.hpp"

namespace kestle {

/// The text of an operating-system error number, starting in lower case
/// ("no such file or directory"), as error texts show it after a prefix.
inline std::string OsErrorText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

/// Reads a whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
/// Blocking: call it from a provider or pipeline task, never on a connection's strand.
inline Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, OsErrorText(errno));
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, OsErrorText(err));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace kestle
