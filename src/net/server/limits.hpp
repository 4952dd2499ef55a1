#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestle::net::server {

/// Time and memory bounds on what clients may hold on a server. Requests in
/// flight and connections taken over after a protocol switch have no
/// deadline; these bound only what a client can make the server wait for or
/// buffer before a request starts.
struct Limits {
  /// From the accept to the end of the TLS handshake; on plain connections,
  /// to the first byte.
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  /// From the first byte of a request head to its end.
  std::chrono::milliseconds request_head = std::chrono::seconds(60);
  /// A connection with no request in flight (HTTP/1.1 between requests,
  /// HTTP/2 with no open stream).
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  /// An idle HTTP/1.1 connection with nothing buffered that has waited this
  /// long keeps only its socket, TLS state and deadline until its next
  /// request: its coroutines and buffers are given back.
  std::chrono::milliseconds park = std::chrono::seconds(1);
  /// Bytes all unfinished request heads of one server may hold together,
  /// beyond the first `kHeadAllowance` bytes of each.
  std::size_t head_budget = 32 * 1024 * 1024;

  /// Head bytes each connection may buffer without drawing on the budget:
  /// every browser's and tool's ordinary request fits.
  static constexpr std::size_t kHeadAllowance = 16 * 1024;

  /// The defaults, with overrides from the environment read once per process
  /// (KESTLE_HANDSHAKE_TIMEOUT_MS, KESTLE_HEAD_TIMEOUT_MS,
  /// KESTLE_IDLE_TIMEOUT_MS, KESTLE_HEAD_BUDGET_BYTES), which let tests
  /// reach the bounds quickly.
  static const Limits& Default();
};

/// The shared allowance of head bytes (`Limits::head_budget`) of one server,
/// taken and given back by its connections from any thread.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t total) : total_(total) {}

  /// Takes `n` bytes; false (taking nothing) when fewer are left.
  bool TryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace kestle::net::server
