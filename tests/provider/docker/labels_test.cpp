/*
 * Table-driven tests for the Docker label parsers: the own kestle.* dialect, Traefik HTTP and TCP,
 * Caddy, and labelNumber's integer parsing, plus a replay of the labels fuzz corpus. The three
 * HTTP parsers are wrapped as one function type returning a list, so a single table covers them
 * all. Results are compared field by field with same, and any mismatch is printed with describe.
 */
#include "provider/docker/labels.hpp"

#include <cstdint>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace kestle::provider::docker {
namespace {

// Concatenates one braced record per entry with no separator, so an empty list prints as [].
std::string describe(const std::vector<parsedLabels>& list) {
  std::string out = "[";
  for (const auto& d : list) {
    // Doubled braces are literal braces in fmt, and fmt/ranges prints the host vectors as [a, b].
    out += fmt::format("{{hosts={} patterns={} port={} path={} strip={} h2c={}}}", d.Hosts, d.HostPatterns, d.Port,
                       d.Path, d.Strip, d.H2C);
  }
  return out + "]";
}

// Compares the same six fields that route sets and describe prints.
bool same(const parsedLabels& a, const parsedLabels& b) {
  return a.Hosts == b.Hosts && a.HostPatterns == b.HostPatterns && a.Port == b.Port && a.Path == b.Path &&
         a.Strip == b.Strip && a.H2C == b.H2C;
}

// Each HTTP dialect seen as a function to a list (none or one for the
// single-route dialects), so that one table covers all three.
using HttpParser = std::function<std::vector<parsedLabels>(const LabelMap&)>;
// Maps nullopt to an empty list and a value to a one-element list, so single-route dialects fit
// the list-based table.
std::vector<parsedLabels> listOf(std::optional<parsedLabels> d) {
  return d ? std::vector<parsedLabels>{*d} : std::vector<parsedLabels>{};
}
const HttpParser kOwn = [](const LabelMap& l) { return listOf(parseProxyLabels(l)); };
const HttpParser kTraefik = [](const LabelMap& l) { return listOf(parseTraefikLabels(l)); };
// Caddy returns a list directly because one label set can hold several numbered site blocks.
const HttpParser kCaddy = [](const LabelMap& l) { return parseCaddyLabels(l); };

// Defaults mean no label was given: path "/", no strip, no h2c, no patterns. Port 0 is what the
// tables expect when no port label was parsed or the text was not a number.
parsedLabels route(std::vector<std::string> hosts, std::int64_t port, std::string path = "/", bool strip = false,
                   bool h2c = false, std::vector<std::string> patterns = {}) {
  parsedLabels d;
  d.Hosts = std::move(hosts);
  d.HostPatterns = std::move(patterns);
  d.Port = port;
  d.Path = std::move(path);
  d.Strip = strip;
  d.H2C = h2c;
  return d;
}

TEST(DockerLabels, HttpDialects) {
  const std::string rule = "traefik.http.routers.app.rule";
  const std::string port = "traefik.http.services.app.loadbalancer.server.port";
  const std::string scheme = "traefik.http.services.app.loadbalancer.server.scheme";
  struct Case {
    const char* name;
    // A reference to the namespace-scope parser objects, which outlive the case array.
    const HttpParser& parse;
    LabelMap labels;
    std::vector<parsedLabels> want;
  };
  // Each case pins an edge behaviour. For example, "a.test," yields hosts {"a.test", ""}, and
  // "80x" leaves the port at 0 rather than failing the route.
  const Case cases[] = {
      // Own dialect.
      {"own: hosts split at commas and trimmed",
       kOwn,
       {{"kestle.host", "a.test, b.test"}},
       {route({"a.test", "b.test"}, 0)}},
      {"own: a trailing comma leaves an empty name", kOwn, {{"kestle.host", "a.test,"}}, {route({"a.test", ""}, 0)}},
      {"own: port, path and strip",
       kOwn,
       {{"kestle.host", "a.test"}, {"kestle.port", "8080"}, {"kestle.path", "/api"}, {"kestle.strip", "true"}},
       {route({"a.test"}, 8080, "/api", true)}},
      {"own: strip is only the exact word true",
       kOwn,
       {{"kestle.host", "a.test"}, {"kestle.strip", "True"}},
       {route({"a.test"}, 0)}},
      {"own: strip=1 does not strip", kOwn, {{"kestle.host", "a.test"}, {"kestle.strip", "1"}}, {route({"a.test"}, 0)}},
      {"own: empty path and a port that is no number",
       kOwn,
       {{"kestle.host", "a.test"}, {"kestle.path", ""}, {"kestle.port", "80x"}},
       {route({"a.test"}, 0)}},
      {"own: no kestle.host label", kOwn, {{"kestle.port", "80"}}, {}},

      // Traefik HTTP dialect.
      {"traefik: two Host operators joined by or",
       kTraefik,
       {{"traefik.enable", "true"}, {rule, "Host(`a.test`) || Host(`b.test`)"}, {port, "3000"}},
       {route({"a.test", "b.test"}, 3000)}},
      {"traefik: enable must be exactly true", kTraefik, {{"traefik.enable", "True"}, {rule, "Host(`a.test`)"}}, {}},
      {"traefik: HostRegexp gives a pattern and no host",
       kTraefik,
       {{"traefik.enable", "true"}, {rule, "HostRegexp(`^.+\\.a\\.test$`)"}},
       {route({}, 0, "/", false, false, {"^.+\\.a\\.test$"})}},
      {"traefik: PathPrefix sets the path",
       kTraefik,
       {{"traefik.enable", "true"}, {rule, "Host(`a.test`) && PathPrefix(`/api`)"}},
       {route({"a.test"}, 0, "/api")}},
      {"traefik: a Host listing two names in one operator gives nothing",
       kTraefik,
       {{"traefik.enable", "true"}, {rule, "Host(`a.test`,`b.test`)"}},
       {}},
      {"traefik: empty rule", kTraefik, {{"traefik.enable", "true"}, {rule, ""}}, {}},
      {"traefik: only the first router rule counts",
       kTraefik,
       {{"traefik.enable", "true"}, {"traefik.http.routers.a.rule", ""}, {"traefik.http.routers.b.rule", "Host(`b`)"}},
       {}},
      {"traefik: scheme h2c",
       kTraefik,
       {{"traefik.enable", "true"}, {rule, "Host(`a.test`)"}, {scheme, "h2c"}},
       {route({"a.test"}, 0, "/", false, true)}},
      {"traefik: scheme H2C is not h2c",
       kTraefik,
       {{"traefik.enable", "true"}, {rule, "Host(`a.test`)"}, {scheme, "H2C"}},
       {route({"a.test"}, 0)}},
      {"traefik: scheme http",
       kTraefik,
       {{"traefik.enable", "true"}, {rule, "Host(`a.test`)"}, {scheme, "http"}},
       {route({"a.test"}, 0)}},
      {"traefik: a strip-prefix middleware strips the route's path",
       kTraefik,
       {{"traefik.enable", "true"},
        {rule, "Host(`a.test`) && PathPrefix(`/api`)"},
        {"traefik.http.middlewares.x.stripprefix.prefixes", "/other"}},
       {route({"a.test"}, 0, "/api", true)}},
      {"traefik: the port label met last counts",
       kTraefik,
       {{"traefik.enable", "true"},
        {rule, "Host(`a.test`)"},
        {"traefik.http.services.a.loadbalancer.server.port", "1000"},
        {"traefik.http.services.b.loadbalancer.server.port", "2000"}},
       {route({"a.test"}, 2000)}},
      {"traefik: key patterns match whole keys only",
       kTraefik,
       {{"traefik.enable", "true"}, {"traefik.http.routers.app.rule.x", "Host(`a.test`)"}},
       {}},

      // Caddy dialect.
      {"caddy: site with upstreams port",
       kCaddy,
       {{"caddy", "app.test"}, {"caddy.reverse_proxy", "{{upstreams 3000}}"}},
       {route({"app.test"}, 3000)}},
      {"caddy: the https word is ignored",
       kCaddy,
       {{"caddy", "app.test"}, {"caddy.reverse_proxy", "{{upstreams https 8443}}"}},
       {route({"app.test"}, 8443)}},
      {"caddy: handle_path strips",
       kCaddy,
       {{"caddy", "a.test"}, {"caddy.handle_path", "/api/*"}},
       {route({"a.test"}, 0, "/api", true)}},
      {"caddy: handle does not strip",
       kCaddy,
       {{"caddy", "a.test"}, {"caddy.handle", "/api/*"}},
       {route({"a.test"}, 0, "/api")}},
      {"caddy: handle_path /* is the root, stripped",
       kCaddy,
       {{"caddy", "a.test"}, {"caddy.handle_path", "/*"}},
       {route({"a.test"}, 0, "/", true)}},
      {"caddy: handle_path wins over handle",
       kCaddy,
       {{"caddy", "a.test"}, {"caddy.handle", "/h/*"}, {"caddy.handle_path", "/hp/*"}},
       {route({"a.test"}, 0, "/hp", true)}},
      {"caddy: numbered blocks keep their own sub-keys",
       kCaddy,
       {{"caddy_0", "a.test"},
        {"caddy_0.reverse_proxy", "{{upstreams 80}}"},
        {"caddy_1", "b.test"},
        {"caddy_1.handle", "/b"},
        {"caddy_1.reverse_proxy", "{{upstreams 81}}"}},
       {route({"a.test"}, 80), route({"b.test"}, 81, "/b")}},
      {"caddy: caddy_x and mycaddy open no block", kCaddy, {{"caddy_x", "a.test"}, {"mycaddy", "b.test"}}, {}},
      {"caddy: empty site address", kCaddy, {{"caddy", ""}, {"caddy.reverse_proxy", "{{upstreams 80}}"}}, {}},
      {"caddy: the address is neither split nor trimmed",
       kCaddy,
       {{"caddy", " a.test, b.test"}},
       {route({" a.test, b.test"}, 0)}},
      {"caddy: nested keys after a sub-key are ignored",
       kCaddy,
       {{"caddy", "a.test"}, {"caddy.handle_path.0", "/x/*"}, {"caddy.reverse_proxy.to", "{{upstreams 9}}"}},
       {route({"a.test"}, 0)}},
  };
  // std::equal compares position by position, so order counts: the numbered Caddy blocks must come
  // back as caddy_0 then caddy_1.
  for (const auto& c : cases) {
    const auto got = c.parse(c.labels);
    // The size check comes first because three-iterator std::equal would read past the end of want
    // if got were longer.
    const bool equal = got.size() == c.want.size() && std::equal(got.begin(), got.end(), c.want.begin(), same);
    EXPECT_TRUE(equal) << c.name << "\n  got  " << describe(got) << "\n  want " << describe(c.want);
  }
}

TEST(DockerLabels, TraefikTcpDialect) {
  const std::string rule = "traefik.tcp.routers.db.rule";
  const std::string entry = "traefik.tcp.routers.db.entrypoints";
  const std::string port = "traefik.tcp.services.db.loadbalancer.server.port";
  struct Case {
    const char* name;
    LabelMap labels;
    // The expected hostname, entry point and container port, or nullopt when no TCP route should
    // be produced.
    std::optional<std::tuple<std::string, std::string, std::int64_t>> want;
  };
  const Case cases[] = {
      {"complete",
       {{"traefik.enable", "true"}, {rule, "HostSNI(`db.test`)"}, {entry, "postgres"}, {port, "5432"}},
       std::tuple{"db.test", "postgres", 5432}},
      {"no port label", {{"traefik.enable", "true"}, {rule, "HostSNI(`db.test`)"}, {entry, "postgres"}}, std::nullopt},
      {"port is no number",
       {{"traefik.enable", "true"}, {rule, "HostSNI(`db.test`)"}, {entry, "postgres"}, {port, "x"}},
       std::nullopt},
      {"empty entry point",
       {{"traefik.enable", "true"}, {rule, "HostSNI(`db.test`)"}, {entry, ""}, {port, "5432"}},
       std::nullopt},
      {"rule without HostSNI",
       {{"traefik.enable", "true"}, {rule, "HostSNI(`*`"}, {entry, "redis"}, {port, "1"}},
       std::nullopt},
      {"an entry-point list stays one name",
       {{"traefik.enable", "true"}, {rule, "HostSNI(`r.test`)"}, {entry, "redis,web"}, {port, "6380"}},
       std::tuple{"r.test", "redis,web", 6380}},
      {"disabled",
       {{"traefik.enable", "True"}, {rule, "HostSNI(`db.test`)"}, {entry, "postgres"}, {port, "5432"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseTraefikTcpLabels(c.labels);
    // ASSERT stops the test on a mismatch, so *c.want below is only reached when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::tuple(got->Hostname, got->Entrypoint, got->ContainerPort), *c.want) << c.name;
    }
  }
}

TEST(DockerLabels, Numbers) {
  // labelNumber takes an optional sign and decimal digits only. Whitespace, hex and out-of-range
  // text give 0: INT64_MAX (9223372036854775807) parses, but one more yields 0.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"3000", 3000},
      {"+7", 7},
      {"-2", -2},
      {"", 0},
      {"-", 0},
      {" 80", 0},
      {"80 ", 0},
      {"0x50", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
  };
  // The text is quoted so the empty and space-padded cases are visible in a failure message.
  for (const auto& [text, want] : cases) EXPECT_EQ(labelNumber(text), want) << '"' << text << '"';
}

// The fuzz target's corpus, replayed through the target itself: no input,
// also none kept from a crash, breaks a parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Each stored corpus input's bytes go straight to the fuzz entry point. The file name is unused,
// and the test passes as long as no input crashes it.
TEST(LabelsFuzzCorpus, Replays) {
  kestle::testing::ReplayFuzzCorpus("labels", [](const std::string&, const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  });
}

}  // namespace
}  // namespace kestle::provider::docker
