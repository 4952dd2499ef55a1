/*
 * Tests the router's lookups, its route listing, its change log and its target parser, all through
 * public calls. Tables are built with two helpers: one makes exact-host routes and the other makes
 * regexp patterns. Each table is installed with Update, which writes one console line per change.
 * quietUpdate captures and discards those lines, while ChangeLines compares them. Each Resolve
 * result is checked for its target, the whole route it matched, the rewritten path and the parsed
 * upstream. One test runs lookups on other threads while Update swaps tables, and ParseTarget is
 * tested on its own from a table of texts.
 */
#include "router/router.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/console_capture.hpp"

namespace kestle::router {
namespace {

// Builds an exact-host route with source "static". The hostname is compared as given, with no case
// folding and no port handling, as the cases below expect.
model::Route route(std::string host, std::string path, std::string target, bool strip = false) {
  return model::Route{.Hostname = std::move(host),
                      .Path = std::move(path),
                      .Target = std::move(target),
                      .StripPath = strip,
                      .Source = "static"};
}

// The hostname field carries the regular expression text itself. The source "traefik" is what
// ResultCarriesTheWholeRoute expects back from Resolve.
model::Route pattern(std::string re, std::string path, std::string target) {
  model::Route r = route(std::move(re), std::move(path), std::move(target));
  r.IsRegexp = true;
  r.Source = "traefik";
  return r;
}

using kestle::testing::CaptureConsoleLines;

// Update logs its adds and removes. Wrapping it in a capture keeps that output out of the test
// log, and the lines are dropped.
void quietUpdate(Router& router, const std::vector<model::Route>& routes) {
  CaptureConsoleLines([&] { router.Update(routes); });
}

// Before any Update there is no table, so every query misses or comes back empty rather than
// failing.
TEST(Router, EmptyTableAnswersNothing) {
  Router router;
  EXPECT_FALSE(router.Resolve("app.test", "/").has_value());
  EXPECT_FALSE(router.HasHost("app.test"));
  EXPECT_TRUE(router.GetAllRoutes().empty());
}

TEST(Router, ResolveAndRewrite) {
  Router router;
  quietUpdate(router, {
                          // given shortest first for one host, longest first for the other
                          route("app.test", "/", "http://root:1"),
                          route("app.test", "/api", "http://api:1"),
                          route("rev.test", "/api", "http://api:2"),
                          route("rev.test", "/", "http://root:2"),
                          route("slash.test", "/api/", "http://slash:1"),
                          route("strip.test", "/api", "http://strip:1", true),
                          route("strip.test", "/", "http://striproot:1", true),
                          route("mydevbox.test", "/admin", "http://admin:1"),
                          pattern("dev", "/only", "http://dev-only:1"),
                          pattern("box", "/", "http://box:1"),
                          pattern("^[a-z]+\\.pat\\.test$", "/", "http://pat:1"),
                          pattern("dev", "/", "http://dev:1"),
                      });
  // When target is empty, Resolve must return nothing, and rewritten is not checked.
  struct Case {
    std::string host, path;
    std::optional<std::string> target;  // none: no route
    std::string rewritten;
  };
  // A route path matches only on a segment boundary. For example, app.test "/apix" does not take
  // the "/api" route and falls to "/". With stripping, strip.test "/api/users" drops "/api" and
  // leaves "/users", while "/api" and "/api/" both leave "/".
  const Case cases[] = {
      {"app.test", "/api", "http://api:1", "/api"},
      {"app.test", "/api/users", "http://api:1", "/api/users"},
      {"app.test", "/apix", "http://root:1", "/apix"},
      {"app.test", "/", "http://root:1", "/"},
      {"rev.test", "/api/x", "http://api:2", "/api/x"},
      {"rev.test", "/apix", "http://root:2", "/apix"},
      // a trailing slash in the route path demands it in the request
      {"slash.test", "/api/", "http://slash:1", "/api/"},
      {"slash.test", "/api//x", "http://slash:1", "/api//x"},
      {"slash.test", "/api/x", std::nullopt, ""},
      {"slash.test", "/api", std::nullopt, ""},
      // strip rules
      {"strip.test", "/api", "http://strip:1", "/"},
      {"strip.test", "/api/", "http://strip:1", "/"},
      {"strip.test", "/api/users", "http://strip:1", "/users"},
      {"strip.test", "/apix", "http://striproot:1", "/apix"},
      {"strip.test", "/a/b", "http://striproot:1", "/a/b"},
      {"strip.test", "/", "http://striproot:1", "/"},
      // no case folding, no port handling
      {"App.test", "/", std::nullopt, ""},
      {"app.test:443", "/", std::nullopt, ""},
      // exact routes that miss the path fall through to the patterns; "dev"
      // appeared first, but its /only route misses, so the walk goes on
      {"mydevbox.test", "/admin/x", "http://admin:1", "/admin/x"},
      {"mydevbox.test", "/only", "http://dev-only:1", "/only"},
      {"mydevbox.test", "/other", "http://dev:1", "/other"},
      {"abox.test", "/only", "http://box:1", "/only"},
      {"x.pat.test", "/", "http://pat:1", "/"},
      {"x.pat.test.evil", "/", std::nullopt, ""},
      {"nothing.test", "/", std::nullopt, ""},
  };
  // ASSERT ends the loop at the first case whose presence is wrong. Both got->Target and
  // got->Route.Target are compared, because the result holds the target and also the whole matched
  // route.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    const auto got = router.Resolve(c.host, c.path);
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Target, *c.target);
    EXPECT_EQ(got->Route.Target, *c.target);
    EXPECT_EQ(got->RewrittenPath, c.rewritten);
  }
}

// Every field set on the route (H2C, StripPath, ContainerName, IsRegexp, Source) comes back on the
// result. Stripping "/grpc" from "/grpc/Svc/Call" leaves "/Svc/Call".
TEST(Router, ResultCarriesTheWholeRoute) {
  Router router;
  model::Route r = pattern("^h2\\.test$", "/grpc", "http://10.0.0.9:50051");
  r.H2C = true;
  r.StripPath = true;
  r.ContainerName = "grpc-1";
  quietUpdate(router, {r});
  const auto got = router.Resolve("h2.test", "/grpc/Svc/Call");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Route.H2C);
  EXPECT_TRUE(got->Route.IsRegexp);
  EXPECT_EQ(got->Route.ContainerName, "grpc-1");
  EXPECT_EQ(got->Route.Source, "traefik");
  EXPECT_EQ(got->RewrittenPath, "/Svc/Call");
}

// HasHost looks only at the host. "app.test" counts even though its single route is "/only", a
// pattern host counts when the regex matches, and an empty host never counts.
TEST(Router, HasHost) {
  Router router;
  quietUpdate(router, {route("app.test", "/only", "t"), pattern("^db-[0-9]+\\.test$", "/x", "t")});
  const std::pair<const char*, bool> cases[] = {
      {"app.test", true},   {"App.test", false},   {"db-12.test", true},
      {"db-x.test", false}, {"other.test", false}, {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(router.HasHost(host), want) << host;
}

// The expected order puts exact hosts first, by name, with the longest path first within each
// host. Patterns follow by text, again longest path first. The two "p1" routes were given apart
// but are listed together.
TEST(Router, GetAllRoutesGroupsHostsThenPatternsLongestPathFirst) {
  Router router;
  quietUpdate(router, {
                          pattern("p1", "/", "a"),
                          route("h1", "/", "b"),
                          pattern("p2", "/x", "c"),
                          route("h1", "/long", "d"),
                          pattern("p1", "/abc", "e"),
                          route("h2", "/", "f"),
                      });
  std::vector<std::string> got;
  for (const auto& r : router.GetAllRoutes()) got.push_back(r.Hostname + r.Path + "->" + r.Target);
  // One pattern entry per distinct text, so both p1 routes sort together.
  const std::vector<std::string> want = {"h1/long->d", "h1/->b", "h2/->f", "p1/abc->e", "p1/->a", "p2/x->c"};
  EXPECT_EQ(got, want);
}

// A route's identity here is its host, path and target. A change to StripPath or Source alone logs
// nothing, and a new target is logged as an add followed by a remove. Lines start with "+" for
// added and "-" for removed.
TEST(Router, ChangeLines) {
  const model::Route a = route("app.test", "/", "http://a:1");
  const model::Route api = route("app.test", "/api", "http://api:1");
  model::Route api_stripped = api;
  api_stripped.StripPath = true;
  api_stripped.Source = "docker";
  model::Route api_moved = api;
  api_moved.Target = "http://api:2";
  const model::Route bad = pattern("(", "/", "http://bad:1");
  // This is the exact text logged for an invalid pattern, including the regex library's message
  // for "(".
  const std::string bad_error = R"(ERROR invalid HostRegexp "(": missing ): ()";

  struct Step {
    std::vector<model::Route> routes;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {{a, api}, {"+     app.test/ -> http://a:1", "+     app.test/api -> http://api:1"}},
      {{a, api}, {}},
      // only the strip flag and source differ: the same route
      {{a, api_stripped}, {}},
      // a new target is a new route: add first, then remove
      {{a, api_moved}, {"+     app.test/api -> http://api:2", "-     app.test/api -> http://api:1"}},
      // an invalid pattern is logged, reported as added every time, never held
      {{a, api_moved, bad}, {bad_error, "+     (/ -> http://bad:1"}},
      {{a, api_moved, bad}, {bad_error, "+     (/ -> http://bad:1"}},
      {{a, api_moved}, {}},
      // a key given twice is reported twice
      {{a, api_moved, route("dup.test", "/", "d"), route("dup.test", "/", "d")},
       {"+     dup.test/ -> d", "+     dup.test/ -> d"}},
      // removals come in the held order: exact hosts (longest path first), then patterns
      {{pattern("^p\\.test$", "/", "p")},
       {"+     ^p\\.test$/ -> p", "-     app.test/api -> http://api:2", "-     app.test/ -> http://a:1",
        "-     dup.test/ -> d", "-     dup.test/ -> d"}},
      {{}, {"-     ^p\\.test$/ -> p"}},
  };
  // A single router is kept across all steps, so each step's lines are the difference from the
  // step before. The final empty table removes everything, which the check after the loop
  // confirms.
  Router router;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CaptureConsoleLines([&] { router.Update(steps[i].routes); }), steps[i].lines);
  }
  EXPECT_TRUE(router.GetAllRoutes().empty());
}

// "[z-a]" fails to compile and is left out. The exact route and the "ok" pattern are still
// applied, which makes two routes rather than none.
TEST(Router, InvalidPatternLeavesTheRestApplied) {
  Router router;
  quietUpdate(router, {route("a.test", "/", "ta"), pattern("[z-a]", "/", "bad"), pattern("ok", "/", "tok")});
  EXPECT_EQ(router.GetAllRoutes().size(), 2u);
  EXPECT_EQ(router.Resolve("a.test", "/")->Target, "ta");
  EXPECT_EQ(router.Resolve("ok.test", "/")->Target, "tok");
}

// Lookups racing with updates only ever see a whole table: every answer for a
// host comes from one of the two configurations, never from a half-built one.
TEST(Router, LookupsDuringUpdatesSeeWholeTables) {
  // first holds 20 routes (one per host) and second holds 41 (two per host plus one pattern). Any
  // other count from GetAllRoutes therefore means a mixed table.
  constexpr int kHosts = 20;
  std::vector<model::Route> first, second;
  for (int i = 0; i < kHosts; ++i) {
    const std::string host = "h" + std::to_string(i) + ".test";
    first.push_back(route(host, "/", "one"));
    second.push_back(route(host, "/", "two"));
    second.push_back(route(host, "/api", "two-api"));
  }
  second.push_back(pattern("^x", "/", "two-pattern"));
  Router router;
  quietUpdate(router, first);

  // done stops the readers once updates end, and bad counts every answer that fits neither table.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    while (!done.load()) {
      for (int i = 0; i < kHosts; ++i) {
        const std::string host = "h" + std::to_string(i) + ".test";
        const auto got = router.Resolve(host, "/api/v1");
        // "/api/v1" resolves to "one" under first, which has only "/", and to "two-api" under
        // second. A miss or any other target would mean a half-applied table.
        if (!got || (got->Target != "one" && got->Target != "two-api")) ++bad;
        // Only second's "^x" pattern matches "xyz". Under first the lookup misses, which is
        // allowed.
        const auto pat = router.Resolve("xyz", "/");
        if (pat && pat->Target != "two-pattern") ++bad;
        if (!router.HasHost(host)) ++bad;
        const std::size_t n = router.GetAllRoutes().size();
        if (n != first.size() && n != second.size()) ++bad;
      }
    }
  };
  // The capture wraps the threads, so the log lines from all 50 updates are swallowed.
  CaptureConsoleLines([&] {
    std::thread r1(reader), r2(reader);
    // Updates alternate between second on even rounds and first on odd rounds, so round 49 leaves
    // first installed.
    for (int round = 0; round < 50; ++round) router.Update(round % 2 == 0 ? second : first);
    done = true;
    r1.join();
    r2.join();
  });
  EXPECT_EQ(bad.load(), 0);
}

// The scheme is lowercased ("HTTPS" becomes "https") while the host keeps its case. The port
// defaults to 443 for https and to 80 otherwise, including for an empty port after ":". Texts like
// "<nil>" parse with an empty scheme and host. Ports with non-digits or above 65535 are refused.
TEST(ParseTarget, TakesSchemeAndAuthorityAndRefusesWhatIsNoUrl) {
  struct Case {
    std::string text;
    std::optional<Target> want;  // none: "Invalid target URL"
  };
  // "localhost:3000" shows that text before the colon is read as a scheme. The port part is then
  // not an authority, so the host is empty and the port is 80.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000", Target{"http", "127.0.0.1", 3000}},
      {"HTTPS://App.test/base?q=1#f", Target{"https", "App.test", 443}},
      {"http://u:p@h:8080/a", Target{"http", "h", 8080}},
      {"http://[::1]:8443", Target{"http", "::1", 8443}},
      {"http://[::1]", Target{"http", "::1", 80}},
      {"http://h:", Target{"http", "h", 80}},
      {"http://h:0", Target{"http", "h", 0}},
      // Parse, but name no usable upstream: the transport reports it.
      {"<nil>", Target{"", "", 80}},
      {"true", Target{"", "", 80}},
      {"[a b]", Target{"", "", 80}},
      {"", Target{"", "", 80}},
      {"localhost:3000", Target{"localhost", "", 80}},
      {"ftp://files.test", Target{"ftp", "files.test", 80}},
      // Ports that are not all digits, or out of range.
      {"http://127.0.0.1:-5", std::nullopt},
      {"http://127.0.0.1:abc", std::nullopt},
      {"http://127.0.0.1:18081x", std::nullopt},
      {"http://127.0.0.1:18081x/a", std::nullopt},
      {"http://[::1]:x", std::nullopt},
      {"http://h:65536", std::nullopt},
      // Other texts that are no URL.
      {"http://[::1", std::nullopt},
      {"http://a b/", std::nullopt},
      {"http://h/%zz", std::nullopt},
      {"http://h/a\n", std::nullopt},
      {":3000", std::nullopt},
      {"127.0.0.1:3000", std::nullopt},
      {"map[a:b]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseTarget(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
  }
}

// A result does not depend on later updates. It keeps the target, the route path, the rewritten
// path and the parsed upstream it had when it was returned.
TEST(Router, ResultKeepsItsTableAndParsedTargetAfterAnUpdate) {
  Router router;
  // The "-5" port makes ParseTarget fail, yet the route is still installed and resolves. Only its
  // Upstream is empty.
  router.Update({route("app.test", "/api", "http://127.0.0.1:3000", true), route("bad.test", "/", "http://h:-5")});
  const auto got = router.Resolve("app.test", "/api/x");
  const auto bad = router.Resolve("bad.test", "/");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(bad.has_value());
  router.Update({route("app.test", "/", "http://127.0.0.1:4000")});
  EXPECT_EQ(got->Target, "http://127.0.0.1:3000");
  EXPECT_EQ(got->Route.Path, "/api");
  EXPECT_EQ(got->RewrittenPath, "/x");
  ASSERT_TRUE(got->Upstream.has_value());
  EXPECT_EQ(got->Upstream->host, "127.0.0.1");
  EXPECT_EQ(got->Upstream->port, 3000);
  EXPECT_FALSE(bad->Upstream.has_value());
  // A new lookup sees the new table: "/api/x" now falls to the "/" route on port 4000.
  const auto now = router.Resolve("app.test", "/api/x");
  ASSERT_TRUE(now.has_value() && now->Upstream.has_value());
  EXPECT_EQ(now->Upstream->port, 4000);
}

}  // namespace
}  // namespace kestle::router
