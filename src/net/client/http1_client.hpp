#pragma once

#include <memory>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/client/idle_pool.hpp"
#include "net/client/upstream_stream.hpp"
#include "net/http/transport.hpp"

namespace kestle::net::client {

/// How an HTTP/1.1 exchange failed, for the caller's retry decision.
struct Http1Failure {
  /// Nothing of the response arrived, and the request can be sent again
  /// safely (no body, and an idempotent method or a head that never left).
  bool retryable = false;
};

/// Sends `req` over `stream` as HTTP/1.1 and waits for the response head
/// (interim 1xx answers other than 101 are skipped). The request body, if
/// any, is sent by a child coroutine at the same time, so an upstream may
/// answer before it has read the whole body and may stream both ways.
///
/// On success the response body reader owns the connection: when the body
/// ends cleanly (and the request went out whole, and the upstream keeps the
/// connection alive) it parks the connection in `pool` under `key`; otherwise
/// it closes it. A 101 answer hands the connection over in
/// `UpstreamResponse::upgraded`, with any bytes read past the head in front.
///
/// `req.body` may be read until the response body's `Read` returned 0 or an
/// error, or its `Close` returned. The caller's executor must be a strand.
asio::awaitable<Result<http::UpstreamResponse>> RoundTripHttp1(std::unique_ptr<UpstreamStream> stream,
                                                               http::UpstreamRequest& req,
                                                               std::shared_ptr<IdlePool> pool,
                                                               std::shared_ptr<const std::string> key,
                                                               Http1Failure& failure);

/// The request head as sent upstream: request line, Host, the fields, and the
/// framing of the body (Content-Length or chunked). Fails on a method,
/// target, name or value that cannot be written safely.
Result<std::string> SerializeRequestHead(const http::UpstreamRequest& req);

}  // namespace kestle::net::client
