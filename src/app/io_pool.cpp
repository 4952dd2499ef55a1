#include "app/io_pool.hpp"

#include <sched.h>

namespace kestle::app {

IoPool::IoPool() : ioc_(static_cast<int>(CpuCount())), work_(asio::make_work_guard(ioc_)) {}

IoPool::~IoPool() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IoPool::Start() {
  const unsigned n = CpuCount();
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] { ioc_.run(); });
  }
}

unsigned IoPool::CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace kestle::app
