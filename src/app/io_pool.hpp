#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "net/io/contexts.hpp"

namespace kestle::app {

/// The process's threads: one io_context per CPU that the process may use
/// (its affinity mask, so `taskset` decides), each run by a thread of its own
/// and serving the connections handed to it, and one more context with its
/// own thread for the providers, the configuration pipeline and the signals,
/// so that loading routes or certificates never holds up a connection.
class IoPool {
 public:
  IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  /// Stops the contexts and joins the threads.
  ~IoPool();

  /// The context of the background tasks.
  asio::io_context& control() { return control_; }

  /// The connection contexts, for listeners to spread connections over.
  net::io::Contexts workers() const;

  /// Starts the threads; work may be posted before and after.
  void Start();

  /// The number of CPUs in the affinity mask (at least 1).
  static unsigned CpuCount();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  // Each context is run by exactly one thread, which lets Asio skip the
  // locking a shared scheduler needs for work posted from that thread.
  asio::io_context control_{1};
  std::vector<std::unique_ptr<net::io::WorkerContext>> workers_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace kestle::app
