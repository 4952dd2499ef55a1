#include "api/dashboard.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "api/answer.hpp"
#include "api/dev_proxy.hpp"
#include "api/file_server.hpp"
#include "common/text.hpp"
#include "log/console.hpp"
#include "net/client/transports.hpp"

namespace kestle::api {
namespace {

// Whether `path` (no leading "/") names a file or folder of the tree the way
// a file tree accepts names: no empty element, no "." or "..", no trailing "/".
bool namesEntry(const EmbeddedTree& tree, std::string_view path) {
  if (path.empty()) return false;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return tree.File(path) != nullptr || tree.IsFolder(path);
}

class SinglePageApp final : public net::http::Handler {
 public:
  explicit SinglePageApp(const EmbeddedTree& tree) : tree_(tree) {}

  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override {
    // Every path that names nothing gets the shell, and the application's
    // own router decides what to show (a missing asset too, never a 404).
    // An empty path (an absolute-form target without one) counts as "/".
    if (req.path != "/" && (req.path.empty() || !namesEntry(tree_, std::string_view(req.path).substr(1)))) {
      req.path = "/";
    }
    co_await ServeEmbeddedFile(tree_, req, w);
  }

 private:
  const EmbeddedTree& tree_;
};

class NotBuilt final : public net::http::Handler {
 public:
  asio::awaitable<void> Serve(net::http::Request&, net::http::ResponseWriter& w) override {
    static constexpr std::string_view kBody = "Dashboard UI not built. Run: make ui";
    w.Header().Set("Content-Type", "text/plain");
    co_await WriteAnswer(w, 503, kBody);
  }
};

class InvalidDevURL final : public net::http::Handler {
 public:
  asio::awaitable<void> Serve(net::http::Request&, net::http::ResponseWriter& w) override {
    co_await net::http::WritePlainError(w, 500, "Invalid VITE_DEV_URL");
  }
};

}  // namespace

std::unique_ptr<net::http::Handler> getEmbeddedHandler(const EmbeddedTree& tree) {
  if (!tree.present) return std::make_unique<NotBuilt>();
  return std::make_unique<SinglePageApp>(tree);
}

std::unique_ptr<net::http::Handler> NewDashboardHandler(const std::string& dev_url, const EmbeddedTree& tree,
                                                        const asio::any_io_executor& executor) {
  if (dev_url.empty()) {
    log::Info("Dashboard serving embedded UI");
    return getEmbeddedHandler(tree);
  }
  const auto parsed = boost::urls::parse_uri_reference(dev_url);
  if (!parsed) {
    log::Errorf("Invalid VITE_DEV_URL: parse {}: {}", Quote(dev_url), parsed.error().message());
    return std::make_unique<InvalidDevURL>();
  }
  log::Infof("Dashboard proxying to Vite dev server: {}", dev_url);
  return std::make_unique<DevProxy>(*parsed, std::make_unique<net::client::PooledTransport>(executor));
}

}  // namespace kestle::api
