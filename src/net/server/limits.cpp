/*
 * Builds the process-wide default Limits once, replacing a timeout or the head budget with an
 * environment variable only when it holds a positive whole number.
 */
#include "net/server/limits.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kestle::net::server {
namespace {

// A positive whole number from the environment; nothing when unset or not one.
std::optional<std::uint64_t> positiveFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text must parse, without overflow or trailing characters, and be non-zero; otherwise
  // the default stays, so "1500ms" or "0" changes nothing.
  if (ec != std::errc() || end != value.data() + value.size() || n == 0) return std::nullopt;
  return n;
}

void override(const char* name, std::chrono::milliseconds& value) {
  if (auto n = positiveFromEnvironment(name)) value = std::chrono::milliseconds(*n);
}

}  // namespace

const Limits& Limits::Default() {
  // A function-local static is initialized once, safely across threads, so later changes to the
  // environment are not seen.
  static const Limits limits = [] {
    Limits l;
    override("KESTLE_HANDSHAKE_TIMEOUT_MS", l.handshake);
    override("KESTLE_HEAD_TIMEOUT_MS", l.request_head);
    override("KESTLE_IDLE_TIMEOUT_MS", l.idle);
    if (auto n = positiveFromEnvironment("KESTLE_HEAD_BUDGET_BYTES")) l.head_budget = static_cast<std::size_t>(*n);
    return l;
  }();
  return limits;
}

}  // namespace kestle::net::server
