/*
 * Tests load(): how defaults, environment variables and command-line flags combine into a Config,
 * how parse errors and the usage text come back, the static-only checks, and where the routes file
 * is looked for. Each case sets its environment through EnvGuard and calls load through loadWith.
 * loadWith passes a FlagSet that returns errors and machine facts pointing at missing files.
 */
#include "config/settings.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/env_guard.hpp"
#include "support/files.hpp"

namespace kestle::config {
namespace {

using kestle::testing::EnvGuard;
using kestle::testing::TempDir;

// Both paths are missing, so detection finds no Docker marker and the host address comes out as
// localhost.
const MachineFacts kNotInDocker{.route_table = "/nonexistent/route", .docker_marker = "/nonexistent/.dockerenv"};

// Collects anything the flag set prints into sink and copies it out only when output is given.
Result<Config> loadWith(std::vector<std::string> args, std::string* output = nullptr) {
  std::string sink;
  FlagSet flags("kestle", FlagSet::OnError::kReturn, [&](std::string_view s) { sink += s; });
  auto r = load(flags, args, kNotInDocker);
  if (output) *output = sink;
  return r;
}

TEST(Settings, DefaultsEnvironmentAndFlags) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::int64_t listen_port;
    std::int64_t http_port;
    std::string base_domain;
  };
  // A flag beats its variable, which beats the default. A variable that fails to parse, such as
  // "abc" or " 80", silently keeps the default. "-5" and "+81" are taken as they are, since ports
  // are not range-checked outside static-only, and an empty BASE_DOMAIN counts as unset.
  const Case cases[] = {
      {{}, {}, 9443, 9080, std::string(kDefaultBaseDomain)},
      {{{"LISTEN_PORT", "8443"}}, {"--listen-port", "7443"}, 7443, 9080, std::string(kDefaultBaseDomain)},
      {{{"LISTEN_PORT", "8443"}}, {}, 8443, 9080, std::string(kDefaultBaseDomain)},
      {{{"LISTEN_PORT", "abc"}, {"HTTP_PORT", " 80"}}, {}, 9443, 9080, std::string(kDefaultBaseDomain)},
      {{{"LISTEN_PORT", "-5"}, {"HTTP_PORT", "+81"}}, {}, -5, 81, std::string(kDefaultBaseDomain)},
      {{}, {"--listen-port=0x24e3"}, 9443, 9080, std::string(kDefaultBaseDomain)},
      {{{"BASE_DOMAIN", "dev.test"}}, {}, 9443, 9080, "dev.test"},
      {{{"BASE_DOMAIN", ""}}, {}, 9443, 9080, std::string(kDefaultBaseDomain)},
      {{{"BASE_DOMAIN", "dev.test"}}, {"-base-domain=x.test"}, 9443, 9080, "x.test"},
      {{},
       {"--static-only", "--listen-port", "8443", "--http-port", "8080"},
       8443,
       8080,
       std::string(kDefaultBaseDomain)},
      {{}, {"--http-port=9443"}, 9443, 9443, std::string(kDefaultBaseDomain)},  // equal ports pass outside static-only
      {{}, {"--http-port=-1"}, 9443, -1, std::string(kDefaultBaseDomain)},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.env);
    auto cfg = loadWith(c.args);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->ListenPort, c.listen_port);
    EXPECT_EQ(cfg->HTTPPort, c.http_port);
    EXPECT_EQ(cfg->BaseDomain, c.base_domain);
    // DashboardHost is "kestle." followed by the resulting base domain.
    EXPECT_EQ(cfg->DashboardHost, "kestle." + c.base_domain);
  }
}

TEST(Settings, FieldsFromEnvironment) {
  EnvGuard env({{"DOCKER_NETWORK", "net1"},
                {"CERTS_DIR", "/c"},
                {"ROUTES_FILE", "/r.yaml"},
                {"VITE_DEV_URL", "http://localhost:5173"},
                {"LOG_LEVEL", "debug"},
                {"LOG_FORMAT", "json"}});
  // --port-redirect is a boolean flag, so it sets PortRedirect without a value.
  auto cfg = loadWith({"--port-redirect"});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->DockerNetwork, "net1");
  EXPECT_EQ(cfg->CertsDir, "/c");
  EXPECT_EQ(cfg->RoutesFile, "/r.yaml");
  EXPECT_EQ(cfg->ViteDevURL, "http://localhost:5173");
  EXPECT_EQ(cfg->LogLevel, "debug");
  EXPECT_EQ(cfg->LogFormat, "json");
  EXPECT_TRUE(cfg->PortRedirect);
  EXPECT_FALSE(cfg->StaticOnly);
  // Outside static-only, detection runs and yields localhost here because the facts point at
  // missing files.
  EXPECT_EQ(cfg->HostAddress, "localhost");
  EXPECT_FALSE(cfg->InDocker);
}

TEST(Settings, ParseErrorsAreReturned) {
  EnvGuard env(std::map<std::string, std::string>{{"LISTEN_PORT", "8443"}});
  std::string output;
  auto cfg = loadWith({"--listen-port", "abc"}, &output);
  ASSERT_FALSE(cfg.has_value());
  // The flag's bad value is reported even though LISTEN_PORT holds a valid one.
  EXPECT_EQ(cfg.error().message(), "invalid value \"abc\" for flag -listen-port: parse error");
  // The usage listing shows the defaults in force after the environment.
  EXPECT_NE(output.find("  -listen-port int\n    \tHTTPS listen port (default 8443)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  -base-domain string\n    \tBase domain for routing (default \"localtest.me\")\n"),
            std::string::npos);
}

TEST(Settings, Validate) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string error;          // empty: accepted
    std::string loopback = "";  // expected LoopbackAddress when accepted
  };
  const std::string kLoopbackMsg = "--static-only requires --loopback-address to be a loopback IP (127.0.0.0/8 or ::1)";
  const std::string kPortsMsg = "--static-only requires distinct HTTP/HTTPS ports in 1..65535";
  const Case cases[] = {
      {{}, {"--static-only"}, "", "127.0.0.1"},
      {{}, {"--static-only", "--loopback-address", "127.0.0.2"}, "", "127.0.0.2"},
      {{}, {"--static-only", "--loopback-address", "::1"}, "", "::1"},
      {{}, {"--static-only", "--loopback-address", "::ffff:127.0.0.1"}, "", "::ffff:127.0.0.1"},
      {{}, {"--static-only", "--loopback-address", "localhost"}, kLoopbackMsg},
      {{}, {"--static-only", "--loopback-address", "10.0.0.1"}, kLoopbackMsg},
      {{}, {"--static-only", "--loopback-address", "127.000.0.1"}, kLoopbackMsg},
      {{}, {"--static-only", "--loopback-address", "::1%lo"}, kLoopbackMsg},
      {{}, {"--static-only", "--port-redirect"}, "--static-only cannot be combined with --port-redirect"},
      {{{"VITE_DEV_URL", "http://localhost:5173"}},
       {"--static-only"},
       "--static-only requires VITE_DEV_URL to be unset; dashboard uses embedded files"},
      {{{"HTTP_PORT", "9443"}}, {"--static-only"}, kPortsMsg},
      {{}, {"--static-only", "--listen-port", "0"}, kPortsMsg},
      {{}, {"--static-only", "--http-port", "65536"}, kPortsMsg},
      {{}, {"--static-only", "--listen-port", "65535", "--http-port", "1"}, "", "127.0.0.1"},
      {{}, {"--loopback-address", "127.0.0.1"}, "--loopback-address requires --static-only"},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.env);
    auto cfg = loadWith(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.args.back() << ": " << cfg.error().message();
      EXPECT_EQ(cfg->LoopbackAddress, c.loopback);
      EXPECT_EQ(cfg->HostAddress, "127.0.0.1");  // static-only runs no detection
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.args.back();
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST(Settings, RoutesFileFallsBackToHomeConfig) {
  TempDir home;
  TempDir work;
  // The home copy exists while work stays empty, so ./routes.yaml is absent in the working
  // directory.
  std::filesystem::create_directories(home / ".config/kestle");
  kestle::testing::WriteFile(home / ".config/kestle/routes.yaml", "routes: []\n");
  const auto cwd = std::filesystem::current_path();
  // Relative paths resolve against work for the cases below; the original directory is restored at
  // the end.
  std::filesystem::current_path(work.path());
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string fallback = home.path() + "/.config/kestle/routes.yaml";
  // The default ./routes.yaml falls back to HOME's copy when it is absent, even when given by
  // flag, and a trailing slash in HOME yields the same path. Other relative or absolute paths are
  // kept, and so is the default when HOME is unset or has no copy.
  const Case cases[] = {
      {{{"HOME", home.path()}}, {}, fallback},
      {{{"HOME", home.path() + "/"}}, {"--routes-file", "./routes.yaml"}, fallback},
      {{{"HOME", home.path()}, {"ROUTES_FILE", "routes.yaml"}}, {}, "routes.yaml"},
      {{{"HOME", home.path()}}, {"--routes-file", "/abs/routes.yaml"}, "/abs/routes.yaml"},
      {{}, {}, "./routes.yaml"},                       // home unknown
      {{{"HOME", work.path()}}, {}, "./routes.yaml"},  // no copy under home
  };
  for (const auto& c : cases) {
    EnvGuard env(c.env);
    auto cfg = loadWith(c.args);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->RoutesFile, c.expected);
  }
  // A ./routes.yaml that exists is kept.
  kestle::testing::WriteFile(work / "routes.yaml", "routes: []\n");
  {
    EnvGuard env(std::map<std::string, std::string>{{"HOME", home.path()}});
    EXPECT_EQ(loadWith({})->RoutesFile, "./routes.yaml");
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace kestle::config
