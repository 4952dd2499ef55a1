#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "router/target.hpp"

/// The host router: the live HTTP routing table, looked up by host name and
/// request path on every proxied request.
namespace kestle::router {

namespace detail {
struct Table;
}

/// The answer of a lookup. It refers into the table the lookup read, which
/// it keeps alive: a later `Update` does not change it.
struct ResolveResult {
  std::string_view Target;    ///< the matched route's Target, unchanged
  std::string RewrittenPath;  ///< the path to send upstream (after strip rewriting)
  const model::Route& Route;  ///< the matched route
  /// The route's Target parsed when the table was built; none when it does
  /// not parse ("Invalid target URL").
  const std::optional<kestle::router::Target>& Upstream;
  std::shared_ptr<const detail::Table> table;  ///< holds what the references point into
};

/// The routing table. Exact host names are kept in a hash map (each host's
/// routes longest path first); host patterns (RE2, unanchored search) are kept
/// in the order their text first occurs in the configuration and are consulted
/// only when the exact host gives no answer.
///
/// Thread safety: every member may be called from any thread. The table is an
/// immutable snapshot replaced whole by `Update`; readers hold the lock only
/// long enough to copy the snapshot pointer, so lookups never wait for a
/// pattern compilation and never see a half-built table.
class Router {
 public:
  /// An empty table: no host resolves until the first `Update`.
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// Replaces the whole table with `routes` and writes one console line per
  /// route that appeared ("+", in the given order) and then per route that
  /// disappeared ("-", in the previous table's order); a route is identified
  /// by host, path and target. A pattern that does not compile is logged
  /// ("invalid HostRegexp ...") and only that route is left out. Updates are
  /// serialised; a lookup that starts after an update's change lines were
  /// written sees the new table.
  void Update(const std::vector<model::Route>& routes);

  /// Finds the route for `host` (already without port; compared byte for
  /// byte) and the decoded request `path`: the exact host's routes first,
  /// then the patterns in order. None when nothing matches.
  std::optional<ResolveResult> Resolve(std::string_view host, std::string_view path) const;

  /// Whether `host` has exact routes or matches any pattern; paths play no part.
  bool HasHost(std::string_view host) const;

  /// A copy of every route held: exact hosts (in the order each host first
  /// occurred, each longest path first), then the pattern routes in pattern order.
  std::vector<model::Route> GetAllRoutes() const;

 private:
  std::shared_ptr<const detail::Table> snapshot() const;

  mutable std::shared_mutex mu_;  // guards table_ (the pointer only; the table itself is immutable)
  std::shared_ptr<const detail::Table> table_;
  std::mutex update_mu_;  // serialises Update: build, swap and change lines
};

}  // namespace kestle::router
