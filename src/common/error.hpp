#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestle {

/// An error value: a message that outer levels may wrap under a short prefix
/// ("load certs: open a.pem: no such file"). Errors are returned, never thrown.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// The full text, with every prefix added by `Wrap`.
  const std::string& message() const { return message_; }

  /// A new error whose text is `prefix: <this error's text>`.
  Error Wrap(std::string_view prefix) const;

 private:
  std::string message_;
};

/// A value or an error (C++23 std::expected).
template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure from a function that yields a `Result`.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

/// Builds an error from a format and values.
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestle

template <>
struct fmt::formatter<kestle::Error> : fmt::formatter<std::string_view> {
  auto format(const kestle::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
