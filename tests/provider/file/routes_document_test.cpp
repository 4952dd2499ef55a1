/*
 * Tests how FileProvider loads a YAML routes document. Each test writes the text to a temporary
 * file, loads it and checks the message, its error text and the error lines printed to stdout.
 * Refused documents must carry only an error. Valid ones yield HTTP routes, TCP routes,
 * passthrough entries and expected hosts in file order, with targets resolved by their YAML type
 * against the host address given to the provider. The helpers hostnames, rewriteHostInURL and
 * resolveTcpTarget are also called directly, and the fuzz corpus is replayed through the fuzz
 * entry point and DecodeRoutesDocument.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/file/file_provider.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::provider::file {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kHostAddress = "192.0.2.10";

// Loads a routes document through a real file and keeps what was logged.
class RoutesDocumentTest : public ::testing::Test {
 protected:
  // One load's result: the provider's message and everything it printed while loading.
  struct Loaded {
    model::Message message;
    std::string log;  // console output without colours
  };

  // Each call overwrites the same file, so loads in one test never see an earlier document.
  // Capture starts only after the provider is built and ends after loadFile returns, so only the
  // load's own output lands in log; the log is filled in after the message because the capture
  // must end first.
  Loaded load(const std::string& yaml, const std::string& host_address = kHostAddress) {
    testing::WriteFile(path_, yaml);
    const FileProvider provider(path_, host_address);
    ::testing::internal::CaptureStdout();
    Loaded loaded{provider.loadFile(), ""};
    loaded.log = testing::StripAnsi(::testing::internal::GetCapturedStdout());
    return loaded;
  }

  // The one route of a document with a single "routes" entry for a.test.
  std::string targetOf(const std::string& target_yaml, const std::string& host_address = kHostAddress) {
    // target_yaml is appended under the single route entry, so its keys need four spaces of
    // indentation; an empty target_yaml leaves the target key out.
    auto loaded = load("routes:\n  - host: a.test\n" + target_yaml, host_address);
    // Errors come back as text with an "error: " prefix and any route count other than one as
    // "routes: N", so a table can compare every outcome as one string.
    if (loaded.message.Err) return "error: " + loaded.message.Err->message();
    if (loaded.message.Routes.size() != 1) return "routes: " + std::to_string(loaded.message.Routes.size());
    return loaded.message.Routes[0].Target;
  }

  testing::TempDir dir_;
  // Declared after dir_, so the directory exists before this path is built from it.
  std::string path_ = dir_ / "routes.yaml";
};

// A document in which each level repeats the alias of the level below nine
// times: nine levels stand for 9^9 (387 million) strings in about 500 bytes.
std::string aliasBomb(const std::string& use) {
  // Level a holds nine strings; each later level lists the alias of the level before it nine
  // times.
  std::string yaml = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  const std::string names = "abcdefghi";
  for (std::size_t i = 1; i < names.size(); ++i) {
    const char prev = names[i - 1];
    // {0} is the new level's name and anchor, {1} the previous level's, so for b this writes b: &b
    // [*a,...] with nine aliases; the last level written is i.
    yaml += fmt::format("{0}: &{0} [*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1},*{1}]\n", names[i], prev);
  }
  // use is appended after the anchors, so the caller decides whether anything reads *i.
  return yaml + use;
}

TEST_F(RoutesDocumentTest, RefusedDocumentsCarryTheirErrorAndNoLists) {
  struct Case {
    std::string yaml;
    std::string error;  // exact text, or the start of it when `prefix`
    bool prefix = false;
    bool logged = false;  // "Failed to parse routes file: <path>: <error>"
  };
  const std::string empty = "routes document is empty; use routes: [] to explicitly clear routes";
  const std::string collection = "routes document requires an explicit collection";
  const std::string none =
      "routes document requires routes, tcp, passthrough or expect; use routes: [] to clear routes";
  // In the nesting case the first bracket sits at column 13, after "  - target: ". Column 269
  // therefore holds bracket 257, the first past the 256-level limit. The oversized integer case
  // shows an out-of-range number reported in float notation as 1e+20.
  const Case cases[] = {
      {"", empty},
      {" \n\t\n  ", empty},
      {"routes: [\n", "yaml-cpp: error at line", true},
      {"routes: &a [*a]\n", "yaml-cpp: error at line 1, column 13: alias refers to a node that contains it"},
      {"- a\n- b\n", collection},
      {"word\n", collection},
      {"# only a comment\n", collection},
      {"routes:\n", "routes must be an explicit sequence; use [] to clear it"},
      {"routes: {}\n", "routes must be an explicit sequence; use [] to clear it"},
      {"routes: 5\n", "routes must be an explicit sequence; use [] to clear it"},
      {"routes: []\ntcp: ~\n", "tcp must be an explicit sequence; use [] to clear it"},
      {"empty: &none []\nexpect: *none\n", "expect must be an explicit sequence; use [] to clear it"},
      {"passthrough: x\nroutes: 5\n", "passthrough must be an explicit sequence; use [] to clear it"},
      {"version: 2\n", none},
      {"{}\n", none},
      {"Routes: []\n", none},
      // Values of the wrong type for their field fail the whole document.
      {"routes:\n  - host: [a.test]\n", "line 2, column 11: routes[0].host: expected a string, found a sequence", false,
       true},
      {"routes: [a.test]\n", "line 1, column 10: routes[0]: expected a mapping, found the string \"a.test\"", false,
       true},
      {"routes:\n  - hosts: a.test\n",
       "line 2, column 12: routes[0].hosts: expected a sequence, found the string \"a.test\"", false, true},
      {"routes:\n  - hosts: [{a: b}]\n", "line 2, column 13: routes[0].hosts[0]: expected a string, found a mapping",
       false, true},
      {"routes:\n  - strip: yes\n", "line 2, column 12: routes[0].strip: expected a boolean, found the string \"yes\"",
       false, true},
      {"tcp:\n  - listen: \"5432\"\n",
       "line 2, column 13: tcp[0].listen: expected an integer, found the string \"5432\"", false, true},
      {"tcp:\n  - listen: 5432.5\n", "line 2, column 13: tcp[0].listen: expected an integer, found the number 5432.5",
       false, true},
      {"tcp:\n  - listen: 99999999999999999999\n",
       "line 2, column 13: tcp[0].listen: expected an integer, found the number 1e+20", false, true},
      {"tcp:\n  - listen: !!int abc\n", "line 2, column 13: cannot read \"abc\" as !!int", false, true},
      {"expect:\n  - host: {a: b}\n", "line 2, column 11: expect[0].host: expected a string, found a mapping", false,
       true},
      {"passthrough:\n  - domain: [x]\n",
       "line 2, column 13: passthrough[0].domain: expected a string, found a sequence", false, true},
      {"routes:\n  - host: a.test\n    host: b.test\n",
       "line 3, column 5: routes[0]: mapping key \"host\" already defined at line 2", false, true},
      {"routes: []\nroutes: []\n", "line 2, column 1: document: mapping key \"routes\" already defined at line 1",
       false, true},
      {"routes:\n  - target: " + std::string(300, '[') + std::string(300, ']') + "\n",
       "line 2, column 269: routes[0].target: nested deeper than 256 levels", false, true},
  };
  // Every refused document still names the file provider and must leave all four lists empty. Only
  // errors about a value inside the document are logged with the file path. Refusals of the
  // document's shape, such as empty, non-collection or list-less documents, print nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto loaded = load(c.yaml);
    const auto& m = loaded.message;
    EXPECT_EQ(m.ProviderName, "file");
    ASSERT_TRUE(m.Err.has_value());
    // Prefix cases compare only the start of the message, leaving the remainder of the parser's
    // text unchecked.
    if (c.prefix) {
      EXPECT_THAT(m.Err->message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(m.Err->message(), c.error);
    }
    EXPECT_TRUE(m.Routes.empty() && m.TcpRoutes.empty() && m.Passthrough.empty() && m.Expected.empty());
    if (c.logged) {
      // The logged line joins the path and the exact message with ": " and ends with a newline.
      EXPECT_THAT(loaded.log,
                  HasSubstr("ERROR Failed to parse routes file: " + path_ + ": " + m.Err->message() + "\n"));
    } else {
      EXPECT_EQ(loaded.log, "");
    }
  }
}

TEST_F(RoutesDocumentTest, UnreadableFileIsLoggedAndCarriedAsError) {
  // A path that does not exist fails on open, and its log line says "load", not "parse" as for
  // documents that were read.
  const FileProvider missing(dir_ / "absent.yaml", kHostAddress);
  ::testing::internal::CaptureStdout();
  const auto m = missing.loadFile();
  const std::string log = testing::StripAnsi(::testing::internal::GetCapturedStdout());
  const std::string error = "open " + (dir_ / "absent.yaml") + ": no such file or directory";
  ASSERT_TRUE(m.Err.has_value());
  EXPECT_EQ(m.Err->message(), error);
  EXPECT_THAT(log, HasSubstr("ERROR Failed to load routes file: " + (dir_ / "absent.yaml") + ": " + error + "\n"));

  // Passing the directory itself fails on read rather than open; its output is captured only to
  // keep it off the console.
  const FileProvider directory(dir_.path(), kHostAddress);
  ::testing::internal::CaptureStdout();
  const auto d = directory.loadFile();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(d.Err.has_value());
  EXPECT_EQ(d.Err->message(), "read " + dir_.path() + ": is a directory");
}

TEST_F(RoutesDocumentTest, ValidDocumentsBecomeRoutesInFileOrder) {
  // version and the route's extra key are not known fields and are ignored without error or log
  // line.
  const auto loaded = load(R"(
version: 3
routes:
  - host: app.test
    target: 3000
    path: /api
    strip: true
    extra: ignored
  - hosts: [b.test]
    target: http://localhost:8080
passthrough:
  - domain: pass.test
    target: traefik
  - domain: other.test
tcp:
  - host: " db.test "
    target: db:5432
    listen: 15432
expect:
  - host: app.test
    why: the front end
    project: shop
  - host: b.test
)");
  const auto& m = loaded.message;
  ASSERT_FALSE(m.Err.has_value()) << m.Err->message();
  EXPECT_EQ(loaded.log, "");
  ASSERT_EQ(m.Routes.size(), 2u);
  EXPECT_EQ(m.Routes[0].Hostname, "app.test");
  EXPECT_EQ(m.Routes[0].Path, "/api");
  // A bare integer target becomes a port on the host address; file routes get the static source
  // and no container name.
  EXPECT_EQ(m.Routes[0].Target, "http://192.0.2.10:3000");
  EXPECT_TRUE(m.Routes[0].StripPath);
  EXPECT_EQ(m.Routes[0].Source, "static");
  EXPECT_FALSE(m.Routes[0].IsRegexp || m.Routes[0].H2C);
  EXPECT_EQ(m.Routes[0].ContainerName, "");
  EXPECT_EQ(m.Routes[1].Hostname, "b.test");
  // A route without a path gets "/".
  EXPECT_EQ(m.Routes[1].Path, "/");
  EXPECT_EQ(m.Routes[1].Target, "http://localhost:8080");
  EXPECT_FALSE(m.Routes[1].StripPath);
  ASSERT_EQ(m.Passthrough.size(), 2u);
  EXPECT_EQ(m.Passthrough[0].Domain, "pass.test");
  EXPECT_EQ(m.Passthrough[0].Target, "traefik");
  EXPECT_EQ(m.Passthrough[1].Domain, "other.test");
  // A passthrough entry without a target keeps an empty one.
  EXPECT_EQ(m.Passthrough[1].Target, "");
  ASSERT_EQ(m.TcpRoutes.size(), 1u);
  EXPECT_EQ(m.TcpRoutes[0].Hostname, " db.test ");  // taken exactly as written
  // db:5432 splits into a host and an integer port.
  EXPECT_EQ(m.TcpRoutes[0].TargetHost, "db");
  EXPECT_EQ(m.TcpRoutes[0].TargetPort, 5432);
  EXPECT_EQ(m.TcpRoutes[0].ListenPort, 15432);
  EXPECT_EQ(m.TcpRoutes[0].Source, "static");
  ASSERT_EQ(m.Expected.size(), 2u);
  EXPECT_EQ(m.Expected[0].Host, "app.test");
  EXPECT_EQ(m.Expected[0].Why, "the front end");
  EXPECT_EQ(m.Expected[0].Project, "shop");
  EXPECT_EQ(m.Expected[1].Host, "b.test");
  EXPECT_EQ(m.Expected[1].Why, "");

  // One list alone is a whole document; an empty list clears.
  for (const std::string yaml : {"routes: []\n", "expect: [{host: x.test}]\n", "passthrough: []\n", "tcp: []\n",
                                 "routes:\n  - target: 3000\n", "routes: [~]\n"}) {
    SCOPED_TRACE(yaml);
    const auto one = load(yaml);
    EXPECT_FALSE(one.message.Err.has_value());
    EXPECT_TRUE(one.message.Routes.empty() && one.message.TcpRoutes.empty() && one.message.Passthrough.empty());
    EXPECT_EQ(one.log, "");
  }
}

TEST_F(RoutesDocumentTest, HostListIsTrimmedAndDeduplicated) {
  const auto m = load(R"(
routes:
  - host: a.test
    hosts: ["a.test", "  b.test ", "", "   ", A.test, b.test]
    target: "4000"
    path: api
)")
                     .message;
  ASSERT_FALSE(m.Err.has_value()) << m.Err->message();
  // host and hosts merge with host first. Each name is trimmed, blank ones are dropped and exact
  // duplicates are removed, with case counting. So a.test, a.test, b.test, blank, blank, A.test,
  // b.test leaves a.test, b.test, A.test, and each name gets its own route sharing the target and
  // path.
  ASSERT_EQ(m.Routes.size(), 3u);
  const char* names[] = {"a.test", "b.test", "A.test"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Routes[i].Hostname, names[i]);
    // The quoted "4000" resolves like the integer 4000.
    EXPECT_EQ(m.Routes[i].Target, "http://192.0.2.10:4000");
    EXPECT_EQ(m.Routes[i].Path, "api");  // kept without a leading slash
  }

  StaticRouteConfig entry;
  entry.Host = " x.test";
  entry.Hosts = {"x.test ", "\ty.test\n"};
  // hostnames also trims tabs and newlines, and keeps the host field's name first.
  EXPECT_EQ(hostnames(entry), (std::vector<std::string>{"x.test", "y.test"}));
}

TEST_F(RoutesDocumentTest, TargetsResolveByTheirYamlType) {
  // Numbers become a port on the host address after truncation towards zero, so 3000.9 gives 3000
  // and -1.5 gives -1. A quoted "007" keeps its text, while plain 007 and 0x1F are read as the
  // integers 7 and 31. Booleans of any spelling become lower-case words, and null, an empty value
  // or a missing key give <nil>, all without the host prefix. Other strings stay as written unless
  // they are URLs on the host gateway alias, and collections are flattened into text.
  const std::pair<std::string, std::string> cases[] = {
      {"    target: 3000\n", "http://192.0.2.10:3000"},
      {"    target: \"3000\"\n", "http://192.0.2.10:3000"},
      {"    target: '3000'\n", "http://192.0.2.10:3000"},
      {"    target: 3000.9\n", "http://192.0.2.10:3000"},
      {"    target: -1.5\n", "http://192.0.2.10:-1"},
      {"    target: 3e3\n", "http://192.0.2.10:3000"},
      {"    target: \"007\"\n", "http://192.0.2.10:007"},
      {"    target: 007\n", "http://192.0.2.10:7"},
      {"    target: 0x1F\n", "http://192.0.2.10:31"},
      {"    target: !!str 3000\n", "http://192.0.2.10:3000"},
      {"    target: .inf\n", "http://192.0.2.10:inf"},
      {"    target: true\n", "true"},
      {"    target: FALSE\n", "false"},
      {"    target: \"true\"\n", "true"},
      {"    target: ~\n", "<nil>"},
      {"    target: null\n", "<nil>"},
      {"    target:\n", "<nil>"},
      {"", "<nil>"},
      {"    target: localhost:3000\n", "localhost:3000"},
      {"    target: http://localhost:3000/x\n", "http://localhost:3000/x"},
      {"    target: http://host.docker.internal:5173/app\n", "http://192.0.2.10:5173/app"},
      {"    target: 3000 apples\n", "3000 apples"},
      {"    target: [a, 1, ~, [b]]\n", "[a 1 <nil> [b]]"},
      {"    target: {port: 3000, on: true}\n", "map[port:3000 on:true]"},
      {"    target: &t [x]\n    path: *t\n",
       "error: line 3, column 13: routes[0].path: expected a string, found a sequence"},
  };
  for (const auto& [yaml, target] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_EQ(targetOf(yaml), target);
  }
  // A bare port on an IPv6 host address needs brackets to be a URL at all.
  EXPECT_EQ(targetOf("    target: 3000\n", "2001:db8::1"), "http://[2001:db8::1]:3000");
}

TEST(RewriteHostInURL, OnlyTheHostGatewayAliasIsReplaced) {
  struct Case {
    std::string text;
    std::string host_address;
    std::string want;
  };
  // Only URLs that parse are rewritten, and only when the alias is spelled in lower case,
  // including its percent-escaped form. The scheme is lower-cased, an empty port is dropped and an
  // IPv6 host address is bracketed. Bare host:port text, other hosts, an empty host address, a
  // host address equal to the alias and URLs that fail to parse, such as one with a space, come
  // back unchanged.
  const Case cases[] = {
      {"http://host.docker.internal:5173/app", "192.0.2.10", "http://192.0.2.10:5173/app"},
      {"http://host.docker.internal:5173/app", "2001:db8::1", "http://[2001:db8::1]:5173/app"},
      {"http://host.docker.internal/app", "2001:db8::1", "http://[2001:db8::1]/app"},
      {"http://host.docker.internal", "192.0.2.10", "http://192.0.2.10"},
      {"https://u:p@host.docker.internal:8443/a/b?x=1&y=2#top", "localhost",
       "https://u:p@localhost:8443/a/b?x=1&y=2#top"},
      {"HTTP://host.docker.internal:80", "192.0.2.10", "http://192.0.2.10:80"},
      {"http://host.docker.internal:/x", "192.0.2.10", "http://192.0.2.10/x"},
      {"//host.docker.internal:80/x", "192.0.2.10", "//192.0.2.10:80/x"},
      {"http://host%2Edocker.internal:1/", "192.0.2.10", "http://192.0.2.10:1/"},
      // Left as written.
      {"http://HOST.DOCKER.INTERNAL:80", "192.0.2.10", "http://HOST.DOCKER.INTERNAL:80"},
      {"host.docker.internal:5173", "192.0.2.10", "host.docker.internal:5173"},
      {"http://localhost:3000", "192.0.2.10", "http://localhost:3000"},
      {"http://127.0.0.1:3000", "192.0.2.10", "http://127.0.0.1:3000"},
      {"http://[::1]:3000", "192.0.2.10", "http://[::1]:3000"},
      {"http://host.docker.internal:5173", "", "http://host.docker.internal:5173"},
      {"http://host.docker.internal:5173", "host.docker.internal", "http://host.docker.internal:5173"},
      {"http://host.docker.internal/a b", "192.0.2.10", "http://host.docker.internal/a b"},
      {"not a url at all", "192.0.2.10", "not a url at all"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteHostInURL(c.text, c.host_address), c.want) << c.text << " with " << c.host_address;
  }
}

TEST_F(RoutesDocumentTest, TcpTargetsSplitIntoHostAndPort) {
  struct Case {
    std::string target_yaml;
    TcpTarget want;
  };
  // A number or quoted number is a port on the host address, truncated like HTTP targets.
  // host:port splits into its parts, a + sign on the port is accepted, and a missing or
  // non-numeric port gives 0. The host gateway alias is kept as written here. Null, booleans,
  // collections and .nan fall back to the host address with port 0.
  const Case cases[] = {
      {"db:5432", {"db", 5432}},
      {"\"5432\"", {kHostAddress, 5432}},
      {"5432", {kHostAddress, 5432}},
      {"5432.9", {kHostAddress, 5432}},
      {"db", {"db", 0}},
      {"db:x", {"db", 0}},
      {"\"db:\"", {"db", 0}},
      {"db:+5432", {"db", 5432}},
      {"host.docker.internal:6379", {"host.docker.internal", 6379}},
      {"\"[::1]:5432\"", {"[", 0}},
      {"~", {kHostAddress, 0}},
      {"true", {kHostAddress, 0}},
      {"[a, b]", {kHostAddress, 0}},
      {"{a: b}", {kHostAddress, 0}},
      {".nan", {kHostAddress, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_yaml);
    const auto m = load("tcp:\n  - host: db.test\n    listen: 15432\n    target: " + c.target_yaml + "\n").message;
    ASSERT_FALSE(m.Err.has_value()) << m.Err->message();
    ASSERT_EQ(m.TcpRoutes.size(), 1u);
    EXPECT_EQ((TcpTarget{m.TcpRoutes[0].TargetHost, m.TcpRoutes[0].TargetPort}), c.want);
  }
  // A default-constructed TargetValue resolves like a null target.
  EXPECT_EQ(resolveTcpTarget(TargetValue{}, kHostAddress), (TcpTarget{kHostAddress, 0}));
}

TEST_F(RoutesDocumentTest, AliasBombIsRefusedInsteadOfWalked) {
  // Walked, the bomb would take minutes; the budget stops it.
  const auto bomb = load(aliasBomb("routes:\n  - host: a.test\n    target: *i\n"));
  ASSERT_TRUE(bomb.message.Err.has_value());
  EXPECT_THAT(bomb.message.Err->message(), StartsWith("routes document is too large"));
  EXPECT_THAT(bomb.log, HasSubstr("ERROR Failed to parse routes file: " + path_ + ": routes document is too large"));

  // Reading the bomb through hosts, which expects a sequence, is refused as well.
  const auto hosts = load(aliasBomb("routes:\n  - hosts: *i\n"));
  ASSERT_TRUE(hosts.message.Err.has_value());

  // Aliases that nothing reads cost nothing, and modest reuse is fine.
  const auto unused = load(aliasBomb("routes: []\n"));
  EXPECT_FALSE(unused.message.Err.has_value());
  const auto reuse = load(
      "defaults: &hosts [a.test, b.test]\nroutes:\n  - hosts: *hosts\n    target: 1\n  - hosts: *hosts\n    path: "
      "/x\n");
  ASSERT_FALSE(reuse.message.Err.has_value()) << reuse.message.Err->message();
  // Each of the two routes lists both aliased hosts, giving four routes; the second route has no
  // target and still yields its routes.
  EXPECT_EQ(reuse.message.Routes.size(), 4u);
}

// The fuzz target's corpus, replayed through the target itself: the seeds
// (seed-*) are documents the loader takes, the broken ones (broken-*) are
// refused, and no input, also none kept from a crash, breaks the loader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(RoutesFileFuzzCorpus, Replays) {
  // Every corpus file goes through the fuzz entry point first, so an input that crashes it fails
  // here; files with neither prefix are checked for nothing more.
  kestle::testing::ReplayFuzzCorpus("routes_file", [](const std::string& name, const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto decoded = DecodeRoutesDocument(bytes);
    if (name.starts_with("seed-")) {
      // On failure the decoder's error holds its message in its error member.
      EXPECT_TRUE(decoded.has_value()) << decoded.error().error.message();
    }
    if (name.starts_with("broken-")) {
      EXPECT_FALSE(decoded.has_value());
    }
  });
}
}  // namespace
}  // namespace kestle::provider::file
