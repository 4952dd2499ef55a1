/*
 * Builds the process's threads: one WorkerContext per CPU in the affinity mask plus a control
 * io_context, each kept busy by a work guard so run() does not return while idle. Start gives each
 * context one thread. The destructor drops the guards, stops every context and joins the threads,
 * and only after that shuts the workers down.
 */
#include "app/io_pool.hpp"

#include <sched.h>

namespace kestle::app {

IoPool::IoPool() {
  const unsigned n = CpuCount();
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<net::io::WorkerContext>(1));
  guards_.push_back(asio::make_work_guard(control_));
  for (auto& worker : workers_) guards_.push_back(asio::make_work_guard(*worker));
}

IoPool::~IoPool() {
  guards_.clear();
  control_.stop();
  for (auto& worker : workers_) worker->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& worker : workers_) worker->Shutdown();
}

net::io::Contexts IoPool::workers() const {
  std::vector<asio::io_context*> all;
  all.reserve(workers_.size());
  for (const auto& worker : workers_) all.push_back(worker.get());
  return net::io::Contexts(std::move(all), true);
}

void IoPool::Start() {
  threads_.reserve(workers_.size() + 1);
  threads_.emplace_back([this] { control_.run(); });
  for (auto& worker : workers_) {
    threads_.emplace_back([context = worker.get()] { context->run(); });
  }
}

unsigned IoPool::CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is tried first; hardware_concurrency is the fallback, and 1 if that is
  // unknown too.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace kestle::app
