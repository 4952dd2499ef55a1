// Real TLS handshakes: an in-test OpenSSL server whose context uses the
// store's certificate selection, and `openssl s_client` as the client.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/console_capture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "tls/cert_fixture.hpp"
#include "tls/manager.hpp"

namespace kestle::tls {
namespace {

using namespace std::chrono_literals;
using kestle::testing::CaptureConsoleLines;
using kestle::testing::ReadFile;
using kestle::testing::RunCommand;
using kestle::testing::TempDir;
using kestle::testing::WriteFile;
using testing::CopyPair;
using testing::PoolDir;

// What the server saw of one handshake.
struct Outcome {
  bool ok = false;
  std::string server_name;  // as OpenSSL reports it
  std::string alpn;
  std::string errors;  // OpenSSL's error queue, reasons and data joined by "; "
};

// A loopback TLS server that accepts connections one at a time on its own
// thread, handshakes and closes, recording each outcome. Its context offers
// ALPN "h2" then "http/1.1", as the HTTPS server's does.
class TestTlsServer {
 public:
  explicit TestTlsServer(const Manager& store) : ctx_(SSL_CTX_new(TLS_server_method())) {
    InstallCertificateSelection(ctx_, store);
    SSL_CTX_set_alpn_select_cb(ctx_, selectAlpn, nullptr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestTlsServer() {
    // Wakes the blocked accept, which then fails and ends the thread.
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

  // The outcome of the n-th handshake (from 0), waiting at most 10 s for it.
  std::optional<Outcome> outcome(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return outcomes_.size() > n; })) return std::nullopt;
    return outcomes_[n];
  }

 private:
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) noexcept {
    static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Bounds every read and write, so a stuck client cannot hang the test.
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      Outcome o;
      ERR_clear_error();
      o.ok = SSL_accept(ssl) == 1;
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) o.server_name = name;
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      o.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
      const char* data = nullptr;
      int flags = 0;
      while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!o.errors.empty()) o.errors += "; ";
        if (const char* reason = ERR_reason_error_string(e)) o.errors += reason;
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr) o.errors += std::string(" (") + data + ")";
      }
      if (o.ok) SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(o));
      cv_.notify_all();
    }
  }

  SSL_CTX* ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

// What `openssl s_client` reports of the server's certificate.
struct Presented {
  int status = -1;
  std::string output;  // everything s_client wrote
  std::string leaf;    // subject and subjectAltName of the first certificate
  int certificates = 0;
};

Presented connect(int port, const std::string& options, const TempDir& tmp) {
  Presented p;
  const auto client = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                     " -showcerts -alpn h2,http/1.1 " + options + " </dev/null 2>&1",
                                 30s);
  p.status = client.status;
  p.output = client.out;
  for (auto at = p.output.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = p.output.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++p.certificates;
  if (p.certificates > 0) {
    WriteFile(tmp / "presented.txt", p.output);
    p.leaf = RunCommand("openssl x509 -in '" + (tmp / "presented.txt") + "' -noout -subject -ext subjectAltName").out;
  }
  return p;
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("openssl");
    ASSERT_FALSE(PoolDir().empty()) << "could not make the test certificates";
  }
};

TEST_F(Handshake, PresentsTheCertificateChosenByServerName) {
  TempDir certs;
  TempDir tmp;
  for (const char* domain : {"alpha.test", "beta.test", "b.shop.test"}) CopyPair(domain, certs.path());
  // shop.test's file carries the CA after the leaf: both must be sent.
  WriteFile(certs / "shop.test.pem", ReadFile(PoolDir() + "/shop.test.pem") + ReadFile(PoolDir() + "/ca.pem"));
  std::filesystem::copy_file(PoolDir() + "/shop.test-key.pem", certs / "shop.test-key.pem");
  Manager store;
  CaptureConsoleLines([&] { store.LoadCerts(certs.path(), "shop.test"); });
  TestTlsServer server(store);
  ASSERT_NE(server.port(), 0);

  struct Case {
    std::string options;
    std::string server_name;  // as the server saw it
    std::string domain;       // the certificate presented
    int certificates;
  };
  const Case cases[] = {
      {"-servername a.b.shop.test", "a.b.shop.test", "b.shop.test", 1},
      {"-servername x.shop.test", "x.shop.test", "shop.test", 2},
      {"-servername shop.test -tls1_2", "shop.test", "shop.test", 2},
      {"-servername beta.test", "beta.test", "beta.test", 1},
      {"-servername other.example", "other.example", "alpha.test", 1},
      {"-noservername", "", "alpha.test", 1},
      {"-noservername -tls1_2", "", "alpha.test", 1},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Presented p = connect(server.port(), c.options, tmp);
    const auto seen = server.outcome(n++);
    ASSERT_TRUE(seen.has_value()) << "no handshake reached the server\n" << p.output;
    EXPECT_TRUE(seen->ok) << seen->errors;
    EXPECT_EQ(seen->server_name, c.server_name);
    EXPECT_EQ(seen->alpn, "h2");
    EXPECT_EQ(p.status, 0) << p.output;
    EXPECT_NE(p.leaf.find("subject=CN = " + c.domain + "\n"), std::string::npos) << p.leaf;
    EXPECT_NE(p.leaf.find("DNS:" + c.domain + ", DNS:*." + c.domain), std::string::npos) << p.leaf;
    EXPECT_EQ(p.certificates, c.certificates) << p.output;
  }
}

TEST_F(Handshake, FailsWhileTheStoreIsEmptyAndRecoversAfterALoad) {
  TempDir certs;
  TempDir tmp;
  Manager store;
  CaptureConsoleLines([&] { store.LoadCerts(certs.path(), "shop.test"); });
  TestTlsServer server(store);
  ASSERT_NE(server.port(), 0);

  const Presented refused = connect(server.port(), "-servername shop.test", tmp);
  auto seen = server.outcome(0);
  ASSERT_TRUE(seen.has_value()) << refused.output;
  EXPECT_FALSE(seen->ok);
  EXPECT_NE(seen->errors.find("no certificate found for shop.test"), std::string::npos) << seen->errors;
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.certificates, 0) << refused.output;
  EXPECT_NE(refused.output.find("alert internal error"), std::string::npos) << refused.output;

  // The same context serves once the store has a pair; nothing is reinstalled.
  CopyPair("shop.test", certs.path());
  CaptureConsoleLines([&] { store.LoadCerts(certs.path(), "shop.test"); });
  const Presented served = connect(server.port(), "-noservername", tmp);
  seen = server.outcome(1);
  ASSERT_TRUE(seen.has_value()) << served.output;
  EXPECT_TRUE(seen->ok) << seen->errors;
  EXPECT_NE(served.leaf.find("subject=CN = shop.test\n"), std::string::npos) << served.output;
}

}  // namespace
}  // namespace kestle::tls
