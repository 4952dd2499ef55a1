// A trivial in-process handler behind the HTTPS server, for measuring the
// engine alone with h2load or curl: `net_server_bench_server CERT KEY PORT [THREADS]`.
// "/" answers 12 bytes, "/64k" 64 KiB; both with a Content-Length.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/http/handler.hpp"
#include "net/server/server.hpp"

namespace {

using namespace kestle;

// Every request is served the same way: the path only picks which of the two bodies is written.
class Trivial final : public net::http::Handler {
 public:
  // The 64 KiB body is built once, so each "/64k" request writes the same buffer without
  // allocating.
  Trivial() : big_(64 * 1024, 'x') {}
  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override {
    // Every path other than "/64k" falls through to the short body; there is no 404 here.
    const std::string_view body = req.path == "/64k" ? std::string_view(big_) : std::string_view("hello world\n");
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    co_await w.Write(body);
  }

 private:
  std::string big_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CERT KEY PORT [THREADS]\n", argv[0]);
    return 2;
  }
  // THREADS defaults to 1; a non-numeric value makes std::stoul throw, which ends the program.
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 1;
  asio::io_context ioc(static_cast<int>(threads));
  Trivial handler;
  auto ctx = net::ssl::NewServerContext();
  if (!ctx || !net::ssl::UseCertificateFiles(ctx->get(), argv[1], argv[2])) return 1;
  auto server = net::server::Server::Listen(
      ioc,
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[3]))),
      handler, std::move(*ctx));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->Serve();
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Either signal stops the context, so every run() returns and the pool threads can be joined.
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  // Flushed at once so a driving script can wait for this line before it starts measuring.
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> pool;
  // The main thread runs the context too, so THREADS=4 starts three extra threads.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
