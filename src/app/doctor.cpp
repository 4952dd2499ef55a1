/*
 * Implements the doctor subcommand: it prints the locally resolved settings, fetches the running
 * instance's self report over HTTPS, decodes it, and prints a diagnosis with an exit status.
 * fetchSelf runs getSelf on a private io_context under a timer that cancels the exchange, then
 * hands the body to DecodeSelfReport. DecodeSelfReport walks the document with KeyReader, which
 * keeps only the first type mismatch, so reading goes on past errors and a single message is
 * reported. Output is built in a string per section and written with print, so the settings appear
 * before the network wait begins.
 */
#include "app/doctor.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "common/text.hpp"
#include "config/settings.hpp"
#include "net/client/http1_client.hpp"
#include "net/client/upstream_stream.hpp"

namespace kestle::app {
namespace {

using nlohmann::json;

// Covers the whole exchange in fetchSelf, from dialling to the end of the body.
constexpr auto kFetchLimit = std::chrono::seconds(3);

// Reads the keys of a JSON object into fields: a missing key or null keeps
// the field as it is, a value of another type is an error.
class KeyReader {
 public:
  // Holds a reference to object, so the document must outlive the reader; context prefixes every
  // error message, e.g. "container.".
  KeyReader(const json& object, std::string context) : object_(object), context_(std::move(context)) {}

  const std::optional<Error>& error() const { return error_; }

  void Text(const char* key, std::string& out) {
    read(key, json::value_t::string, [&](const json& v) { out = v.get<std::string>(); });
  }
  void Bool(const char* key, bool& out) {
    read(key, json::value_t::boolean, [&](const json& v) { out = v.get<bool>(); });
  }
  void Int(const char* key, std::int64_t& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    // Unsigned numbers are accepted only while they fit in int64; e.g. 18446744073709551615 is a
    // mismatch, as is 1.5.
    if (v->is_number_integer() && (!v->is_number_unsigned() || v->get<std::uint64_t>() <= INT64_MAX)) {
      out = v->get<std::int64_t>();
    } else {
      mismatch(key, *v, "an integer");
    }
  }
  template <class F>
  void Object(const char* key, F&& read_fields) {
    read(key, json::value_t::object, std::forward<F>(read_fields));
  }
  template <class F>
  void Array(const char* key, F&& read_item) {
    read(key, json::value_t::array, [&](const json& items) {
      for (const auto& item : items) read_item(item);
    });
  }

  // Only the first error is kept and later calls are ignored, so the message names the earliest
  // bad key in reading order.
  void Fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

 private:
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    // A null value is treated like an absent key, which leaves the field unchanged.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  template <class F>
  void read(const char* key, json::value_t type, F&& use) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (v->type() != type) {
      // A default value of the expected type supplies the name used in the message, e.g. "string"
      // or "boolean".
      mismatch(key, *v, json(type).type_name());
      return;
    }
    use(*v);
  }
  void mismatch(const char* key, const json& v, std::string_view expected) {
    // E.g. context "container.", key "workingDir" and a number value give "container.workingDir:
    // number where string was expected".
    Fail(Error(fmt::format("{}{}: {} where {} was expected", context_, key, v.type_name(), expected)));
  }

  const json& object_;
  std::string context_;
  std::optional<Error> error_;
};

asio::awaitable<Result<std::string>> getSelf(const std::string& host) {
  auto tls = net::client::TlsClientContext::New();
  if (!tls) co_return Fail(tls.error());
  // Dials port 443 offering only HTTP/1.1, since the exchange below is an HTTP/1 round trip.
  auto stream = co_await net::client::Dial(host, 443, *tls, net::client::Alpn::kHttp11Only);
  if (!stream) co_return Fail(stream.error());
  net::http::UpstreamRequest req;
  req.method = "GET";
  req.scheme = "https";
  req.host = host;
  req.port = 443;
  req.target = "/api/self";
  req.host_header = host;
  req.headers.Set("User-Agent", "kestle-doctor");
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Connection", "close");
  net::client::Http1Failure failure;
  auto response = co_await net::client::RoundTripHttp1(std::move(*stream), req, nullptr, nullptr, failure);
  if (!response) co_return Fail(response.error());
  if (response->status != 200) {
    co_await response->body->Close();
    co_return Failf("HTTP {}", response->status);
  }
  std::string body;
  char buffer[16384];
  for (;;) {
    auto n = co_await response->body->Read(buffer);
    if (!n) co_return Fail(n.error().Wrap("read self report"));
    // A read of zero bytes ends the body; a read error returns the wrapped error and drops
    // whatever was read so far.
    if (*n == 0) break;
    body.append(buffer, *n);
  }
  co_return body;
}

// Flushes after each write, so a section shows before a later blocking step such as the fetch.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One line of a section: two blanks, the label padded to 15, the value.
std::string row(std::string_view label, std::string_view value) { return fmt::format("  {:<15}{}\n", label, value); }

}  // namespace

Result<SelfReport> DecodeSelfReport(std::string_view body) {
  // Parsing without exceptions turns malformed text into a discarded value, which is checked next.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("decode self report: not a JSON document");
  if (!doc.is_object()) return Failf("decode self report: a JSON {} instead of an object", doc.type_name());
  SelfReport r;
  KeyReader f(doc, "");
  f.Int("uptimeSec", r.UptimeSec);
  f.Text("routesFileHost", r.RoutesFileHost);
  f.Text("certsDirHost", r.CertsDirHost);
  f.Bool("inDocker", r.InDocker);
  f.Bool("staticOnly", r.StaticOnly);
  f.Text("loopbackAddress", r.LoopbackAddress);
  // Null items are skipped; any other non-string item records an error, but the remaining items
  // are still read.
  f.Array("certDomains", [&](const json& item) {
    if (item.is_string()) {
      r.CertDomains.push_back(item.get<std::string>());
    } else if (!item.is_null()) {
      f.Fail(Error(fmt::format("certDomains: {} where string was expected", item.type_name())));
    }
  });
  f.Text("pidHostNote", r.PidHostNote);
  f.Object("container", [&](const json& c) {
    KeyReader cf(c, "container.");
    cf.Text("containerName", r.Container.ContainerName);
    cf.Text("composeProject", r.Container.ComposeProject);
    cf.Text("workingDir", r.Container.WorkingDir);
    // Each nested reader keeps its own first error, which is passed up to the outer reader.
    if (cf.error()) f.Fail(*cf.error());
  });
  f.Text("restartCommand", r.RestartCommand);
  f.Array("expected", [&](const json& item) {
    ReportedExpected e;
    if (item.is_object()) {
      KeyReader ef(item, "expected.");
      ef.Text("host", e.Host);
      ef.Text("why", e.Why);
      ef.Bool("routed", e.Routed);
      if (ef.error()) f.Fail(*ef.error());
    } else if (!item.is_null()) {
      f.Fail(Error(fmt::format("expected: {} where object was expected", item.type_name())));
    }
    // Every item adds an entry, including null and non-object ones, which keep empty fields and
    // Routed false.
    r.Expected.push_back(std::move(e));
  });
  if (f.error()) return Fail(f.error()->Wrap("decode self report"));
  return r;
}

Result<SelfReport> fetchSelf(const std::string& dashboard_host) {
  asio::io_context ioc;
  // Stays "no answer" when the exchange ends in an exception before the time limit.
  Result<std::string> body = Fail("no answer");
  // The time limit cancels the exchange through the slot it runs with, the
  // way a race against the timer would, without compiling that race's
  // machinery for this one use.
  asio::cancellation_signal cancel;
  bool late = false;
  asio::steady_timer limit(ioc, kFetchLimit);
  limit.async_wait([&](const boost::system::error_code& ec) {
    // An error code here means the timer was cancelled because the exchange finished first.
    if (ec) return;
    late = true;
    cancel.emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(ioc, getSelf(dashboard_host),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Result<std::string> got) {
                   limit.cancel();
                   // late takes precedence over whatever result came with the cancellation, so a
                   // timeout reads "no answer within 3s".
                   if (late) {
                     body = Failf("no answer within {}s", kFetchLimit.count());
                   } else if (!error) {
                     body = std::move(got);
                   }
                 }));
  // Nothing outlives the exchange: the connection closes with its body and
  // the timer is cancelled when the exchange ends, so run() returns.
  ioc.run();
  if (!body) return Fail(body.error());
  return DecodeSelfReport(*body);
}

int runDoctor(std::span<const std::string> args) {
  auto loaded = config::LoadArgs(args);
  if (!loaded) {
    std::fputs(fmt::format("kestle: {}\n", loaded.error()).c_str(), stderr);
    return 1;
  }
  const config::Config& cfg = *loaded;

  std::string out = fmt::format("kestle {}\n\n", kVersion);
  out += "Configuration (resolved locally, true whether or not kestle is running)\n";
  out += row("routes file", cfg.RoutesFile);
  out += row("certs dir", cfg.CertsDir);
  out += row("base domain", cfg.BaseDomain);
  out += row("dashboard", "https://" + cfg.DashboardHost);
  if (cfg.StaticOnly) {
    out +=
        row("static-only", fmt::format("HTTP/HTTPS on {} only; no Docker discovery, TCP or SNI", cfg.LoopbackAddress));
  } else {
    out += row("docker network", cfg.DockerNetwork);
    out += row("label dialects", "kestle.* (native), traefik.*, caddy*");
  }
  // The settings are printed before the fetch, which can wait for up to the time limit.
  print(out);
  out.clear();

  const auto report = fetchSelf(cfg.DashboardHost);
  if (!report) {
    out = fmt::format("\nNot reachable at https://{}/api/self: {}\n", cfg.DashboardHost, report.error());
    out += "  kestle is down, or something else holds the port.\n";
    out += "  Start it:  docker compose up -d --build   (from the kestle checkout)\n";
    out += "  A `pgrep kestle` hit does NOT mean it is running host-native \u2014\n";
    out += "  compose sets `pid: host`, so the containerised binary shows up as a host process.\n";
    print(out);
    return 1;
  }
  const SelfReport& r = *report;

  // The host paths section appears only when the instance reported at least one of the two paths.
  if (!r.RoutesFileHost.empty() || !r.CertsDirHost.empty()) {
    out += "\nPaths on this host (as kestle sees them mounted)\n";
    if (!r.RoutesFileHost.empty()) out += row("routes file", r.RoutesFileHost);
    if (!r.CertsDirHost.empty()) out += row("certs dir", r.CertsDirHost);
  }

  out += "\nRunning\n";
  out += row("uptime", fmt::format("{}s", r.UptimeSec));
  out += row("in docker", r.InDocker ? "true" : "false");
  if (r.StaticOnly) out += row("static-only", "bound to " + r.LoopbackAddress);
  if (!r.Container.ContainerName.empty()) {
    out +=
        row("container", fmt::format("{} (compose project {})", r.Container.ContainerName, r.Container.ComposeProject));
    out += row("checkout", r.Container.WorkingDir);
  }
  out += row("certs loaded", fmt::format("[{}]", fmt::join(r.CertDomains, " ")));
  out += row("restart with", r.RestartCommand);
  if (!r.PidHostNote.empty()) out += fmt::format("\n  note: {}\n", r.PidHostNote);

  if (r.Expected.empty()) {
    out += "\nNo expected hosts declared (add an `expect:` list to routes.yaml).\n";
    print(out);
    return 0;
  }
  out += "\nExpected hosts\n";
  int missing = 0;
  for (const auto& e : r.Expected) {
    // Padding "ok " to eight columns aligns the host names with those after MISSING.
    out += fmt::format("  {:<8} {}\n", e.Routed ? "ok " : "MISSING", e.Host);
    if (!e.Routed) {
      ++missing;
      if (!e.Why.empty()) out += fmt::format("           why it matters: {}\n", e.Why);
    }
  }
  // Any unrouted expected host makes the exit status 1; a Why text is shown only for hosts that
  // are missing.
  if (missing > 0) {
    out += fmt::format(
        "\n{} expected host(s) have no route. A missing route means the service behind it\n"
        "is down \u2014 routes for label-discovered containers only exist while they run.\n",
        missing);
    print(out);
    return 1;
  }
  print(out);
  return 0;
}

}  // namespace kestle::app
