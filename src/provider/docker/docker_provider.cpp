#include "provider/docker/docker_provider.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/ranges.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/console.hpp"

namespace kestle::provider::docker {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kDebounce = 300ms;
constexpr auto kReconnectDelay = 5s;

// The events that can change which containers run.
const Filters kEventFilters{{"type", {"container"}}, {"event", {"start", "stop", "die", "destroy"}}};
const Filters kProxyFilters{{"label", {"kestle.host"}}};
const Filters kTraefikFilters{{"label", {"traefik.enable=true"}}};
const Filters kNoFilters{};

std::string addressOn(const ContainerSummary& container, const std::string& network_name) {
  const auto it = container.NetworkIPs.find(network_name);
  return it != container.NetworkIPs.end() ? it->second : std::string();
}

void append(std::vector<model::Route>& to, std::vector<model::Route> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// "Discovered 2 proxy + 1 caddy route(s)", only when two or more dialects gave routes.
void logSummary(const std::vector<model::Route>& routes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kParts{{
      {"docker", " proxy"},
      {"traefik", " traefik"},
      {"caddy", " caddy"},
  }};
  std::vector<std::string> parts;
  for (const auto& [source, word] : kParts) {
    const auto n =
        std::count_if(routes.begin(), routes.end(), [&](const model::Route& r) { return r.Source == source; });
    if (n > 0) parts.push_back(fmt::format("{}{}", n, word));
  }
  if (parts.size() >= 2) log::Infof("Discovered {} route(s)", fmt::join(parts, " + "));
}

// True once the awaiting coroutine has been cancelled (the stop signal won a
// `||`): an Engine request that failed for that reason is not worth a line.
asio::awaitable<bool> wasCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs `op` until it ends or the stop signal fires (which cancels it): true
// when `op` ended first. Every wait here races the stop signal through this
// one `||` of two coroutines without a result, so the operator's machinery is
// compiled once; `into` carries a result out.
asio::awaitable<bool> beforeStop(asio::awaitable<void> op, StopSignal& stop) {
  auto first = co_await (std::move(op) || stop.Wait());
  co_return first.index() == 0;
}

// Awaits `op` and keeps its result in `out`.
template <class T>
asio::awaitable<void> into(std::optional<T>& out, asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}

// Sends the Docker message, waiting while the queue is full; false when the
// stop signal came first.
asio::awaitable<bool> sendMessage(model::MessageQueue& queue, StopSignal& stop, DiscoveryResult result) {
  model::Message message;
  message.ProviderName = "docker";
  message.Routes = std::move(result.Routes);
  message.TcpRoutes = std::move(result.TcpRoutes);
  std::optional<std::tuple<boost::system::error_code>> sent;
  const bool finished = co_await beforeStop(into(sent, queue.async_send(boost::system::error_code{}, std::move(message),
                                                                        asio::as_tuple(asio::use_awaitable))),
                                            stop);
  co_return finished && !std::get<0>(*sent);
}

// The port used when the labels name none: the lowest TCP port the container
// exposes, or 0. The Engine lists ports in no fixed order, so taking the first
// one would move the route between passes.
std::int64_t fallbackPort(const ContainerSummary& container) {
  std::int64_t lowest = 0;
  for (const ContainerPort& p : container.Ports) {
    if (p.Type != "tcp" || p.PrivatePort <= 0) continue;
    if (lowest == 0 || p.PrivatePort < lowest) lowest = p.PrivatePort;
  }
  return lowest;
}

}  // namespace

std::optional<int> tcpEntrypointPort(std::string_view entrypoint) {
  for (const auto& e : tcpEntrypointPorts) {
    if (e.name == entrypoint) return e.listen_port;
  }
  return std::nullopt;
}

std::string containerName(const ContainerSummary& container) {
  if (container.Names.empty()) return "unknown";
  const std::string& first = container.Names.front();
  return first.starts_with('/') ? first.substr(1) : first;
}

std::vector<model::Route> resolveContainerRoute(const parsedLabels& labels, std::string_view source,
                                                const ContainerSummary& container, const std::string& network_name) {
  const std::string name = containerName(container);
  const std::string address = addressOn(container, network_name);
  if (address.empty()) {
    log::Errorf("Container {} ({}) has no IP on network '{}'", name, source, network_name);
    return {};
  }
  std::int64_t port = labels.Port;
  if (port == 0) port = fallbackPort(container);
  if (port == 0) {
    log::Errorf("Container {} ({}) has no port configured", name, source);
    return {};
  }
  const std::string target = fmt::format("http://{}:{}", address, port);
  std::vector<model::Route> out;
  out.reserve(labels.Hosts.size() + labels.HostPatterns.size());
  auto add = [&](const std::string& host, bool is_regexp) {
    model::Route r;
    r.Hostname = host;
    r.IsRegexp = is_regexp;
    r.Path = labels.Path;
    r.Target = target;
    r.StripPath = labels.Strip;
    r.H2C = labels.H2C;
    r.Source = std::string(source);
    r.ContainerName = name;
    out.push_back(std::move(r));
  };
  for (const auto& host : labels.Hosts) add(host, false);
  for (const auto& pattern : labels.HostPatterns) add(pattern, true);
  return out;
}

DockerProvider::DockerProvider(std::string network_name) : network_name_(std::move(network_name)) {}

std::vector<model::Route> DockerProvider::GetDockerRoutes() const {
  std::shared_lock lock(mu_);
  return docker_routes_;
}

std::pair<std::string, int> DockerProvider::GetTraefikTarget() const {
  std::shared_lock lock(mu_);
  if (traefik_ip_.empty()) return {std::string(), 0};
  return {traefik_ip_, 443};
}

asio::awaitable<SelfIdentity> DockerProvider::Identify(std::chrono::steady_clock::duration limit) const {
  co_return co_await docker::Identify(limit);
}

asio::awaitable<DiscoveryResult> DockerProvider::discoverRoutes(EngineClient& client) const {
  DiscoveryResult out;

  // Own dialect; its containers (set A) get nothing from the other dialects.
  auto proxied = co_await client.ListContainers(kProxyFilters);
  if (!proxied) {
    const auto cancelled = co_await wasCancelled();
    if (!cancelled) log::Error("Failed to list proxy containers", proxied.error());
    co_return out;
  }
  std::set<std::string> own_claimed;
  for (const auto& c : *proxied) {
    if (auto d = parseProxyLabels(c.Labels)) {
      append(out.Routes, resolveContainerRoute(*d, "docker", c, network_name_));
      own_claimed.insert(containerName(c));
    }
  }

  // Traefik dialects, except for the Traefik container itself; HTTP claims
  // join set B, which keeps the Caddy dialect away.
  auto traefik = co_await client.ListContainers(kTraefikFilters);
  if (!traefik) {
    const auto cancelled = co_await wasCancelled();
    if (!cancelled) log::Error("Failed to list traefik containers", traefik.error());
    co_return out;
  }
  std::set<std::string> claimed = own_claimed;
  for (const auto& c : *traefik) {
    const std::string name = containerName(c);
    if (own_claimed.contains(name) || c.Image.find("traefik") != std::string::npos) continue;
    if (auto d = parseTraefikLabels(c.Labels)) {
      append(out.Routes, resolveContainerRoute(*d, "traefik", c, network_name_));
      claimed.insert(name);
    }
    if (auto t = parseTraefikTcpLabels(c.Labels)) {
      const auto listen_port = tcpEntrypointPort(t->Entrypoint);
      const std::string address = addressOn(c, network_name_);
      if (listen_port && !address.empty()) {
        model::TcpRoute r;
        r.Hostname = t->Hostname;
        r.TargetHost = address;
        r.TargetPort = t->ContainerPort;
        r.ListenPort = *listen_port;
        r.Source = "traefik";
        r.ContainerName = name;
        out.TcpRoutes.push_back(std::move(r));
      }
    }
  }

  // Caddy dialect for every container that no HTTP dialect above claimed.
  auto all = co_await client.ListContainers(kNoFilters);
  if (!all) {
    const auto cancelled = co_await wasCancelled();
    if (!cancelled) log::Error("Failed to list all containers", all.error());
    co_return out;
  }
  for (const auto& c : *all) {
    if (claimed.contains(containerName(c)) || !hasCaddyBlock(c.Labels)) continue;
    for (const auto& d : parseCaddyLabels(c.Labels)) {
      append(out.Routes, resolveContainerRoute(d, "caddy", c, network_name_));
    }
  }

  logSummary(out.Routes);
  co_return out;
}

asio::awaitable<void> DockerProvider::discoverTraefik(EngineClient& client) {
  auto all = co_await client.ListContainers(kNoFilters);
  if (!all) co_return;
  for (const auto& c : *all) {
    if (c.Image.find("traefik") == std::string::npos) continue;
    const std::string address = addressOn(c, network_name_);
    if (address.empty()) continue;
    bool changed = false;
    {
      std::unique_lock lock(mu_);
      changed = traefik_ip_ != address;
      traefik_ip_ = address;
    }
    if (changed) log::Infof("Traefik container IP: {} (network '{}')", address, network_name_);
    co_return;
  }
  bool cleared = false;
  {
    std::unique_lock lock(mu_);
    cleared = !traefik_ip_.empty();
    traefik_ip_.clear();
  }
  if (cleared) log::Info("Traefik container not found, clearing cached IP");
}

asio::awaitable<DiscoveryResult> DockerProvider::refresh(EngineClient& client) {
  DiscoveryResult result = co_await discoverRoutes(client);
  co_await discoverTraefik(client);
  {
    std::unique_lock lock(mu_);
    docker_routes_ = result.Routes;
  }
  co_return result;
}

// The debounce state shared by the event watcher and the re-discovery task.
// Both run on one strand, so the fields need no lock.
struct DockerProvider::RunState {
  explicit RunState(const asio::any_io_executor& executor) : wake(executor) {}
  bool armed = false;                         // a re-discovery is due at `due`
  std::chrono::steady_clock::time_point due;  // 300 ms after the latest event
  asio::steady_timer wake;                    // the re-discovery task sleeps on it
};

asio::awaitable<void> DockerProvider::Run(StopSignal& stop, model::MessageQueue& queue) {
  auto client = EngineClient::FromEnv();
  if (!client) {
    log::Error("Failed to create Docker client", client.error());
    co_await stop.Wait();
    co_return;
  }
  // The watcher, the debounce timer and the re-discovery task share state;
  // one strand keeps them from running at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, runOnStrand(stop, queue, **client), asio::use_awaitable);
}

asio::awaitable<void> DockerProvider::runOnStrand(StopSignal& stop, model::MessageQueue& queue, EngineClient& client) {
  std::optional<DiscoveryResult> first;
  const bool refreshed = co_await beforeStop(into(first, refresh(client)), stop);
  if (!refreshed) co_return;
  DiscoveryResult& result = *first;
  log::Infof("Discovered {} HTTP + {} TCP Docker route(s) on network '{}'", result.Routes.size(),
             result.TcpRoutes.size(), network_name_);
  const bool sent = co_await sendMessage(queue, stop, std::move(result));
  if (!sent) co_return;

  RunState state(co_await asio::this_coro::executor);
  co_await (watchEvents(stop, client, state) && rediscoveries(stop, queue, client, state));
}

asio::awaitable<void> DockerProvider::watchEvents(StopSignal& stop, EngineClient& client, RunState& state) {
  auto executor = co_await asio::this_coro::executor;
  auto disarm = [&state] {
    state.armed = false;
    state.wake.cancel();
  };
  while (!stop.Fired()) {
    log::Info("Watching Docker events for container changes");
    std::optional<Result<EventStream>> subscribed;
    const bool answered = co_await beforeStop(into(subscribed, client.Events(kEventFilters)), stop);
    if (!answered) break;
    auto& stream = *subscribed;
    if (!stream) {
      log::Error("Docker event stream error", stream.error());
    } else {
      for (;;) {
        std::optional<Result<std::optional<std::string>>> next;
        const bool read = co_await beforeStop(into(next, stream->Next()), stop);
        if (!read) {
          disarm();
          co_return;
        }
        auto& event = *next;
        if (!event) {
          log::Error("Docker event stream error", event.error());
          break;
        }
        if (!*event) break;  // the Engine ended the stream
        // Every event restarts the debounce: a burst gives one pass after its last event.
        state.armed = true;
        state.due = std::chrono::steady_clock::now() + kDebounce;
        state.wake.cancel();
      }
    }
    disarm();
    log::Info("Docker event stream disconnected, reconnecting in 5s...");
    asio::steady_timer pause(executor, kReconnectDelay);
    std::optional<std::tuple<boost::system::error_code>> waited;
    const bool paused = co_await beforeStop(into(waited, pause.async_wait(asio::as_tuple(asio::use_awaitable))), stop);
    if (!paused) break;
  }
  disarm();
}

// Runs the debounced re-discoveries one after another. An event that comes
// while a pass runs arms the next one, so the message sent last is always
// from a pass that started after the latest event.
asio::awaitable<void> DockerProvider::rediscoveries(StopSignal& stop, model::MessageQueue& queue, EngineClient& client,
                                                    RunState& state) {
  for (;;) {
    if (stop.Fired()) co_return;
    if (state.armed && std::chrono::steady_clock::now() >= state.due) {
      state.armed = false;
      std::optional<DiscoveryResult> pass;
      const bool refreshed = co_await beforeStop(into(pass, refresh(client)), stop);
      if (!refreshed) co_return;
      const bool sent = co_await sendMessage(queue, stop, std::move(*pass));
      if (!sent) co_return;
      continue;
    }
    state.wake.expires_at(state.armed ? state.due : std::chrono::steady_clock::time_point::max());
    std::optional<std::tuple<boost::system::error_code>> woke;
    const bool slept =
        co_await beforeStop(into(woke, state.wake.async_wait(asio::as_tuple(asio::use_awaitable))), stop);
    if (!slept) co_return;
  }
}

}  // namespace kestle::provider::docker
