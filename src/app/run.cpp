#include "app/run.hpp"

#include <csignal>
#include <future>
#include <memory>
#include <string_view>

#include "aggregator/aggregator.hpp"
#include "api/dashboard.hpp"
#include "api/embedded.hpp"
#include "api/handler.hpp"
#include "app/front_door.hpp"
#include "app/io_pool.hpp"
#include "app/pipeline.hpp"
#include "app/tcp_listeners.hpp"
#include "app/version.hpp"
#include "common/latest_slot.hpp"
#include "common/memory.hpp"
#include "common/stop_signal.hpp"
#include "log/console.hpp"
#include "model/model.hpp"
#include "provider/docker/docker_provider.hpp"
#include "provider/file/file_provider.hpp"
#include "proxy/handler.hpp"
#include "router/router.hpp"
#include "server/https.hpp"
#include "server/redirect.hpp"
#include "server/sni_router.hpp"
#include "server/tcp_router.hpp"
#include "stats/collector.hpp"
#include "tls/manager.hpp"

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

// Starts a long-lived task on its own strand; it ends by itself on the stop signal.
template <class Awaitable>
void spawnTask(asio::io_context& ioc, Awaitable task) {
  asio::co_spawn(asio::make_strand(ioc), std::move(task), asio::detached);
}

// Everything the running proxy shares between its tasks. It is created once
// and never destroyed: tasks are not joined at exit (the process ends at once
// after the stop signal or a failed start), so nothing they use may go away.
struct Components {
  explicit Components(const config::Config& cfg)
      : collector(cfg.DashboardHost),
        docker(cfg.DockerNetwork),
        messages(pool.control(), model::kMessageQueueCapacity),
        configurations(pool.control().get_executor()),
        aggregator(configurations),
        file_provider(cfg.RoutesFile, cfg.HostAddress) {
    if (!cfg.StaticOnly) {
      tcp_router = std::make_unique<server::TCPRouter>(pool.workers(), [this] { return tcp_routes.Get(); });
      tcp_listeners = std::make_unique<TcpListeners>(*tcp_router, certs, cfg, stop);
    }
  }

  IoPool pool;
  StopSignal stop;
  tls::Manager certs;
  stats::Collector collector;
  router::Router router;
  provider::docker::DockerProvider docker;
  model::MessageQueue messages;
  LatestSlot<model::Configuration> configurations;
  aggregator::Aggregator aggregator;
  TcpRoutesHolder tcp_routes;
  std::unique_ptr<server::TCPRouter> tcp_router;  // absent in static-only mode
  std::unique_ptr<TcpListeners> tcp_listeners;    // absent in static-only mode
  provider::file::FileProvider file_provider;
};

}  // namespace

Result<void> run(const config::Config& cfg, std::chrono::system_clock::time_point started_at) {
  auto& c = *new Components(cfg);
  auto& ioc = c.pool.control();
  const net::io::Contexts workers = c.pool.workers();
  auto& signals = *new SignalRelay(ioc, c.stop);
  c.pool.Start();

  log::Info("kestle starting...");

  spawnTask(ioc, c.file_provider.Run(c.stop, c.messages));

  auto& pipeline = *new Pipeline{cfg,
                                 c.messages,
                                 c.configurations,
                                 c.aggregator,
                                 c.tcp_routes,
                                 Appliers{[&c](const std::vector<model::Route>& routes) { c.router.Update(routes); },
                                          [&c, &cfg] { c.certs.LoadCerts(cfg.CertsDir, cfg.BaseDomain); },
                                          {}}};
  if (c.tcp_listeners) {
    pipeline.appliers.tcp_steps = [&c](const model::Configuration& configuration) {
      c.tcp_listeners->Apply(configuration.TcpRoutes);
    };
  }
  auto first = FirstConfiguration(pipeline);
  if (!first) {
    signals.Release();
    return Fail(first.error());
  }

  if (cfg.StaticOnly) {
    log::Info("Static-only loopback mode: Docker discovery, TCP routes and SNI passthrough disabled");
  } else {
    spawnTask(ioc, c.docker.Run(c.stop, c.messages));
  }

  spawnTask(ioc, MessageLoop(pipeline, c.stop));
  spawnTask(ioc, ConfigurationLoop(pipeline, c.stop));

  // Listener choice, made once from the first configuration.
  const bool sni_mode = !cfg.StaticOnly && !first->Passthrough.empty();
  std::string https_address = "0.0.0.0";
  int https_port = static_cast<int>(cfg.ListenPort);
  if (sni_mode) {
    https_address = "127.0.0.1";
    https_port = 9444;
  } else if (cfg.StaticOnly) {
    https_address = cfg.LoopbackAddress;
  }

  // Handlers: the dashboard API, the dashboard files, the reverse proxy, and
  // the front door that chooses between them.
  const api::Runtime runtime{kVersion, started_at, https_port, sni_mode, cfg.ListenPort};
  auto& api_handler =
      *new api::Handler(c.router, c.collector, c.docker, cfg, runtime,
                        api::Getters{[&c] { return c.certs.LoadedDomains(); }, [&c] { return c.tcp_routes.Get(); },
                                     [&c] { return c.aggregator.GetCurrentPassthrough(); },
                                     [&c] { return c.aggregator.GetCurrentExpected(); }});
  // The transports pool upstream connections per connection context; the
  // executor given here only runs their housekeeping.
  auto& dashboard = *api::NewDashboardHandler(cfg.ViteDevURL, api::EmbeddedUi(), ioc.get_executor()).release();
  auto& proxy = *new proxy::Handler(c.router, c.collector, ioc.get_executor());
  auto& front_door = *new FrontDoor(cfg.DashboardHost, api_handler, dashboard, proxy);

  if (auto started = server::StartHTTPS(workers, c.stop, https_port, https_address, c.certs, front_door); !started) {
    signals.Release();
    return Fail(started.error().Wrap("failed to start HTTPS server"));
  }
  if (cfg.StaticOnly) {
    auto started = server::StartLoopbackHTTPRedirect(workers, c.stop, static_cast<int>(cfg.HTTPPort),
                                                     cfg.LoopbackAddress, static_cast<int>(cfg.ListenPort));
    if (!started) {
      signals.Release();
      return Fail(started.error().Wrap("failed to start HTTP redirect"));
    }
  } else {
    server::StartHTTPRedirect(workers, c.stop, static_cast<int>(cfg.HTTPPort));
  }

  // SNI router: opened here, so that a taken public port ends the start
  // instead of leaving kestle unreachable.
  if (sni_mode) {
    auto& sni = *new server::SNIRouter{
        .Port = static_cast<int>(cfg.ListenPort),
        .BaseDomain = cfg.BaseDomain,
        .LocalTarget =
            asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(https_port)),
        .ForwardTargets = server::buildSNITargets(first->Passthrough, [&c] { return c.docker.GetTraefikTarget(); }),
        .HasLocalRoute = [&c](std::string_view host) { return c.router.HasHost(host); },
    };
    if (auto started = sni.Start(workers, c.stop); !started) {
      signals.Release();
      return Fail(started.error());
    }
  }

  // TCP listeners for the first configuration's TCP routes.
  if (c.tcp_listeners && c.tcp_listeners->Apply(first->TcpRoutes) == 0) {
    log::Info("No TCP routes discovered, skipping TCP routers");
  }

  log::Infof("kestle ready on *.{} (dashboard: {})", cfg.BaseDomain, cfg.DashboardHost);
  // The start (configuration, certificates, routes) ran on this thread, which
  // only waits from here on: what it freed and kept cached for reuse goes
  // back now instead of staying resident for the whole run.
  StopThreadCache();
  ReleaseFreeMemory();
  ReleaseStartupPages();
  c.stop.WaitBlocking();
  log::Info("Shutting down...");
  signals.Release();
  return {};
}

}  // namespace kestle::app
