/*
 * Talks to the Docker Engine over HTTP/1.1. It turns DOCKER_HOST and the related environment
 * variables into an endpoint, opens a fresh connection per request over a unix socket, plain TCP
 * or TLS, and decodes container lists, inspections and the event stream into plain structs. Every
 * request first goes through versionPrefix, which pings the Engine once and caches the agreed API
 * version under mu_, and then through connect. EngineStream hides which transport is open,
 * EngineConnection owns the read buffer and parser, and EventStream keeps one connection open and
 * splits its body into lines across calls to Next.
 */
#include "provider/docker/engine_client.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <span>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace kestle::provider::docker {

namespace http = boost::beast::http;
using json = nlohmann::json;
using boost::system::error_code;

namespace {

// Errors come back as an error_code in a tuple instead of being thrown, so each step can turn its
// own failure into a Result with a message naming that step.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The Engine is local and trusted, but a list of thousands of containers
// is still bounded: 64 MiB is far beyond any real answer.
constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;

// Only an unset variable yields the fallback. A variable set to "" yields "", so DOCKER_HOST=""
// reaches ParseDockerHost as "" and fails as unsupported.
std::string envOr(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::move(fallback);
}

// "1.41" < "1.47": API versions compare by their numeric parts.
bool versionLess(std::string_view a, std::string_view b) {
  // Consumes the leading digits of `s` as one number, plus one following dot. A side that is
  // already exhausted reads as 0.
  auto next = [](std::string_view& s) {
    long n = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      n = n * 10 + (s.front() - '0');
      s.remove_prefix(1);
    }
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return n;
  };
  // Compares part by part until both sides run out, so a missing part counts as 0. "1.41" vs
  // "1.47": 1 equals 1, then 41 < 47 gives true. "1.41" vs "1.41.0" are equal and give false.
  while (!a.empty() || !b.empty()) {
    const long x = next(a);
    const long y = next(b);
    if (x != y) return x < y;
  }
  return false;
}

// A filter {"label": ["a", "a"]} becomes {"label":{"a":true}}, so duplicate values collapse to one
// key. The JSON is then percent-encoded for every character outside the unreserved set, so it can
// sit in a query string.
std::string filtersQuery(const Filters& filters) {
  // The Engine's filter form: {"name": {"value": true, ...}, ...}.
  json doc = json::object();
  for (const auto& [name, values] : filters) {
    json set = json::object();
    for (const auto& v : values) set[v] = true;
    doc[name] = std::move(set);
  }
  return boost::urls::encode(doc.dump(), boost::urls::unreserved_chars);
}

// A missing key and a non-string value both give "", so callers cannot tell either from an empty
// string.
std::string stringField(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Label values that are not strings are dropped. A missing or non-object field gives an empty map.
LabelMap labelField(const json& j, const char* key) {
  LabelMap out;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

// Tolerant of partial answers: a field that is missing or has the wrong JSON type leaves the
// struct's default in place and never fails the list.
ContainerSummary summaryFrom(const json& c) {
  ContainerSummary out;
  out.Id = stringField(c, "Id");
  if (const auto names = c.find("Names"); names != c.end() && names->is_array()) {
    for (const auto& n : *names) {
      if (n.is_string()) out.Names.push_back(n.get<std::string>());
    }
  }
  out.Image = stringField(c, "Image");
  out.Labels = labelField(c, "Labels");
  if (const auto ports = c.find("Ports"); ports != c.end() && ports->is_array()) {
    for (const auto& p : *ports) {
      ContainerPort port;
      if (p.is_object()) {
        const auto pp = p.find("PrivatePort");
        if (pp != p.end() && pp->is_number_integer()) port.PrivatePort = pp->get<std::int64_t>();
        port.Type = stringField(p, "Type");
      }
      // A port entry that is not an object, or that has no Type, still counts, and counts as
      // "tcp". Its PrivatePort keeps its default when absent.
      if (port.Type.empty()) port.Type = "tcp";
      out.Ports.push_back(std::move(port));
    }
  }
  if (const auto ns = c.find("NetworkSettings"); ns != c.end() && ns->is_object()) {
    if (const auto nets = ns->find("Networks"); nets != ns->end() && nets->is_object()) {
      for (const auto& [name, net] : nets->items()) {
        // A network whose entry is not an object is still recorded by name, with an empty address.
        out.NetworkIPs.emplace(name, net.is_object() ? stringField(net, "IPAddress") : std::string());
      }
    }
  }
  return out;
}

// The Engine's error answers carry {"message": "..."}; anything else is shown as it came.
Error statusError(unsigned status, const std::string& body) {
  // Parsing runs with exceptions off, so a non-JSON body becomes a discarded value that is not an
  // object, and the raw body is used instead. With status 404 and body {"message":"No such
  // container: x\n"}, the error reads "Engine answered 404: No such container: x".
  const json doc = json::parse(body, nullptr, false);
  std::string message = doc.is_object() ? stringField(doc, "message") : std::string();
  if (message.empty()) message = body;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Error(fmt::format("Engine answered {}: {}", status, message));
}

}  // namespace

// The Engine's three transports (a unix socket, TCP, TLS over TCP) as one
// stream type: reads and writes pass through a type-erased completion
// handler to whichever transport is open, so that Beast's composed HTTP
// operations are compiled once for this type rather than once per transport.
class EngineStream {
 public:
  using Unix = asio::local::stream_protocol::socket;
  using Tcp = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

  // The TLS stream is held through a unique_ptr; deref unwraps it, so every visit calls the
  // transports the same way.
  explicit EngineStream(Unix s) : stream_(std::move(s)) {}
  explicit EngineStream(Tcp s) : stream_(std::move(s)) {}
  explicit EngineStream(std::unique_ptr<Tls> s) : stream_(std::move(s)) {}

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return deref(s).get_executor(); }, stream_);
  }

  // Reads into the first non-empty buffer of the sequence.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // A single buffer is passed on. If every buffer in the sequence is empty, the read gets an
    // empty buffer.
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    // The handler is wrapped in the type-erased Handler so readSome is not a template; the chosen
    // buffer is passed by value.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) { readSome(buffer, Handler(std::move(handler))); }, token,
        first);
  }

  // Writes from up to the first kMaxPieces non-empty buffers of the sequence.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Copies at most kMaxPieces non-empty buffers. Any buffers beyond that are left to later
    // calls, since a write_some may write only part of the data. The pieces are kept in a member
    // because the span given to the transport must stay valid until the write completes.
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < write_pieces_.size(); ++it) {
      const asio::const_buffer piece(*it);
      if (piece.size() != 0) write_pieces_[count++] = piece;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::size_t pieces) { writeSome(pieces, Handler(std::move(handler))); }, token, count);
  }

 private:
  static constexpr std::size_t kMaxPieces = 16;

  template <class S>
  static S& deref(S& s) {
    return s;
  }
  static Tls& deref(std::unique_ptr<Tls>& s) { return *s; }

  // Forwards to whichever transport the variant holds; the handler is moved into it exactly once.
  void readSome(asio::mutable_buffer buffer, Handler handler) {
    std::visit([&](auto& s) { deref(s).async_read_some(buffer, std::move(handler)); }, stream_);
  }
  void writeSome(std::size_t pieces, Handler handler) {
    // Covers only the `pieces` buffers filled by the latest async_write_some; older entries of the
    // array are ignored.
    const std::span<const asio::const_buffer> buffers(write_pieces_.data(), pieces);
    std::visit([&](auto& s) { deref(s).async_write_some(buffers, std::move(handler)); }, stream_);
  }

  std::variant<Unix, Tcp, std::unique_ptr<Tls>> stream_;
  // The buffers of the write in progress (at most one is outstanding).
  std::array<asio::const_buffer, kMaxPieces> write_pieces_;
};

// One connection to the Engine, with the buffer and parser of the response
// being read.
class EngineConnection {
 public:
  template <class S>
  explicit EngineConnection(S s) : stream_(std::move(s)) {}

  // Sends the whole request. The byte count is not needed, because failure is reported through the
  // error code.
  asio::awaitable<error_code> Write(http::request<http::empty_body>& req) {
    auto [ec, n] = co_await http::async_write(stream_, req, kUseTuple);
    co_return ec;
  }

  // Reads a whole response with a string body.
  asio::awaitable<error_code> ReadWhole(http::response_parser<http::string_body>& parser) {
    // Uses buffer_, the same buffer the streamed reads use, so bytes read past a message stay
    // available to the parser.
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kUseTuple);
    co_return ec;
  }

  // Starts a streamed response: reads the head only.
  asio::awaitable<error_code> ReadStreamHead() {
    // A new parser for each streamed response. The event stream has no natural end, so Beast's
    // default response body limit is lifted.
    streaming_.emplace();
    streaming_->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *streaming_, kUseTuple);
    co_return ec;
  }

  // Valid only after ReadStreamHead has emplaced the parser.
  http::response_parser<http::buffer_body>& streaming() { return *streaming_; }

  // Reads some body bytes of the streamed response and appends them to `out`;
  // `done` tells that the body has ended.
  asio::awaitable<error_code> ReadStreamSome(std::string& out, bool& done) {
    // The buffer_body writes into the local chunk. After the read, body().size holds the unused
    // space. With 300 bytes parsed, size is 7892, and 8192 - 7892 = 300 bytes are appended.
    auto& parser = *streaming_;
    done = parser.is_done();
    if (done) co_return error_code{};
    char chunk[8192];
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto [read_ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kUseTuple);
    error_code ec = read_ec;
    // need_buffer only says that the chunk buffer is full.
    if (ec == http::error::need_buffer) ec = {};
    out.append(chunk, sizeof chunk - parser.get().body().size);
    // The parser must not keep a pointer to the stack chunk after this frame returns.
    parser.get().body().data = nullptr;
    // The body counts as finished only when the read succeeded and the parser reached the end of
    // the message.
    done = !ec && parser.is_done();
    co_return ec;
  }

 private:
  EngineStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> streaming_;
};

Result<EngineEndpoint> ParseDockerHost(std::string_view host) {
  EngineEndpoint out;
  out.host_text = std::string(host);
  if (host.starts_with("unix://")) {
    out.kind = EngineEndpoint::Kind::kUnix;
    out.socket_path = std::string(host.substr(7));
    if (out.socket_path.empty()) return Failf("invalid Docker host {}: no socket path", Quote(host));
    return out;
  }
  if (host.starts_with("tcp://")) {
    out.kind = EngineEndpoint::Kind::kTcp;
    std::string_view rest = host.substr(6);
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
      // Trailing slashes are trimmed so that base_path + "/v1.41" never has a double slash; a base
      // of "/" becomes "".
      out.base_path = std::string(rest.substr(slash));
      while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
      rest = rest.substr(0, slash);
    }
    std::string_view port;
    if (rest.starts_with('[')) {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) return Failf("invalid Docker host {}: unclosed [", Quote(host));
      out.host = std::string(rest.substr(1, close - 1));
      const auto after = rest.substr(close + 1);
      if (after.starts_with(':')) port = after.substr(1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      out.host = std::string(rest.substr(0, colon));
      port = rest.substr(colon + 1);
    } else {
      out.host = std::string(rest);
    }
    if (out.host.empty()) return Failf("invalid Docker host {}: no host", Quote(host));
    out.port = std::string(port);
    return out;
  }
  return Failf("unsupported Docker host {}: only unix:// and tcp:// are supported", Quote(host));
}

Result<EngineEndpoint> EndpointFromEnv() {
  auto endpoint = ParseDockerHost(envOr("DOCKER_HOST", kDefaultDockerHost));
  if (!endpoint) return endpoint;
  endpoint->api_version = envOr("DOCKER_API_VERSION");
  const std::string verify = envOr("DOCKER_TLS_VERIFY");
  std::string cert_path = envOr("DOCKER_CERT_PATH");
  if (endpoint->kind == EngineEndpoint::Kind::kTcp && (!cert_path.empty() || !verify.empty())) {
    if (cert_path.empty()) cert_path = envOr("HOME") + "/.docker";
    endpoint->tls = true;
    endpoint->tls_verify = !verify.empty();
    endpoint->cert_path = cert_path;
  }
  if (endpoint->kind == EngineEndpoint::Kind::kTcp && endpoint->port.empty()) {
    endpoint->port = endpoint->tls ? "2376" : "2375";
  }
  return endpoint;
}

// A TLS context is built only for TLS endpoints. With verification, ca.pem must load, otherwise
// creation fails. The client pair is loaded when either file is readable, and then both must load.
Result<std::shared_ptr<EngineClient>> EngineClient::Create(EngineEndpoint endpoint) {
  std::shared_ptr<asio::ssl::context> tls;
  if (endpoint.tls) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    const std::string dir = endpoint.cert_path;
    if (endpoint.tls_verify) {
      tls->load_verify_file(dir + "/ca.pem", ec);
      if (ec) return Failf("load Docker TLS CA {}/ca.pem: {}", dir, ec.message());
      tls->set_verify_mode(asio::ssl::verify_peer, ec);
    } else {
      tls->set_verify_mode(asio::ssl::verify_none, ec);
    }
    // The client pair is optional: an Engine without --tlsverify asks for none.
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    if (::access(cert.c_str(), R_OK) == 0 || ::access(key.c_str(), R_OK) == 0) {
      tls->use_certificate_chain_file(cert, ec);
      if (ec) return Failf("load Docker TLS certificate {}: {}", cert, ec.message());
      tls->use_private_key_file(key, asio::ssl::context::pem, ec);
      if (ec) return Failf("load Docker TLS key {}: {}", key, ec.message());
    }
  }
  // Token{} is passed to the constructor's first parameter; the client is always handed out as a
  // shared_ptr.
  return std::make_shared<EngineClient>(Token{}, std::move(endpoint), std::move(tls));
}

Result<std::shared_ptr<EngineClient>> EngineClient::FromEnv() {
  auto endpoint = EndpointFromEnv();
  if (!endpoint) return std::unexpected(endpoint.error());
  return Create(std::move(*endpoint));
}

EngineClient::EngineClient(Token, EngineEndpoint endpoint, std::shared_ptr<asio::ssl::context> tls)
    : endpoint_(std::move(endpoint)), tls_(std::move(tls)) {}

// A fixed DOCKER_API_VERSION wins. Otherwise the version agreed by the last successful ping is
// used, or kClientApiVersion before any ping has succeeded.
std::string EngineClient::ApiVersion() const {
  if (!endpoint_.api_version.empty()) return endpoint_.api_version;
  std::lock_guard lock(mu_);
  return agreed_version_.empty() ? std::string(kClientApiVersion) : agreed_version_;
}

// Opens a new connection on every call; nothing is pooled. Error messages join the failed step,
// such as "resolve: ", with the system message.
asio::awaitable<Result<std::unique_ptr<EngineConnection>>> EngineClient::connect() {
  auto executor = co_await asio::this_coro::executor;
  auto fail = [this](std::string_view what, const error_code& ec) {
    return Failf("cannot connect to the Docker Engine at {}: {}{}", endpoint_.host_text, what, ec.message());
  };
  if (endpoint_.kind == EngineEndpoint::Kind::kUnix) {
    EngineStream::Unix socket(executor);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(endpoint_.socket_path), kUseTuple);
    if (ec) co_return fail("", ec);
    co_return std::make_unique<EngineConnection>(std::move(socket));
  }

  asio::ip::tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(endpoint_.host, endpoint_.port, kUseTuple);
  if (rec) co_return fail("resolve: ", rec);
  EngineStream::Tcp socket(executor);
  auto [cec, ep] = co_await asio::async_connect(socket, results, kUseTuple);
  if (cec) co_return fail("", cec);
  if (!tls_) co_return std::make_unique<EngineConnection>(std::move(socket));

  auto stream = std::make_unique<EngineStream::Tls>(std::move(socket), *tls_);
  error_code addr_ec;
  // Checks whether the host is a literal address. Only a host name is sent as the TLS server name.
  asio::ip::make_address(endpoint_.host, addr_ec);
  if (addr_ec) {
    // A host name: send it as the server name and check the certificate against it.
    SSL_set_tlsext_host_name(stream->native_handle(), endpoint_.host.c_str());
  }
  // The certificate is checked against the endpoint's host only when verification is on.
  if (endpoint_.tls_verify) stream->set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) co_return fail("TLS handshake: ", hec);
  co_return std::make_unique<EngineConnection>(std::move(stream));
}

// "/v1.41", agreed with the Engine through GET /_ping on first use unless the
// version is fixed. A failed ping fails the request and is tried again next time.
asio::awaitable<Result<std::string>> EngineClient::versionPrefix() {
  // mu_ is held only while agreed_version_ is read or written, not during the ping. Two first
  // requests that run at the same time may therefore both ping, and the later one stores its
  // result.
  if (!endpoint_.api_version.empty()) co_return endpoint_.base_path + "/v" + endpoint_.api_version;
  {
    std::lock_guard lock(mu_);
    if (!agreed_version_.empty()) co_return endpoint_.base_path + "/v" + agreed_version_;
  }
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  http::request<http::empty_body> req(http::verb::get, endpoint_.base_path + "/_ping", 11);
  req.set(http::field::host, endpoint_.kind == EngineEndpoint::Kind::kUnix ? "docker" : endpoint_.host);
  req.set(http::field::user_agent, "kestle");
  if (auto ec = co_await (*conn)->Write(req)) co_return Failf("ping the Docker Engine: {}", ec.message());
  http::response_parser<http::string_body> parser;
  if (auto ec = co_await (*conn)->ReadWhole(parser)) co_return Failf("ping the Docker Engine: {}", ec.message());
  // An Engine that names no version predates the header and speaks 1.24.
  std::string engine_version(parser.get()["Api-Version"]);
  if (engine_version.empty()) engine_version = "1.24";
  std::string agreed = versionLess(engine_version, kClientApiVersion) ? engine_version : kClientApiVersion;
  std::lock_guard lock(mu_);
  agreed_version_ = agreed;
  co_return endpoint_.base_path + "/v" + agreed;
}

// The request says Connection: close because each connection carries exactly one request. A body
// over 64 MiB fails the read, and a non-2xx status becomes statusError.
asio::awaitable<Result<std::string>> EngineClient::getJson(const std::string& target) {
  auto prefix = co_await versionPrefix();
  if (!prefix) co_return std::unexpected(prefix.error());
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  http::request<http::empty_body> req(http::verb::get, *prefix + target, 11);
  req.set(http::field::host, endpoint_.kind == EngineEndpoint::Kind::kUnix ? "docker" : endpoint_.host);
  req.set(http::field::user_agent, "kestle");
  req.set(http::field::connection, "close");
  if (auto ec = co_await (*conn)->Write(req)) co_return Failf("request {}: {}", target, ec.message());
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  if (auto ec = co_await (*conn)->ReadWhole(parser)) co_return Failf("request {}: {}", target, ec.message());
  auto& res = parser.get();
  if (res.result_int() / 100 != 2) co_return std::unexpected(statusError(res.result_int(), res.body()));
  co_return std::move(res.body());
}

// Entries of the list that are not objects are skipped. Empty filters send no query string.
asio::awaitable<Result<std::vector<ContainerSummary>>> EngineClient::ListContainers(const Filters& filters) {
  std::string target = "/containers/json";
  if (!filters.empty()) target += "?filters=" + filtersQuery(filters);
  auto body = co_await getJson(target);
  if (!body) co_return std::unexpected(body.error());
  const json doc = json::parse(*body, nullptr, false);
  if (!doc.is_array()) co_return Fail("container list: the Engine's answer is not a JSON list");
  std::vector<ContainerSummary> out;
  out.reserve(doc.size());
  for (const auto& c : doc) {
    if (c.is_object()) out.push_back(summaryFrom(c));
  }
  co_return out;
}

// The id or name is percent-encoded so that it stays a single path segment.
asio::awaitable<Result<ContainerDetails>> EngineClient::InspectContainer(const std::string& id_or_name) {
  auto body =
      co_await getJson("/containers/" + boost::urls::encode(id_or_name, boost::urls::unreserved_chars) + "/json");
  if (!body) co_return std::unexpected(body.error());
  const json doc = json::parse(*body, nullptr, false);
  if (!doc.is_object()) co_return Fail("container inspection: the Engine's answer is not a JSON object");
  ContainerDetails out;
  out.Name = stringField(doc, "Name");
  if (const auto config = doc.find("Config"); config != doc.end() && config->is_object()) {
    out.Labels = labelField(*config, "Labels");
  }
  if (const auto mounts = doc.find("Mounts"); mounts != doc.end() && mounts->is_array()) {
    for (const auto& m : *mounts) {
      if (m.is_object()) out.Mounts.push_back({stringField(m, "Source"), stringField(m, "Destination")});
    }
  }
  co_return out;
}

// Unlike getJson, this does not close the connection: the body is streamed. On success the
// connection moves into the EventStream.
asio::awaitable<Result<EventStream>> EngineClient::Events(const Filters& filters) {
  auto prefix = co_await versionPrefix();
  if (!prefix) co_return std::unexpected(prefix.error());
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  std::string target = *prefix + "/events";
  if (!filters.empty()) target += "?filters=" + filtersQuery(filters);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, endpoint_.kind == EngineEndpoint::Kind::kUnix ? "docker" : endpoint_.host);
  req.set(http::field::user_agent, "kestle");
  if (auto ec = co_await (*conn)->Write(req)) co_return Failf("subscribe to events: {}", ec.message());
  if (auto ec = co_await (*conn)->ReadStreamHead()) co_return Failf("subscribe to events: {}", ec.message());
  const auto& head = (*conn)->streaming().get();
  if (head.result_int() / 100 != 2) {
    // The error answer is short; read it whole for its message.
    std::string body;
    bool done = false;
    // Stops once the error body passes 64 KiB, or on a read error. The message is then built from
    // whatever was read, so one last chunk can take it up to 8 KiB past the limit.
    while (!done) {
      if (co_await (*conn)->ReadStreamSome(body, done)) break;
      if (body.size() > 65536) break;
    }
    co_return std::unexpected(statusError(head.result_int(), body));
  }
  co_return EventStream(std::move(*conn));
}

EventStream::EventStream(std::unique_ptr<EngineConnection> connection) : connection_(std::move(connection)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

// Returns the next event line, an empty optional when the stream has ended, or an error. pending_
// carries partial lines over between calls. For "{a}\n\n{b" it returns "{a}", skips the blank line
// on the next call, and then reads more until "{b" is complete.
asio::awaitable<Result<std::optional<std::string>>> EventStream::Next() {
  for (;;) {
    // One event per line; blank lines between them carry nothing.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!TrimSpace(line).empty()) co_return std::optional<std::string>(std::move(line));
    }
    bool done = false;
    if (auto ec = co_await connection_->ReadStreamSome(pending_, done)) {
      // A closed connection counts as a normal end of the stream, not as a failure.
      if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return std::optional<std::string>();
      co_return Failf("read events: {}", ec.message());
    }
    // Once the body has ended, anything left in pending_ is returned once, and later calls return
    // an empty optional.
    if (done) {
      // A last event without its line feed still counts.
      std::string rest = std::move(pending_);
      pending_.clear();
      if (!TrimSpace(rest).empty()) co_return std::optional<std::string>(std::move(rest));
      co_return std::optional<std::string>();
    }
  }
}

}  // namespace kestle::provider::docker
