#include "net/client/reverse_proxy.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "net/http/fields.hpp"
#include "net/http/hop_by_hop.hpp"
#include "net/io/stream.hpp"

namespace kestle::net::client {
namespace {

using http::Fields;

constexpr std::size_t kCopyChunk = 64 * 1024;

bool isEventStream(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto base = http::TrimOws(content_type->substr(0, content_type->find(';')));
  return Fields::NameEquals(base, "text/event-stream");
}

// The client's request body as the transport reads it, keeping the first
// failure: a malformed or cut body is the client's fault, not the upstream's.
class WatchedBody final : public http::BodyReader {
 public:
  explicit WatchedBody(http::BodyReader& inner) : inner_(inner) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    auto n = co_await inner_.Read(buffer);
    if (!n && !failure_) failure_ = n.error();
    co_return n;
  }
  const Fields& Trailers() const override { return inner_.Trailers(); }
  asio::awaitable<void> Close() override { return inner_.Close(); }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  http::BodyReader& inner_;
  std::optional<Error> failure_;
};

// Cleartext HTTP/2 upgrades mean nothing on the client's connection and,
// granted by an upstream, would join the client straight to it past the
// proxy: "h2c" is dropped from the protocols asked for.
std::string withoutH2c(std::string_view protocols) {
  std::string kept;
  http::ForEachListItem(protocols, [&](std::string_view item) {
    if (Fields::NameEquals(item, "h2c")) return;
    if (!kept.empty()) kept += ", ";
    kept += item;
  });
  return kept;
}

// Calls the hooks' `OnAnswered` the first time it is called, and never again.
class Answered {
 public:
  explicit Answered(ReverseProxyHooks& hooks) : hooks_(&hooks) {}
  void operator()() {
    if (auto* hooks = std::exchange(hooks_, nullptr)) hooks->OnAnswered();
  }

 private:
  ReverseProxyHooks* hooks_;
};

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Takes over the client connection after the upstream agreed to switch
// protocols, then copies bytes both ways until either side closes.
asio::awaitable<void> switchProtocols(ReverseProxyHooks& hooks, std::string_view requested,
                                      http::UpstreamResponse& response, http::ResponseWriter& w) {
  const std::string offered(response.headers.Get("Upgrade").value_or(""));
  std::optional<Error> invalid;
  if (!printable(offered)) {
    invalid = Error(fmt::format("backend tried to switch to invalid protocol {}", Quote(offered)));
  } else if (!Fields::NameEquals(offered, requested)) {
    invalid = Error(
        fmt::format("backend tried to switch protocol {} when {} was requested", Quote(offered), Quote(requested)));
  } else if (!response.upgraded) {
    invalid = Error("internal error: 101 switching protocols response with non-writable body");
  }
  if (invalid) {
    if (response.upgraded) response.upgraded->Close();
    co_await hooks.OnError(w, *invalid);
    co_return;
  }
  hooks.OnResponse(response);
  for (const auto& f : response.headers) w.Header().AddRaw(f.name, f.value);
  const auto switched = co_await w.WriteHeader(101);
  hooks.OnAnswered();
  if (!switched) {
    response.upgraded->Close();
    co_return;
  }
  auto client = co_await w.Hijack();
  if (!client) {
    response.upgraded->Close();
    co_return;
  }
  co_await io::Join(**client, *response.upgraded);
}

// The outgoing copy of the client's request, rewritten by the hooks, without
// hop-by-hop fields except what an upgrade (`upgrade`, the protocol asked
// for) and trailers need.
http::UpstreamRequest upstreamRequest(ReverseProxyHooks& hooks, http::Request& req, std::string& upgrade) {
  bool te_trailers = false;
  for (auto value : req.headers.GetAll("Te")) te_trailers = te_trailers || http::HasToken(value, "trailers");
  http::UpstreamRequest out;
  out.method = req.method;
  // The client's fields are not needed again once they are on their way:
  // moved, not copied.
  out.headers = std::move(req.headers);
  req.headers.clear();
  out.host_header = req.host;
  if (req.content_length != 0) {
    out.body = req.body;
    out.content_length = req.content_length;
  }
  http::JoinCookies(out.headers);
  hooks.Rewrite(req, out);

  upgrade = withoutH2c(http::UpgradeType(out.headers));
  http::RemoveHopByHopHeaders(out.headers);
  if (te_trailers) out.headers.SetCanonical("Te", "trailers");
  if (!upgrade.empty()) {
    out.headers.SetCanonical("Connection", "Upgrade");
    out.headers.SetCanonical("Upgrade", upgrade);
  }
  return out;
}

// Moves the upstream's fields into the client's answer without hop-by-hop
// ones, announcing the upstream's trailer names again. Returns whether the
// body must reach the client as it comes: streams without a declared length
// (live reload, event streams) are flushed after every write, head included.
bool passResponseHead(http::UpstreamResponse& response, http::ResponseWriter& w) {
  std::vector<std::string> announced;
  for (const auto value : response.headers.GetAll("Trailer")) {
    http::ForEachListItem(value, [&](std::string_view name) { announced.push_back(Fields::Canonical(name)); });
  }
  http::RemoveHopByHopHeaders(response.headers);
  const bool flush = response.content_length < 0 || isEventStream(response.headers.Get("Content-Type"));
  Fields& header = w.Header();
  if (header.empty()) {
    header = std::move(response.headers);
  } else {
    for (const auto& f : response.headers) header.AddRaw(f.name, f.value);
  }
  if (!announced.empty()) {
    std::string names;
    for (std::size_t i = 0; i < announced.size(); ++i) {
      if (i > 0) names += ", ";
      names += announced[i];
    }
    header.Add("Trailer", names);
  }
  return flush;
}

// Copies the response body to the client, then its trailers. A failure of the
// upstream aborts the client's response; a failure towards the client gives
// up on the upstream's body too.
asio::awaitable<void> copyBody(http::UpstreamResponse& response, http::ResponseWriter& w, bool flush,
                               Answered& answered) {
  // A declared small body gets a buffer of its size: most answers are small,
  // and a large buffer on every request costs more than the copy.
  std::size_t buffer_size = kCopyChunk;
  if (response.content_length >= 0 && static_cast<std::uint64_t>(response.content_length) < kCopyChunk) {
    buffer_size = static_cast<std::size_t>(response.content_length) + 1;
  }
  const auto buffer_memory = std::make_unique_for_overwrite<char[]>(buffer_size);
  const std::span<char> buffer(buffer_memory.get(), buffer_size);
  for (;;) {
    // The bookkeeping waits for the answer's first write, never for the upstream.
    if (!response.body->Ready()) answered();
    auto n = co_await response.body->Read(buffer);
    if (!n) {
      // The upstream failed mid-body: the client must not see a clean end.
      answered();
      w.Abort();
      co_return;
    }
    if (*n == 0) break;
    auto written = co_await w.Write(std::span<const char>(buffer_memory.get(), *n));
    // What arrived goes on now unless more is already waiting to join it.
    if (written && (flush || !response.body->Ready())) {
      written = co_await w.Flush();
      answered();
    }
    if (!written) {
      answered();
      co_await response.body->Close();
      w.Abort();
      co_return;
    }
  }
  const Fields& trailers = response.body->Trailers();
  co_await w.Finish(trailers.empty() ? nullptr : &trailers);
  answered();
}

}  // namespace

asio::awaitable<void> ReverseProxyHooks::OnClientError(http::ResponseWriter& w, const Error&) {
  co_await http::WritePlainError(w, 400, "Bad Request");
}

asio::awaitable<void> ServeReverseProxy(http::Transport& transport, ReverseProxyHooks& hooks, http::Request& req,
                                        http::ResponseWriter& w) {
  std::string upgrade;
  http::UpstreamRequest out = upstreamRequest(hooks, req, upgrade);
  std::optional<WatchedBody> body;
  if (out.body != nullptr) out.body = &body.emplace(*out.body);
  auto result = co_await transport.RoundTrip(out);
  if (!result) {
    if (body && body->failure()) {
      co_await hooks.OnClientError(w, *body->failure());
    } else {
      co_await hooks.OnError(w, result.error());
    }
    co_return;
  }
  http::UpstreamResponse& response = *result;
  if (response.status == 101) {
    co_await switchProtocols(hooks, upgrade, response, w);
    co_return;
  }
  hooks.OnResponse(response);
  // The hooks' bookkeeping follows the answer's first write to the client,
  // so that the client does not wait for it.
  Answered answered(hooks);
  const bool flush = passResponseHead(response, w);
  // (No co_await inside && or ||: g++ 12 miscompiles it.)
  auto sent = co_await w.WriteHeader(response.status);
  // The head waits for the body only when the body (or its end) is already here.
  if (sent && (flush || !response.body->Ready())) {
    sent = co_await w.Flush();
    answered();
  }
  if (!sent) {
    answered();
    co_await response.body->Close();
    w.Abort();
    co_return;
  }
  co_await copyBody(response, w, flush, answered);
}

}  // namespace kestle::net::client
