#include "app/run.hpp"

#include <csignal>
#include <future>

#include "app/io_pool.hpp"
#include "common/stop_signal.hpp"
#include "log/console.hpp"

namespace kestle::app {
namespace {

// Relays SIGINT and SIGTERM into the stop signal until released; after the
// release the two signals have their default effect again.
class SignalRelay {
 public:
  SignalRelay(asio::io_context& ioc, StopSignal& stop) : signals_(ioc, SIGINT, SIGTERM) {
    signals_.async_wait([&stop](const boost::system::error_code& ec, int) {
      if (!ec) stop.Fire();
    });
  }

  void Release() {
    if (released_) return;
    released_ = true;
    std::promise<void> done;
    asio::post(signals_.get_executor(), [this, &done] {
      boost::system::error_code ignored;
      signals_.clear(ignored);
      signals_.cancel(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::signal_set signals_;
  bool released_ = false;
};

}  // namespace

Result<void> run(const config::Config& cfg, std::chrono::system_clock::time_point started_at) {
  (void)started_at;
  IoPool pool;
  StopSignal stop;
  SignalRelay signals(pool.context(), stop);
  pool.Start();

  log::Info("kestle starting...");

  log::Infof("kestle ready on *.{} (dashboard: {})", cfg.BaseDomain, cfg.DashboardHost);
  stop.WaitBlocking();
  log::Info("Shutting down...");
  signals.Release();
  return {};
}

}  // namespace kestle::app
