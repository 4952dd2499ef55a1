#pragma once

#include <string_view>

#include "api/embedded.hpp"
#include "common/asio.hpp"
#include "net/http/handler.hpp"

namespace kestle::api {

/// The content type of a file: from its name's extension when known
/// ("text/html; charset=utf-8", "text/javascript; charset=utf-8",
/// "text/css; charset=utf-8", images, fonts ...), otherwise guessed from the
/// first bytes of `data`.
std::string_view ContentTypeFor(std::string_view name, std::string_view data);

/// Answers a request for `req.path` from `tree` as a static file server:
/// - a folder ("/" included) with a trailing "/" is answered with its
///   `index.html`; without the slash it is redirected (301) to its last
///   element plus "/" ("/assets" to "assets/"), never listed;
/// - a path ending in "/index.html" is redirected (301) to "./";
/// - a file is answered with `Accept-Ranges: bytes`, its content type and
///   length, and no `Last-Modified` (embedded files have no time); a single
///   byte range of a GET or HEAD is answered with 206 (416 when it cannot be
///   satisfied), several ranges or an `If-Range` with the whole file;
/// - anything else is 404 "404 page not found".
/// Redirects keep the query.
asio::awaitable<void> ServeEmbeddedFile(const EmbeddedTree& tree, net::http::Request& req,
                                        net::http::ResponseWriter& w);

}  // namespace kestle::api
