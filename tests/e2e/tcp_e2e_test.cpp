// The real binary routing raw TCP: redis-server and a PostgreSQL server behind
// TCP routes reached with redis-cli and psql over TLS, the refused connections
// and their log lines seen with openssl s_client, listeners that follow the
// routes file, and the SNI router handing a passthrough name to openssl
// s_server while every other name reaches kestle's own HTTPS server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::RunCommand;
using testing::TempDir;

// A listening IPv4 socket on every interface at `port`, held until destroyed.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~HeldPort() { Release(); }
  bool ok() const { return ok_; }
  // Resetting fd_ to -1 makes the destructor a no-op after an early Release, so the port can be
  // freed mid-test without closing the descriptor twice.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// redis-server on a free loopback port, without persistence.
class Redis {
 public:
  // port_ is declared before process_, so it is initialised first and can appear in redis-server's
  // arguments. "--save ''" and "--appendonly no" keep the server from writing to disk.
  Redis()
      : port_(testing::FreePort()),
        process_("redis-server", {.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                           "--appendonly", "no"}}) {}
  ::testing::AssertionResult Ready() { return process_.WaitForStdout("Ready to accept connections"); }
  int port() const { return port_; }

 private:
  int port_;
  Process process_;
};

// A PostgreSQL server of Debian's packages in a private data folder on a free
// loopback port, without TLS of its own, trusting every local connection. The
// server refuses to run as root, so as root it runs as the user postgres.
class Postgres {
 public:
  // If several versions live under /usr/lib/postgresql, the one iterated last wins, and directory
  // iteration order is unspecified. Each failed step returns with process_ empty, which Ready
  // turns into a failure.
  explicit Postgres(const std::string& dir) : port_(testing::FreePort()) {
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql")) {
      if (std::filesystem::exists(entry.path() / "bin/postgres")) bin_ = (entry.path() / "bin").string();
    }
    if (bin_.empty()) return;
    // dir is opened to 0755 before this so the postgres user can reach the data folder when the
    // test runs as root.
    data_ = dir + "/pgdata";
    ::chmod(dir.c_str(), 0755);
    std::filesystem::create_directories(data_);
    const bool root = ::geteuid() == 0;
    // If chown fails, error_ stays empty, and Ready reports "initdb failed: " with no text after
    // it.
    if (root && RunCommand("chown postgres: '" + data_ + "'").status != 0) return;
    const std::string as_user = root ? "setpriv --reuid=postgres --regid=postgres --init-groups -- " : "";
    // initdb runs inside the data folder with trust authentication and superuser postgres. 2>&1
    // puts its diagnostics into init.out, which becomes error_ on failure.
    const auto init =
        RunCommand("cd '" + data_ + "' && " + as_user + bin_ + "/initdb --no-sync -A trust -U postgres -D . 2>&1");
    if (init.status != 0) {
      error_ = init.out;
      return;
    }
    // -k puts the Unix socket in the data folder instead of a system directory. ssl=off means any
    // TLS the client sees comes from kestle.
    std::vector<std::string> args = {bin_ + "/postgres",
                                     "-D",
                                     data_,
                                     "-p",
                                     std::to_string(port_),
                                     "-k",
                                     data_,
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-c",
                                     "ssl=off",
                                     "-c",
                                     "fsync=off"};
    // As root, setpriv is the program and the postgres path follows "--", giving "setpriv
    // --reuid=postgres ... -- <bin>/postgres -D ...". Otherwise the path is the program and is
    // removed from args.
    std::string program = args.front();
    if (root) {
      program = "setpriv";
      args.insert(args.begin(), {"--reuid=postgres", "--regid=postgres", "--init-groups", "--"});
    } else {
      args.erase(args.begin());
    }
    process_.emplace(program, Process::Options{.args = args, .cwd = data_});
  }
  // The server is stopped and awaited here. In the Postgres test, pg_dir is declared before pg, so
  // this runs before the data folder is deleted.
  ~Postgres() {
    if (process_) {
      process_->Signal(SIGINT);
      process_->Wait();
    }
  }
  ::testing::AssertionResult Ready() {
    // The checks run in the order of the constructor's steps, so the message names the first one
    // that failed.
    if (bin_.empty()) return ::testing::AssertionFailure() << "no PostgreSQL server under /usr/lib/postgresql";
    if (!process_) return ::testing::AssertionFailure() << "initdb failed: " << error_;
    // The server logs readiness on stderr, and startup can take a while, hence the 60 s limit.
    return process_->WaitForStderr("database system is ready to accept connections", 60s);
  }
  int port() const { return port_; }

 private:
  int port_;
  std::string bin_;
  std::string data_;
  std::string error_;
  std::optional<Process> process_;
};

// Each test gets a fresh TempDir whose certs/ folder holds an e2e.test pair. Clients trust
// dir_/ca.pem.
class TcpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("openssl");
    std::filesystem::create_directories(dir_ / "certs");
    ASSERT_TRUE(testing::MakeCertPair(dir_ / "certs", "e2e.test", dir_.path()));
  }
  // kestle is stopped only if a test started it through startKestle; SIGTERM is followed by a wait
  // so it is gone before dir_ is removed.
  void TearDown() override {
    if (kestle_) {
      kestle_->Signal(SIGTERM);
      kestle_->Wait();
    }
  }

  void writeRoutes(const std::string& content) { testing::WriteFile(dir_ / "routes.yaml", content); }

  // Starts kestle outside static-only mode, with no Docker Engine to ask.
  void startKestle(const std::string& routes) {
    writeRoutes(routes);
    // https_port_ is kept because the SNI tests connect to it. The HTTP port is a fresh free port
    // that no test uses.
    https_port_ = testing::FreePort();
    kestle_.emplace(
        KESTLE_BINARY,
        Process::Options{
            .args = {"--listen-port", std::to_string(https_port_), "--http-port", std::to_string(testing::FreePort()),
                     "--routes-file", dir_ / "routes.yaml", "--certs-dir", dir_ / "certs"},
            .env = {{"BASE_DOMAIN", "e2e.test"}, {"DOCKER_HOST", "unix://" + (dir_ / "no-docker.sock")}}});
    // On failure, the whole stdout is printed to show why kestle never became ready.
    ASSERT_TRUE(kestle_->WaitForStdout("kestle ready on")) << kestle_->Stdout(true);
  }

  // Rewrites the routes file and waits until kestle has applied it (the
  // marker route's change line).
  void applyRoutes(const std::string& routes) {
    // The counter gives each rewrite a name not seen before; the second call writes
    // marker2.e2e.test and waits for "+     marker2.e2e.test/". The marker sits under routes:, so
    // callers pass only other sections such as tcp: or nothing at all.
    const std::string marker = fmt::format("marker{}.e2e.test", ++markers_);
    writeRoutes("routes:\n  - host: " + marker + "\n    target: 1\n" + routes);
    ASSERT_TRUE(kestle_->WaitForStdout("+     " + marker + "/")) << kestle_->Stdout(true);
  }

  // 2>&1 puts errors into out as well, so a refused connection never compares equal to a reply
  // such as "PONG\n".
  testing::CommandResult redisCli(int port, const std::string& name, const std::string& command) {
    return RunCommand(fmt::format("redis-cli --tls --sni {} --cacert '{}' -h 127.0.0.1 -p {} {} 2>&1", name,
                                  dir_ / "ca.pem", port, command));
  }

  // With stdin from /dev/null, s_client exits after the handshake instead of waiting for input.
  // Its combined output is searched for subject and ALPN lines.
  testing::CommandResult sClient(int port, const std::string& args) {
    return RunCommand(fmt::format("openssl s_client -connect 127.0.0.1:{} {} </dev/null 2>&1", port, args));
  }

  ::testing::AssertionResult logged(const std::string& line, std::size_t count = 1) {
    // Waits until kestle's stdout holds `line` `count` times, for example three route lines after
    // three redis-cli calls.
    return kestle_->WaitForStdoutCount(line, count);
  }

  TempDir dir_;
  std::optional<Process> kestle_;
  int https_port_ = 0;
  // Numbers the marker routes written by applyRoutes.
  int markers_ = 0;
};

// kestle ends TLS on the listen port and forwards plain bytes to redis-server.
TEST_F(TcpE2E, RedisBehindATcpRoute) {
  KESTLE_REQUIRE_TOOL("redis-server");
  KESTLE_REQUIRE_TOOL("redis-cli");
  Redis redis;
  ASSERT_TRUE(redis.Ready());
  const int listen = testing::FreePort();
  startKestle(
      fmt::format("tcp:\n  - host: redis.e2e.test\n    target: 127.0.0.1:{}\n    listen: {}\n", redis.port(), listen));
  EXPECT_TRUE(logged(fmt::format("INFO  TCP router listening on :{}", listen)));
  EXPECT_EQ(redisCli(listen, "redis.e2e.test", "PING").out, "PONG\n");
  EXPECT_EQ(redisCli(listen, "redis.e2e.test", "SET greeting hello").out, "OK\n");
  EXPECT_EQ(redisCli(listen, "redis.e2e.test", "GET greeting").out, "hello\n");
  // Each redis-cli call is a separate connection, so the route line appears three times.
  EXPECT_TRUE(logged(fmt::format("INFO  TCP[:{}] redis.e2e.test -> 127.0.0.1:{}", listen, redis.port()), 3));
}

TEST_F(TcpE2E, PostgresBehindATcpRoute) {
  KESTLE_REQUIRE_TOOL("psql");
  TempDir pg_dir;
  Postgres pg(pg_dir.path());
  ASSERT_TRUE(pg.Ready());
  const int listen = testing::FreePort();
  startKestle(
      fmt::format("tcp:\n  - host: db.e2e.test\n    target: 127.0.0.1:{}\n    listen: {}\n", pg.port(), listen));
  // The server sees a connection without TLS: kestle terminated it.
  const std::string query = "select 40 + 2, ssl from pg_stat_ssl where pid = pg_backend_pid()";
  for (const std::string& mode :
       {std::string("sslmode=require"), "sslmode=verify-full sslrootcert=" + (dir_ / "ca.pem")}) {
    SCOPED_TRACE(mode);
    const auto r = RunCommand(fmt::format(
        "psql 'host=db.e2e.test hostaddr=127.0.0.1 port={} user=postgres dbname=postgres {}' -Atc '{}' 2>&1", listen,
        mode, query));
    EXPECT_EQ(r.status, 0) << r.out << kestle_->Stdout(true);
    // -A and -t print the bare row "42|f", where f means pg_stat_ssl saw no TLS on the server
    // side.
    EXPECT_EQ(r.out, "42|f\n");
  }
  // One line for each of the two psql connections.
  EXPECT_TRUE(logged(fmt::format("INFO  TCP[:{}] db.e2e.test -> 127.0.0.1:{}", listen, pg.port()), 2));
}

TEST_F(TcpE2E, RefusedConnectionsAndTheirLogLines) {
  KESTLE_REQUIRE_TOOL("redis-server");
  Redis redis;
  ASSERT_TRUE(redis.Ready());
  // A pair whose key belongs to another certificate: the store refuses it,
  // the TCP router gets its bytes and fails to load it per connection.
  ASSERT_TRUE(testing::MakeCertPair(dir_.path(), "bad.test", dir_.path()));
  // bad.test's certificate is paired with the e2e.test key, so the pair does not match.
  std::filesystem::copy_file(dir_ / "bad.test.pem", dir_ / "certs/bad.test.pem");
  std::filesystem::copy_file(dir_ / "certs/e2e.test-key.pem", dir_ / "certs/bad.test-key.pem");
  const int a = testing::FreePort();
  const int b = testing::FreePort();
  // Nothing listens on dead, so connecting to it is refused.
  const int dead = testing::FreePort();
  startKestle(
      fmt::format("tcp:\n"
                  "  - {{host: db.e2e.test, target: '127.0.0.1:{0}', listen: {1}}}\n"
                  "  - {{host: other.e2e.test, target: '127.0.0.1:{3}', listen: {2}}}\n"
                  "  - {{host: nocert.other.test, target: '127.0.0.1:{0}', listen: {1}}}\n"
                  "  - {{host: x.bad.test, target: '127.0.0.1:{0}', listen: {1}}}\n",
                  redis.port(), a, b, dead));
  struct Case {
    int port;
    std::string args;
    std::string line;
  };
  // Case by case: no SNI; a name without a route; other.e2e.test, which is routed only on listener
  // b; an upper-case variant; a subdomain of a routed name; a routed name with no certificate; the
  // mismatched pair; a TLS 1.2 offer limited to one cipher; and b's route to the dead port. The
  // handshake line is given only up to "handshake: ".
  const std::vector<Case> cases = {
      {a, "-noservername", fmt::format("WARN  TCP[:{}] No SNI in ClientHello", a)},
      {a, "-servername unknown.e2e.test", fmt::format("WARN  TCP[:{}] No route for unknown.e2e.test", a)},
      {a, "-servername other.e2e.test", fmt::format("WARN  TCP[:{}] No route for other.e2e.test", a)},
      {a, "-servername DB.e2e.test", fmt::format("WARN  TCP[:{}] No route for DB.e2e.test", a)},
      {a, "-servername x.db.e2e.test", fmt::format("WARN  TCP[:{}] No route for x.db.e2e.test", a)},
      {a, "-servername nocert.other.test", fmt::format("WARN  TCP[:{}] No cert for nocert.other.test", a)},
      {a, "-servername x.bad.test",
       fmt::format("ERROR TCP[:{}] Failed to load cert for x.bad.test: private key does not match the certificate", a)},
      {a, "-servername db.e2e.test -tls1_2 -cipher AES128-SHA",
       fmt::format("WARN  TCP[:{}] TLS handshake failed for db.e2e.test: handshake: ", a)},
      {b, "-servername other.e2e.test",
       fmt::format("ERROR TCP[:{0}] Failed to connect to 127.0.0.1:{1}: dial tcp 127.0.0.1:{1}: connect: Connection "
                   "refused",
                   b, dead)},
  };
  // Each case opens one connection and then waits for its own log line; SCOPED_TRACE labels any
  // failure with the client arguments.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = sClient(c.port, c.args);
    EXPECT_TRUE(logged(c.line)) << kestle_->Stdout(true);
  }
  // Databases get their protocol in ALPN; nothing else is chosen.
  EXPECT_NE(sClient(a, "-servername db.e2e.test -alpn postgresql").out.find("ALPN protocol: postgresql"),
            std::string::npos);
  // Offering only HTTP protocols to a database route ends with no ALPN agreed.
  EXPECT_NE(sClient(a, "-servername db.e2e.test -alpn h2,http/1.1").out.find("No ALPN negotiated"), std::string::npos);
}

TEST_F(TcpE2E, ListenersFollowTheRoutesFileAndStay) {
  KESTLE_REQUIRE_TOOL("redis-server");
  KESTLE_REQUIRE_TOOL("redis-cli");
  Redis redis;
  ASSERT_TRUE(redis.Ready());
  // kestle starts with no TCP routes at all, which is the skip line's case.
  startKestle("routes: []\n");
  EXPECT_TRUE(logged("INFO  No TCP routes discovered, skipping TCP routers"));
  const int listen = testing::FreePort();
  const std::string tcp =
      fmt::format("tcp:\n  - host: redis.e2e.test\n    target: 127.0.0.1:{}\n    listen: {}\n", redis.port(), listen);
  applyRoutes(tcp);
  EXPECT_TRUE(logged(fmt::format("INFO  TCP router listening on :{}", listen)));
  EXPECT_EQ(redisCli(listen, "redis.e2e.test", "PING").out, "PONG\n");
  // The route goes, the listener stays and refuses the name.
  applyRoutes("");
  // The listener still accepts connections but refuses the name, so the reply is not PONG.
  EXPECT_NE(redisCli(listen, "redis.e2e.test", "PING").out, "PONG\n");
  EXPECT_TRUE(logged(fmt::format("WARN  TCP[:{}] No route for redis.e2e.test", listen)));
  applyRoutes(tcp);
  EXPECT_EQ(redisCli(listen, "redis.e2e.test", "PING").out, "PONG\n");
  // No listener start failed at any step, including when the route came back on a port kestle was
  // already listening on.
  EXPECT_EQ(kestle_->Stdout(true).find("Failed to start TCP router"), std::string::npos);
}

TEST_F(TcpE2E, APortTakenAtStartOpensOnceFreed) {
  KESTLE_REQUIRE_TOOL("redis-server");
  KESTLE_REQUIRE_TOOL("redis-cli");
  Redis redis;
  ASSERT_TRUE(redis.Ready());
  const int listen = testing::FreePort();
  HeldPort held(listen);
  ASSERT_TRUE(held.ok());
  const std::string tcp =
      fmt::format("tcp:\n  - host: redis.e2e.test\n    target: 127.0.0.1:{}\n    listen: {}\n", redis.port(), listen);
  startKestle(tcp);
  // The text ends at ": " so the operating system's error wording does not have to match.
  const std::string failed =
      fmt::format("ERROR Failed to start TCP router on :{0}: TCP router listen on :{0}: ", listen);
  EXPECT_TRUE(logged(failed));
  // Still taken: tried again, not reported again.
  applyRoutes(tcp);
  held.Release();
  // The retry after the port is freed opens the listener.
  applyRoutes(tcp);
  EXPECT_TRUE(logged(fmt::format("INFO  TCP router listening on :{}", listen)));
  EXPECT_EQ(redisCli(listen, "redis.e2e.test", "PING").out, "PONG\n");
  const std::string out = kestle_->Stdout(true);
  // find equals rfind only when the line appears exactly once, so the retry while the port was
  // still taken logged nothing.
  EXPECT_EQ(out.find(failed), out.rfind(failed)) << out;
}

// The SNI router takes the public port and the HTTPS server moves to
// 127.0.0.1:9444, a fixed port: these tests must not run at the same time.
class SniE2E : public TcpE2E {};

TEST_F(SniE2E, PassthroughNamesReachTheirServerUntouched) {
  TempDir other;
  ASSERT_TRUE(testing::MakeCertPair(other.path(), "pass.test", other.path()));
  const int s_port = testing::FreePort();
  // -www makes s_server answer with a status page. Its pass.test pair comes from a separate
  // TempDir, so the certificate subject shows which server answered.
  Process s_server("openssl", {.args = {"s_server", "-accept", std::to_string(s_port), "-cert", other / "pass.test.pem",
                                        "-key", other / "pass.test-key.pem", "-www"}});
  ASSERT_TRUE(s_server.WaitForStdout("ACCEPT"));
  // local.pass.test is an ordinary route under the passthrough domain.
  startKestle(
      fmt::format("routes:\n  - host: local.pass.test\n    target: 1\n"
                  "passthrough:\n  - domain: pass.test\n    target: 127.0.0.1:{}\n",
                  s_port));
  // All four startup lines are checked in stdout after the ready line, without waiting.
  for (const std::string& line : {std::string("INFO  HTTPS server on 127.0.0.1:9444"),
                                  fmt::format("INFO  SNI router listening on :{}", https_port_),
                                  fmt::format("INFO    *.pass.test -> 127.0.0.1:{} (passthrough, dynamic IP)", s_port),
                                  std::string("INFO    *.e2e.test -> 127.0.0.1:9444 (local TLS)")}) {
    EXPECT_NE(kestle_->Stdout(true).find(line), std::string::npos) << line << "\n" << kestle_->Stdout(true);
  }
  struct Case {
    std::string name;
    std::string subject;
  };
  // pass.test and x.pass.test reach s_server. local.pass.test, a name kestle routes itself, stays
  // with kestle, as does xpass.test, which only ends in the same letters.
  const Case cases[] = {
      {"pass.test", "subject=CN = pass.test"},
      {"x.pass.test", "subject=CN = pass.test"},
      {"local.pass.test", "subject=CN = e2e.test"},
      {"xpass.test", "subject=CN = e2e.test"},
  };
  for (const auto& c : cases) {
    const auto r = sClient(https_port_, "-servername " + c.name);
    EXPECT_NE(r.out.find(c.subject), std::string::npos) << c.name << "\n" << r.out;
  }
  // Everything else is kestle's own HTTPS server answering.
  const auto r = RunCommand(
      fmt::format("curl -sS --cacert '{0}' --resolve nothing.e2e.test:{1}:127.0.0.1 https://nothing.e2e.test:{1}/ 2>&1",
                  dir_ / "ca.pem", https_port_));
  // curl goes through the SNI router to kestle's HTTPS server, which answers with its no-route
  // body.
  EXPECT_EQ(r.out, "No route for nothing.e2e.test\n");
}

// No BASE_DOMAIN is set here, and the target is a name rather than an address.
TEST_F(SniE2E, ATakenPublicPortEndsTheStart) {
  const int port = testing::FreePort();
  HeldPort held(port);
  ASSERT_TRUE(held.ok());
  writeRoutes("passthrough:\n  - domain: pass.test\n    target: traefik\n");
  Process p(KESTLE_BINARY,
            {.args = {"--listen-port", std::to_string(port), "--http-port", std::to_string(testing::FreePort()),
                      "--routes-file", dir_ / "routes.yaml", "--certs-dir", dir_ / "certs"},
             .env = {{"DOCKER_HOST", "unix://" + (dir_ / "no-docker.sock")}}});
  // kestle must exit with status 1 within 30 s, without reaching the ready line.
  EXPECT_EQ(p.Wait(30s), 1);
  const std::string out = p.Stdout(true);
  EXPECT_NE(
      out.find(fmt::format("ERROR kestle: SNI router listen: listen tcp 0.0.0.0:{}: Address already in use", port)),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("kestle ready"), std::string::npos);
}

}  // namespace
}  // namespace kestle
