#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"

/// The console log: coloured, timestamped lines on standard output. Every call
/// writes one whole line with a single write; there is no buffering, no lock,
/// no level filter. Safe to call from any thread, also while holding a lock.
namespace kestle::log {

void Info(std::string_view message);
void Warn(std::string_view message);
/// An error line; with an error, its text follows the message after ": ".
void Error(std::string_view message);
void Error(std::string_view message, const kestle::Error& error);

/// One line per proxied request: status coloured by class, dimmed method and arrow.
void Route(std::string_view method, std::string_view host, std::string_view path, std::string_view target, int status);
/// One line per route added ("add") or removed ("remove").
void RouteChange(std::string_view action, std::string_view host, std::string_view path, std::string_view target);

template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Info(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Warn(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error(fmt::format(format, std::forward<Args>(args)...));
}

/// Writes bytes to standard output in as few writes as the kernel allows
/// (one, for any line of ordinary length).
void WriteStdout(std::string_view bytes);

}  // namespace kestle::log
