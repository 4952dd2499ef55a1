#pragma once

#include <thread>
#include <vector>

#include "common/asio.hpp"

namespace kestle::app {

/// The process's one io_context, run by one thread per CPU that the process
/// may use (its affinity mask, so `taskset` decides).
class IoPool {
 public:
  IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  /// Stops the context and joins the threads.
  ~IoPool();

  asio::io_context& context() { return ioc_; }

  /// Starts the threads; work may be posted before and after.
  void Start();

  /// The number of CPUs in the affinity mask (at least 1).
  static unsigned CpuCount();

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kestle::app
