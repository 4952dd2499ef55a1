/*
 * Reads a whole file with POSIX calls and turns errno values into the lower-case texts that its
 * error messages wrap under an "open" or "read" prefix.
 */
#include "tls/files.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kestle::tls {

std::string OsErrorText(int err) {
  std::string text = std::generic_category().message(err);
  // Only an ASCII capital first letter is lowered, so "No such file" becomes "no such file"; an
  // empty text is returned unchanged.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, OsErrorText(errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried. On any other failure errno is saved first,
      // because close could overwrite it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, OsErrorText(err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace kestle::tls
