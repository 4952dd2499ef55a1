#include "provider/file/file_provider.hpp"

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/file.hpp"
#include "log/console.hpp"
#include "provider/file/path_watch.hpp"

namespace kestle::provider::file {
namespace {

using namespace asio::experimental::awaitable_operators;

void logLoaded(const model::Message& message) {
  log::Infof("Loaded {} static route(s), {} TCP route(s), {} passthrough domain(s), {} expected host(s)",
             message.Routes.size(), message.TcpRoutes.size(), message.Passthrough.size(), message.Expected.size());
}

// Puts a message on the queue, waiting while it is full. False when the stop
// signal fired first or the queue refused it.
asio::awaitable<bool> send(StopSignal& stop, model::MessageQueue& queue, model::Message message) {
  auto outcome = co_await (
      queue.async_send(boost::system::error_code{}, std::move(message), asio::as_tuple(asio::use_awaitable)) ||
      stop.Wait());
  if (outcome.index() == 1) co_return false;
  const auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

}  // namespace

FileProvider::FileProvider(std::string file_path, std::string host_address)
    : file_path_(std::move(file_path)), host_address_(std::move(host_address)) {}

model::Message FileProvider::loadFile() const {
  model::Message message;
  message.ProviderName = std::string(kProviderName);
  auto content = ReadWholeFile(file_path_);
  if (!content) {
    log::Error(fmt::format("Failed to load routes file: {}", file_path_), content.error());
    message.Err = content.error();
    return message;
  }
  auto decoded = DecodeRoutesDocument(*content);
  if (!decoded) {
    if (decoded.error().decoding) {
      log::Error(fmt::format("Failed to parse routes file: {}", file_path_), decoded.error().error);
    }
    message.Err = decoded.error().error;
    return message;
  }
  for (const auto& entry : decoded->Routes) {
    const std::string target = resolveTarget(entry.Target, host_address_);
    const std::string path = entry.Path.empty() ? "/" : entry.Path;
    for (auto& host : hostnames(entry)) {
      model::Route route;
      route.Hostname = std::move(host);
      route.Path = path;
      route.Target = target;
      route.StripPath = entry.Strip;
      route.Source = "static";
      message.Routes.push_back(std::move(route));
    }
  }
  message.Passthrough = std::move(decoded->Passthrough);
  message.Expected = std::move(decoded->Expect);
  for (const auto& entry : decoded->TCP) {
    auto [host, port] = resolveTcpTarget(entry.Target, host_address_);
    model::TcpRoute route;
    route.Hostname = entry.Host;
    route.TargetHost = std::move(host);
    route.TargetPort = port;
    route.ListenPort = entry.Listen;
    route.Source = "static";
    message.TcpRoutes.push_back(std::move(route));
  }
  return message;
}

asio::awaitable<void> FileProvider::Run(StopSignal& stop, model::MessageQueue& queue) {
  // The body runs on a strand: its `||` waits complete and cancel each other
  // from handlers that must not run at the same time on a pool of threads.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(executor), watch(stop, queue), asio::use_awaitable);
}

asio::awaitable<void> FileProvider::watch(StopSignal& stop, model::MessageQueue& queue) {
  auto executor = co_await asio::this_coro::executor;

  // The watches are armed before the first read, so that a change made while
  // the first message is read and sent is not missed. Their failures are
  // reported after that message.
  auto watcher = PathWatch::Create(executor, file_path_);
  std::optional<Error> directory_error;
  std::optional<Error> file_error;
  if (watcher) {
    if (auto armed = (*watcher)->WatchDirectory(); !armed) directory_error = armed.error();
    if (auto armed = (*watcher)->WatchFile(); !armed) file_error = armed.error();
  }

  model::Message first = loadFile();
  logLoaded(first);
  const auto sent = co_await send(stop, queue, std::move(first));
  if (!sent) co_return;

  if (!watcher) {
    log::Error("Failed to create file watcher", watcher.error());
    co_await stop.Wait();
    co_return;
  }
  if (file_error) log::Error("Failed to watch routes file", *file_error);
  if (directory_error) {
    // Without the directory, a file that replaces this one goes unnoticed:
    // only in-place changes of the present file are seen.
    log::Error("Failed to watch routes file directory", *directory_error);
    if (file_error) {
      co_await stop.Wait();
      co_return;
    }
  }

  for (;;) {
    auto next = co_await ((*watcher)->Next() || stop.Wait());
    if (next.index() == 1) co_return;
    auto& events = std::get<0>(next);
    if (!events) {
      log::Error("File watcher error", events.error());
      co_return;
    }
    for (const PathEvent& event : *events) {
      bool reload = (event.kinds & (kWrite | kCreate)) != 0;
      if (event.error) {
        log::Error("File watcher error", *event.error);
        // Lost notifications may have held a change: read the file again.
        reload = true;
      }
      if (!reload) continue;
      log::Info("Routes file changed, reloading...");
      const auto sent = co_await send(stop, queue, loadFile());
      if (!sent) co_return;
    }
  }
}

}  // namespace kestle::provider::file
