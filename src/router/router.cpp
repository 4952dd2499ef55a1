#include "router/router.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>

#include "common/string_map.hpp"
#include "common/text.hpp"
#include "log/console.hpp"

namespace kestle::router {

namespace detail {

// A run of routes inside Table::all, longest path first.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Pattern {
  std::shared_ptr<const RE2> re;  // RE2 matching is safe from many threads at once
  Span routes;
};

// One immutable routing table. Every route is stored once, in `all`, in the
// order GetAllRoutes reports; the host map and the patterns refer to runs of it.
// `targets` holds each route's target parsed once, at the same index.
struct Table {
  std::vector<model::Route> all;
  std::vector<std::optional<Target>> targets;
  StringMap<Span> hosts;
  std::vector<Pattern> patterns;

  std::span<const model::Route> routesOf(Span span) const {
    return std::span<const model::Route>(all).subspan(span.begin, span.end - span.begin);
  }
};

}  // namespace detail

namespace {

using detail::Span;
using detail::Table;
using Group = std::vector<const model::Route*>;

// Compiles a host pattern (RE2 syntax, case-sensitive, searched unanchored).
// A pattern that does not compile is logged and gives null; nothing is
// remembered of the failure, so the next route with the same text logs again.
std::shared_ptr<const RE2> compilePattern(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error goes to the console log below, not to RE2's stderr logger
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    log::Errorf("invalid HostRegexp {}: {}", Quote(pattern), re->error());
    return nullptr;
  }
  return re;
}

// Sorts a group longest path first (equal lengths keep their given order),
// copies it to the end of `table.all` and returns where it landed.
Span place(Table& table, Group& group) {
  std::stable_sort(group.begin(), group.end(),
                   [](const model::Route* a, const model::Route* b) { return a->Path.size() > b->Path.size(); });
  Span span{table.all.size(), table.all.size()};
  for (const model::Route* route : group) table.all.push_back(*route);
  span.end = table.all.size();
  return span;
}

std::shared_ptr<const Table> buildTable(const std::vector<model::Route>& routes) {
  // Groups in the order their host or pattern text first occurs; the views
  // point into `routes`, which outlives this function's work.
  std::vector<std::pair<std::string_view, Group>> hosts;
  std::unordered_map<std::string_view, std::size_t> host_at;
  std::vector<std::pair<std::shared_ptr<const RE2>, Group>> patterns;
  std::unordered_map<std::string_view, std::size_t> pattern_at;

  for (const model::Route& route : routes) {
    if (!route.IsRegexp) {
      const auto [at, fresh] = host_at.try_emplace(route.Hostname, hosts.size());
      if (fresh) hosts.emplace_back(route.Hostname, Group{});
      hosts[at->second].second.push_back(&route);
      continue;
    }
    if (const auto at = pattern_at.find(route.Hostname); at != pattern_at.end()) {
      patterns[at->second].second.push_back(&route);
      continue;
    }
    auto re = compilePattern(route.Hostname);
    if (!re) continue;
    pattern_at.emplace(route.Hostname, patterns.size());
    patterns.emplace_back(std::move(re), Group{&route});
  }

  auto table = std::make_shared<Table>();
  table->all.reserve(routes.size());
  table->hosts.reserve(hosts.size());
  for (auto& [host, group] : hosts) table->hosts.emplace(std::string(host), place(*table, group));
  table->patterns.reserve(patterns.size());
  for (auto& [re, group] : patterns) table->patterns.push_back({std::move(re), place(*table, group)});
  table->targets.reserve(table->all.size());
  for (const model::Route& route : table->all) table->targets.push_back(ParseTarget(route.Target));
  return table;
}

// A route's identity in the change lines: host, path, "->" and target run together.
std::string changeKey(const model::Route& route) { return route.Hostname + route.Path + "->" + route.Target; }

void logChanges(const std::vector<model::Route>& previous, const std::vector<model::Route>& given) {
  std::unordered_set<std::string> old_keys;
  old_keys.reserve(previous.size());
  for (const model::Route& route : previous) old_keys.insert(changeKey(route));
  std::unordered_set<std::string> new_keys;
  new_keys.reserve(given.size());
  for (const model::Route& route : given) {
    std::string key = changeKey(route);
    if (!old_keys.contains(key)) log::RouteChange("add", route.Hostname, route.Path, route.Target);
    new_keys.insert(std::move(key));
  }
  for (const model::Route& route : previous) {
    if (!new_keys.contains(changeKey(route))) log::RouteChange("remove", route.Hostname, route.Path, route.Target);
  }
}

bool pathMatches(std::string_view route_path, std::string_view path) {
  if (route_path == "/" || path == route_path) return true;
  return path.size() > route_path.size() && path.starts_with(route_path) && path[route_path.size()] == '/';
}

// The path sent upstream. Stripping removes the route's path from the front;
// an empty remainder becomes "/", and a remainder without a leading slash
// (what stripping the route path "/" leaves) gets one, because an HTTP request
// target must begin with "/".
std::string rewrittenPath(const model::Route& route, std::string_view path) {
  if (!route.StripPath || !path.starts_with(route.Path)) return std::string(path);
  const std::string_view rest = path.substr(route.Path.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') {
    std::string slashed;
    slashed.reserve(rest.size() + 1);
    slashed.push_back('/');
    slashed.append(rest);
    return slashed;
  }
  return std::string(rest);
}

// The first route of a run (longest path first) that serves `path`.
const model::Route* matchRoutes(std::span<const model::Route> routes, std::string_view path) {
  for (const model::Route& route : routes) {
    if (pathMatches(route.Path, path)) return &route;
  }
  return nullptr;
}

bool patternFinds(const RE2& re, std::string_view host) { return RE2::PartialMatch(re2::StringPiece(host), re); }

}  // namespace

Router::Router() : table_(std::make_shared<const Table>()) {}

Router::~Router() = default;

std::shared_ptr<const Table> Router::snapshot() const {
  std::shared_lock lock(mu_);
  return table_;
}

void Router::Update(const std::vector<model::Route>& routes) {
  std::lock_guard serial(update_mu_);
  std::shared_ptr<const Table> previous = snapshot();
  std::shared_ptr<const Table> next = buildTable(routes);
  {
    std::unique_lock lock(mu_);
    table_ = next;
  }
  // Written after the swap and before the next Update may start, so a reader
  // who has seen a "+" line finds that route.
  logChanges(previous->all, routes);
}

std::optional<ResolveResult> Router::Resolve(std::string_view host, std::string_view path) const {
  const std::shared_ptr<const Table> table = snapshot();
  const model::Route* found = nullptr;
  if (const auto at = table->hosts.find(host); at != table->hosts.end()) {
    found = matchRoutes(table->routesOf(at->second), path);
  }
  for (auto pattern = table->patterns.begin(); found == nullptr && pattern != table->patterns.end(); ++pattern) {
    if (patternFinds(*pattern->re, host)) found = matchRoutes(table->routesOf(pattern->routes), path);
  }
  if (found == nullptr) return std::nullopt;
  const auto at = static_cast<std::size_t>(found - table->all.data());
  return ResolveResult{found->Target, rewrittenPath(*found, path), *found, table->targets[at], table};
}

bool Router::HasHost(std::string_view host) const {
  const std::shared_ptr<const Table> table = snapshot();
  if (table->hosts.contains(host)) return true;
  return std::ranges::any_of(table->patterns, [&](const detail::Pattern& p) { return patternFinds(*p.re, host); });
}

std::vector<model::Route> Router::GetAllRoutes() const { return snapshot()->all; }

}  // namespace kestle::router
