#include "net/client/reverse_proxy.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "net/io/stream.hpp"

namespace kestle::net::client {
namespace {

using http::Fields;

constexpr std::size_t kCopyChunk = 32 * 1024;

// Calls `f` for every non-empty item of the comma-separated values.
template <class F>
void forEachItem(const std::vector<std::string_view>& values, F f) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto item = http::TrimOws(value.substr(0, comma));
      if (!item.empty()) f(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
}

// The address part of "ip:port" or "[v6]:port"; none when it has no port.
std::optional<std::string_view> addressOf(std::string_view remote) {
  if (remote.starts_with('[')) {
    const auto close = remote.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return remote.substr(1, close - 1);
  }
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = remote.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

bool isEventStream(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto base = http::TrimOws(content_type->substr(0, content_type->find(';')));
  return Fields::NameEquals(base, "text/event-stream");
}

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void joinCookies(Fields& headers) {
  auto cookies = headers.GetAll("Cookie");
  if (cookies.size() < 2) return;
  std::string joined;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += cookies[i];
  }
  headers.Set("Cookie", joined);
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
  if (!(co_await w.WriteHeader(101))) {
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

asio::awaitable<void> serve(http::Transport& transport, ReverseProxyHooks& hooks, http::Request& req,
                            http::ResponseWriter& w) {
  http::UpstreamRequest out;
  out.method = req.method;
  out.headers = req.headers;
  out.host_header = req.host;
  if (req.content_length != 0) {
    out.body = req.body;
    out.content_length = req.content_length;
  }
  // HTTP/2 clients may split Cookie over several fields; HTTP/1.1 wants one.
  joinCookies(out.headers);
  hooks.Rewrite(req, out);

  const std::string upgrade(UpgradeType(out.headers));
  RemoveHopByHopHeaders(out.headers);
  bool te_trailers = false;
  for (auto value : req.headers.GetAll("Te")) te_trailers = te_trailers || http::HasToken(value, "trailers");
  if (te_trailers) out.headers.Set("Te", "trailers");
  if (!upgrade.empty()) {
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", upgrade);
  }
  if (auto address = addressOf(req.remote_addr)) {
    std::string forwarded;
    for (auto prior : out.headers.GetAll("X-Forwarded-For")) {
      forwarded.append(prior).append(", ");
    }
    forwarded.append(*address);
    out.headers.Set("X-Forwarded-For", forwarded);
  }

  auto result = co_await transport.RoundTrip(out);
  if (!result) {
    co_await hooks.OnError(w, result.error());
    co_return;
  }
  http::UpstreamResponse& response = *result;
  if (response.status == 101) {
    co_await switchProtocols(hooks, upgrade, response, w);
    co_return;
  }
  hooks.OnResponse(response);

  std::vector<std::string> announced;
  forEachItem(response.headers.GetAll("Trailer"),
              [&](std::string_view name) { announced.push_back(Fields::Canonical(name)); });
  RemoveHopByHopHeaders(response.headers);
  // Streams without a declared length (live reload, event streams) must
  // reach the client as they come, head included.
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

  auto abandon = [&]() -> asio::awaitable<void> {
    co_await response.body->Close();
    w.Abort();
  };
  if (!(co_await w.WriteHeader(response.status))) {
    co_await abandon();
    co_return;
  }
  if (flush) {
    // (No co_await inside && or ||: g++ 12 miscompiles it.)
    const auto flushed = co_await w.Flush();
    if (!flushed) {
      co_await abandon();
      co_return;
    }
  }
  // A declared small body gets a buffer of its size: most answers are small,
  // and a large buffer on every request costs more than the copy.
  std::size_t buffer_size = kCopyChunk;
  if (response.content_length >= 0 && static_cast<std::uint64_t>(response.content_length) < kCopyChunk) {
    buffer_size = static_cast<std::size_t>(response.content_length) + 1;
  }
  const auto buffer_memory = std::make_unique_for_overwrite<char[]>(buffer_size);
  const std::span<char> buffer(buffer_memory.get(), buffer_size);
  for (;;) {
    auto n = co_await response.body->Read(buffer);
    if (!n) {
      // The upstream failed mid-body: the client must not see a clean end.
      w.Abort();
      co_return;
    }
    if (*n == 0) break;
    auto written = co_await w.Write(std::span<const char>(buffer_memory.get(), *n));
    if (written && flush) written = co_await w.Flush();
    if (!written) {
      co_await abandon();
      co_return;
    }
  }
  const Fields& trailers = response.body->Trailers();
  const Fields* passed = trailers.empty() ? nullptr : &trailers;
  co_await w.Finish(passed);
}

}  // namespace

void RemoveHopByHopHeaders(Fields& fields) {
  std::vector<std::string> listed;
  forEachItem(fields.GetAll("Connection"), [&](std::string_view name) { listed.emplace_back(name); });
  for (const auto& name : listed) fields.Remove(name);
  for (auto name : kHopByHopHeaders) fields.Remove(name);
}

std::string_view UpgradeType(const Fields& fields) {
  for (auto value : fields.GetAll("Connection")) {
    if (http::HasToken(value, "upgrade")) return fields.Get("Upgrade").value_or("");
  }
  return {};
}

asio::awaitable<void> ServeReverseProxy(http::Transport& transport, ReverseProxyHooks& hooks, http::Request& req,
                                        http::ResponseWriter& w) {
  // Errors are values here, also after the client went away.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await serve(transport, hooks, req, w);
  co_await asio::this_coro::throw_if_cancelled(previous);
}

}  // namespace kestle::net::client
