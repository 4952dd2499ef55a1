#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "common/asio.hpp"

namespace kestle::net::io {

/// The io_contexts a listener spreads its connections over. kestle runs one
/// context per thread: a connection, its timers and the upstream connections
/// it dials then all stay on the thread that serves it, with no lock or
/// wake-up shared between threads on the way. A single context (run by any
/// number of threads) converts implicitly and serves everything.
class Contexts {
 public:
  Contexts(asio::io_context& only) : all_{&only} {}  // NOLINT(google-explicit-constructor)
  /// `all` must not be empty; the contexts must outlive every user. With
  /// `one_thread_each`, the caller promises that each context is run by a
  /// single thread.
  explicit Contexts(std::vector<asio::io_context*> all, bool one_thread_each = false)
      : all_(std::move(all)), one_thread_each_(one_thread_each) {}

  /// Where a listener's own socket and other long-lived tasks run: the first.
  asio::io_context& Home() const { return *all_.front(); }

  /// The contexts in turn, starting with the first. Not synchronised: each
  /// copy is used by one accept loop.
  asio::io_context& Next() {
    asio::io_context& next = *all_[next_];
    next_ = next_ + 1 == all_.size() ? 0 : next_ + 1;
    return next;
  }

  /// An executor for the next connection, on the next context in turn: the
  /// context itself when a single thread runs it (its handlers then never run
  /// at the same time, and a strand would only add a lock and a queue to
  /// every handler), a strand of it otherwise.
  asio::any_io_executor NextConnection() {
    asio::io_context& next = Next();
    if (one_thread_each_) return next.get_executor();
    return asio::make_strand(next);
  }

  std::size_t size() const { return all_.size(); }

  /// Makes every context's reactor now. Asio makes one on its first use,
  /// which for a context that only serves accepted connections is the first
  /// connection handed to it: at the descriptor limit its descriptors could
  /// not be opened and the accept loop would throw.
  void OpenReactors() const {
    for (auto* context : all_) asio::steady_timer timer(*context);
  }

 private:
  std::vector<asio::io_context*> all_;
  bool one_thread_each_ = false;
  std::size_t next_ = 0;
};

/// An io_context that serves connections beside others of its kind, and that
/// can drop its pending work before it is destroyed. A listener's pending
/// accept holds a socket of the context it hands the next connection to, and
/// each connection holds its listener: whatever the order, destroying one
/// context would run destructors that reach into another already gone. So
/// each of them is shut down before any of them is destroyed.
class WorkerContext : public asio::io_context {
 public:
  explicit WorkerContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  /// Destroys every pending handler and operation; call it only after the
  /// threads that ran the context have ended.
  void Shutdown() { shutdown(); }
};

/// The io_context `executor` runs its work on (directly or through a
/// strand), or null when it is none that kestle makes.
inline asio::io_context* ContextOf(const asio::any_io_executor& executor) {
  using Io = asio::io_context::executor_type;
  if (const auto* io = executor.target<Io>()) return &io->context();
  if (const auto* strand = executor.target<asio::strand<Io>>()) return &strand->get_inner_executor().context();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return ContextOf(strand->get_inner_executor());
  }
  return nullptr;
}

/// One `T` per io_context, made the first time a caller on that context asks
/// for it. Upstream connections are pooled this way: a pooled socket is
/// registered with its own context's reactor, so handing it to a request on
/// another thread would move every completion of that request across
/// threads. Lookups take no lock (entries are only ever added, and live as
/// long as this object); adding one takes a mutex. Safe from any thread.
template <class T>
class PerContext {
 public:
  PerContext() = default;
  PerContext(const PerContext&) = delete;
  PerContext& operator=(const PerContext&) = delete;
  ~PerContext() {
    for (Node* node = head_.load(); node != nullptr;) delete std::exchange(node, node->next);
  }

  /// The `T` of `context`, made by `make()` when there is none yet.
  template <class Make>
  T& For(const void* context, Make&& make) {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next) {
      if (node->context == context) return node->value;
    }
    std::lock_guard lock(mu_);
    Node* head = head_.load(std::memory_order_relaxed);
    for (Node* node = head; node != nullptr; node = node->next) {
      if (node->context == context) return node->value;
    }
    auto* node = new Node{context, make(), head};
    head_.store(node, std::memory_order_release);
    return node->value;
  }

  /// Calls `f` with every `T` made so far.
  template <class F>
  void ForEach(F&& f) const {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next) f(node->value);
  }

 private:
  struct Node {
    const void* context;
    T value;
    Node* next;
  };
  std::atomic<Node*> head_{nullptr};
  std::mutex mu_;
};

}  // namespace kestle::net::io
