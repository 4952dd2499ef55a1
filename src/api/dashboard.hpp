#pragma once

#include <memory>
#include <string>

#include "api/embedded.hpp"
#include "common/asio.hpp"
#include "net/http/handler.hpp"

/// The dashboard's files on the dashboard host: the embedded single-page
/// application, or a development server proxied in its place.
namespace kestle::api {

/// Chooses the dashboard handler once, at startup, and logs the choice:
/// - `dev_url` empty: "Dashboard serving embedded UI", the files of `tree`
///   (`getEmbeddedHandler`);
/// - `dev_url` not a URL: "Invalid VITE_DEV_URL: <reason>" as an error line,
///   and every request answered 500 "Invalid VITE_DEV_URL";
/// - otherwise: "Dashboard proxying to Vite dev server: <dev_url>", and every
///   request proxied to that server (`DevProxy`), whose connections run on
///   `executor`.
/// `tree` must outlive the handler (embedded trees are static).
std::unique_ptr<net::http::Handler> NewDashboardHandler(const std::string& dev_url, const EmbeddedTree& tree,
                                                        const asio::any_io_executor& executor);

/// The single-page application over `tree`: "/" and every path that names
/// no file or folder of the tree (also ".." and empty elements) are answered
/// with the shell `index.html`; other paths as `ServeEmbeddedFile` does. When
/// the tree is absent, every request gets 503 "Dashboard UI not built. Run:
/// make ui".
std::unique_ptr<net::http::Handler> getEmbeddedHandler(const EmbeddedTree& tree);

}  // namespace kestle::api
