/*
 * Turns the text of a routes document into RoutesFile records, and turns decoded targets into
 * addresses. DecodeRoutesDocument first checks the shape on the raw node tree from ParseYaml, then
 * hands the root to a Decoder. The Decoder walks mappings through record, sequences through list
 * and records, and leaf values through text, typed and any, with one member function per record
 * type choosing the field for each key. Every node the Decoder reaches passes through visit, which
 * resolves an alias and charges the visit budget. resolveTarget, rewriteHostInURL and
 * resolveTcpTarget take the host address from their caller.
 */
#include "provider/file/routes_document.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"
#include "config/settings.hpp"
#include "provider/file/yaml_tree.hpp"

namespace kestle::provider::file {
namespace {

namespace urls = boost::urls;

// The top-level keys whose values are lists of records; the shape check requires each one present
// to be written as a sequence, and at least one to appear.
constexpr std::array<std::string_view, 4> kListKeys = {"routes", "tcp", "passthrough", "expect"};

// Decodes the node tree into the records. Every node reached, directly or
// through an alias, costs one visit from a fixed budget, so the work is
// bounded whatever the aliases multiply.
class Decoder {
 public:
  explicit Decoder(const YamlDocument& doc) : doc_(doc) {}

  // Each known top-level key fills its list through its own field function, and any other
  // top-level key is accepted and skipped; a top-level key written twice fails inside record.
  Result<RoutesFile> document(std::uint32_t root) {
    RoutesFile file;
    auto done =
        record(root, "", [&](std::string_view key, std::uint32_t value, const std::string& path) -> Result<void> {
          if (key == "routes") return records(value, path, file.Routes, &Decoder::routeField);
          if (key == "tcp") return records(value, path, file.TCP, &Decoder::tcpField);
          if (key == "passthrough") return records(value, path, file.Passthrough, &Decoder::passthroughField);
          if (key == "expect") return records(value, path, file.Expect, &Decoder::expectField);
          return {};
        });
    if (!done) return Fail(done.error());
    return file;
  }

 private:
  using KeyFn = std::function<Result<void>(std::string_view key, std::uint32_t value, const std::string& path)>;

  // The node at `index`, with an alias replaced by the node it names.
  Result<const YamlNode*> visit(std::uint32_t index) {
    // One hop is enough: the tree builder never registers an alias node as an anchor target, so
    // alias_of always names a scalar, null or collection node.
    const YamlNode* node = &doc_.nodes[index];
    if (node->kind == YamlNode::Kind::Alias) node = &doc_.nodes[node->alias_of];
    // The count rises after resolution, so a node reached through an alias costs the same single
    // visit as one reached directly; visit number 1,000,001 fails the whole decode.
    if (++visits_ > kMaxDecodeVisits) {
      return Failf(
          "routes document is too large: decoding it reaches more than {} nodes, counting every use of "
          "an alias",
          kMaxDecodeVisits);
    }
    return node;
  }

  static std::string join(const std::string& path, std::string_view key) {
    // Path "routes[0]" and key "host" give "routes[0].host"; at the root the key alone is the
    // path.
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }

  // How a node appears in an error: "a mapping", "the string \"x\"", "null".
  static Result<std::string> describe(const YamlNode& node) {
    if (node.kind == YamlNode::Kind::Sequence) return std::string("a sequence");
    if (node.kind == YamlNode::Kind::Mapping) return std::string("a mapping");
    // A scalar is described by its resolved type, which can itself fail when an explicit tag does
    // not fit the text; that error then replaces the mismatch message.
    auto value = ResolveScalar(node);
    if (!value) return Fail(value.error());
    struct Describe {
      std::string operator()(std::monostate) const { return "null"; }
      std::string operator()(bool b) const { return fmt::format("the boolean {}", b); }
      std::string operator()(std::int64_t n) const { return fmt::format("the integer {}", n); }
      std::string operator()(double x) const { return fmt::format("the number {}", x); }
      std::string operator()(const std::string& s) const { return "the string " + Quote(s); }
    };
    return std::visit(Describe{}, *value);
  }

  static std::unexpected<Error> mismatch(const YamlNode& node, const std::string& path, std::string_view want) {
    auto found = describe(node);
    if (!found) return Fail(found.error());
    return Failf("line {}, column {}: {}: expected {}, found {}", node.line, node.column, path, want, *found);
  }

  // A mapping decoded field by field; null decodes as an empty record. Keys
  // are compared by their text, and a key written twice is refused.
  Result<void> record(std::uint32_t index, const std::string& path, const KeyFn& field) {
    auto node = visit(index);
    if (!node) return Fail(node.error());
    // A null item, such as a bare "-" in a list of routes, yields a record with every field at its
    // default.
    if ((*node)->kind == YamlNode::Kind::Null) return {};
    if ((*node)->kind != YamlNode::Kind::Mapping)
      return mismatch(**node, path.empty() ? "document" : path, "a mapping");
    const auto& children = (*node)->children;
    std::map<std::string, int, std::less<>> seen;
    // Children alternate key and value, so index i is a key and i + 1 is its value.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      auto key = visit(children[i]);
      if (!key) return Fail(key.error());
      // A key that is a sequence or mapping is passed over together with its value, though
      // resolving the key still costs a visit.
      if ((*key)->kind != YamlNode::Kind::Scalar) continue;
      const std::string& text = (*key)->value;
      // The map keeps the line of the first occurrence for the message; keys compare by text
      // alone, so "1" and "!!str 1" collide while "01" and "1" do not.
      const auto [at, fresh] = seen.emplace(text, (*key)->line);
      if (!fresh) {
        return Failf("line {}, column {}: {}: mapping key {} already defined at line {}", (*key)->line, (*key)->column,
                     path.empty() ? "document" : path, Quote(text), at->second);
      }
      // The field function gets the child's full path, so an error deep inside names it, as in
      // routes[2].target.
      auto done = field(text, children[i + 1], join(path, text));
      if (!done) return done;
    }
    return {};
  }

  // A sequence decoded item by item; null decodes as an empty list.
  template <class T, class Item>
  Result<void> list(std::uint32_t index, const std::string& path, std::vector<T>& out, const Item& item) {
    auto node = visit(index);
    if (!node) return Fail(node.error());
    if ((*node)->kind == YamlNode::Kind::Null) return {};
    // An alias to a sequence is accepted here, unlike in the top-level shape check, because visit
    // has already resolved it.
    if ((*node)->kind != YamlNode::Kind::Sequence) return mismatch(**node, path, "a sequence");
    const auto& children = (*node)->children;
    out.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      // Item 2 of "routes" is decoded under the path "routes[2]"; the first item that fails stops
      // the list, and its error is returned.
      Result<T> value = item(children[i], fmt::format("{}[{}]", path, i));
      if (!value) return Fail(value.error());
      out.push_back(std::move(*value));
    }
    return {};
  }

  // Sets the field of a record that `key` names from the node at `value`;
  // other keys are ignored.
  template <class T>
  using FieldFn = Result<void> (Decoder::*)(T& out, std::string_view key, std::uint32_t value, const std::string& path);

  // A sequence of records, each a mapping (or null, an empty record).
  template <class T>
  Result<void> records(std::uint32_t index, const std::string& path, std::vector<T>& out, FieldFn<T> field) {
    // Builds one default T per element and lets record fill it through the member pointer, so
    // routes, tcp, passthrough and expect share one walk.
    return list(index, path, out, [&](std::uint32_t item, const std::string& at) -> Result<T> {
      T entry;
      auto done = record(item, at, [&](std::string_view key, std::uint32_t value, const std::string& field_path) {
        return (this->*field)(entry, key, value, field_path);
      });
      if (!done) return Fail(done.error());
      return entry;
    });
  }

  // Any scalar reads as its text, as written; null reads as "".
  Result<std::string> text(std::uint32_t index, const std::string& path) {
    auto node = visit(index);
    if (!node) return Fail(node.error());
    const YamlNode& n = **node;
    if (n.kind == YamlNode::Kind::Null) return std::string();
    if (n.kind != YamlNode::Kind::Scalar) return mismatch(n, path, "a string");
    // An explicit !!null tag must still carry a null spelling, so "!!null x" fails in
    // ResolveScalar; otherwise the field is empty.
    if (n.tag == kTagNull) {
      auto value = ResolveScalar(n);
      if (!value) return Fail(value.error());
      return std::string();
    }
    // Other scalars keep their raw text whatever they would resolve to, so "host: 8080" gives the
    // string "8080".
    return n.value;
  }

  // A boolean or integer field (`want` names it in errors); null decodes as
  // false or 0.
  template <class T>
  Result<T> typed(std::uint32_t index, const std::string& path, std::string_view want) {
    auto node = visit(index);
    if (!node) return Fail(node.error());
    const YamlNode& n = **node;
    // A scalar matches only when its resolved type is exactly T: for listen, "8443" reads as 8443,
    // while "8443.0" resolves to a double and "yes" to a string, and both are refused.
    if (n.kind == YamlNode::Kind::Scalar || n.kind == YamlNode::Kind::Null) {
      auto value = ResolveScalar(n);
      if (!value) return Fail(value.error());
      // A null node or a plain null spelling such as "~" gives false for strip and 0 for listen.
      if (std::holds_alternative<std::monostate>(*value)) return T{};
      if (const T* v = std::get_if<T>(&*value)) return *v;
    }
    return mismatch(n, path, want);
  }

  // A value of any type, as a target: scalars by their type, lists and
  // mappings by their rendering.
  Result<TargetValue> any(std::uint32_t index, const std::string& path) {
    auto node = visit(index);
    if (!node) return Fail(node.error());
    const YamlNode& n = **node;
    if (n.kind == YamlNode::Kind::Sequence || n.kind == YamlNode::Kind::Mapping) {
      CollectionText rendered;
      // Rendering starts at depth 0 with the node already resolved; each descendant passes through
      // visit and counts against the budget.
      auto done = render(n, path, 0, rendered.text);
      if (!done) return Fail(done.error());
      return TargetValue{std::move(rendered)};
    }
    auto value = ResolveScalar(n);
    if (!value) return Fail(value.error());
    // Each scalar alternative has a TargetValue alternative of the same type, so "target: 8080"
    // becomes the integer 8080 and "target: 8080.5" the double 8080.5.
    return std::visit([](auto&& v) { return TargetValue{std::move(v)}; }, std::move(*value));
  }

  Result<void> render(const YamlNode& node, const std::string& path, int depth, std::string& out) {
    // Depth is checked before anything is written, so a collection nested 256 levels below the
    // target fails even when aliases keep its text short.
    if (depth >= kMaxTargetDepth) {
      return Failf("line {}, column {}: {}: nested deeper than {} levels", node.line, node.column, path,
                   kMaxTargetDepth);
    }
    if (node.kind == YamlNode::Kind::Sequence || node.kind == YamlNode::Kind::Mapping) {
      const bool mapping = node.kind == YamlNode::Kind::Mapping;
      out.append(mapping ? "map[" : "[");
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        // In a mapping, an odd index puts a colon between a key and its value, and an even one
        // puts a blank before the next key: {a: 1, b: [x, y]} renders as map[a:1 b:[x y]].
        if (i > 0) out.push_back(mapping && i % 2 == 1 ? ':' : ' ');
        auto child = visit(node.children[i]);
        if (!child) return Fail(child.error());
        auto done = render(**child, path, depth + 1, out);
        if (!done) return done;
      }
      out.push_back(']');
      return {};
    }
    auto value = ResolveScalar(node);
    if (!value) return Fail(value.error());
    struct Text {
      std::string operator()(std::monostate) const { return "<nil>"; }
      std::string operator()(bool b) const { return b ? "true" : "false"; }
      std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
      std::string operator()(double x) const { return fmt::format("{}", x); }
      std::string operator()(const std::string& s) const { return s; }
    };
    // Scalars render by their resolved value, so 0x10 inside a list renders as 16 and a null item
    // as <nil>.
    out.append(std::visit(Text{}, *value));
    return {};
  }

  Result<void> routeField(StaticRouteConfig& e, std::string_view key, std::uint32_t value, const std::string& at) {
    if (key == "host") return assign(text(value, at), e.Host);
    if (key == "hosts") {
      // Each host is read with text, so a numeric item becomes its digits and a null item an empty
      // string, which hostnames drops.
      return list(value, at, e.Hosts, [this](std::uint32_t item, const std::string& p) { return text(item, p); });
    }
    if (key == "target") return assign(any(value, at), e.Target);
    if (key == "path") return assign(text(value, at), e.Path);
    if (key == "strip") return assign(typed<bool>(value, at, "a boolean"), e.Strip);
    return {};
  }

  Result<void> tcpField(StaticTcpRouteConfig& e, std::string_view key, std::uint32_t value, const std::string& at) {
    if (key == "host") return assign(text(value, at), e.Host);
    if (key == "target") return assign(any(value, at), e.Target);
    // A floating-point or string listen value fails the whole document, not only this entry.
    if (key == "listen") return assign(typed<std::int64_t>(value, at, "an integer"), e.Listen);
    return {};
  }

  Result<void> passthroughField(model::PassthroughDomain& e, std::string_view key, std::uint32_t value,
                                const std::string& at) {
    if (key == "domain") return assign(text(value, at), e.Domain);
    if (key == "target") return assign(text(value, at), e.Target);
    return {};
  }

  Result<void> expectField(model::ExpectedHost& e, std::string_view key, std::uint32_t value, const std::string& at) {
    if (key == "host") return assign(text(value, at), e.Host);
    if (key == "why") return assign(text(value, at), e.Why);
    if (key == "project") return assign(text(value, at), e.Project);
    return {};
  }

  template <class T, class U>
  static Result<void> assign(Result<T> value, U& field) {
    if (!value) return Fail(value.error());
    field = std::move(*value);
    return {};
  }

  const YamlDocument& doc_;
  // Counts every visit made by this Decoder and is never reset, so one budget covers all nested
  // calls for the whole document.
  std::size_t visits_ = 0;
};

// The text of a mapping key for the shape check: a scalar, also through an alias.
std::optional<std::string_view> keyText(const YamlDocument& doc, std::uint32_t index) {
  // Called only from the shape check, before any Decoder exists, so these lookups do not count
  // against the visit budget.
  const YamlNode* node = &doc.nodes[index];
  if (node->kind == YamlNode::Kind::Alias) node = &doc.nodes[node->alias_of];
  if (node->kind != YamlNode::Kind::Scalar) return std::nullopt;
  return node->value;
}

bool allDigits(std::string_view s) {
  // Empty text is not digits, so an empty string target goes to rewriteHostInURL, and an empty TCP
  // target becomes host "" with port 0.
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer with an optional sign, as a whole; nothing else.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  // A leading plus is dropped, so "+8080" reads as 8080; "80x" fails because from_chars stops
  // before the end, and a value beyond int64 fails on its error code.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A floating-point number truncated toward zero, when the result is a 64-bit integer.
std::optional<std::int64_t> truncated(double x) {
  // The range [-2^63, 2^63) is exactly the int64 range, and both bounds are exact doubles, so the
  // cast stays in range: 8080.9 gives 8080 and -1.5 gives -1.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(x)) return std::nullopt;
  const double t = std::trunc(x);
  if (t < -kLimit || t >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// The host address as the host part of a URL: an IPv6 literal in brackets.
std::string urlHost(std::string_view host_address) {
  if (host_address.find(':') != std::string_view::npos && !host_address.starts_with('[')) {
    return fmt::format("[{}]", host_address);
  }
  return std::string(host_address);
}

}  // namespace

std::expected<RoutesFile, DocumentError> DecodeRoutesDocument(std::string_view content) {
  using Refusal = std::unexpected<DocumentError>;
  // Blank content gets its own message, pointing at routes: [], rather than the missing-collection
  // refusal the parser's empty result would lead to.
  if (TrimSpace(content).empty()) {
    return Refusal(DocumentError{Error("routes document is empty; use routes: [] to explicitly clear routes")});
  }
  auto doc = ParseYaml(content);
  if (!doc) return Refusal(DocumentError{doc.error()});
  // A document that is only a scalar, a sequence or null has no root mapping and is refused here,
  // before any key is read.
  if (!doc->root || doc->nodes[*doc->root].kind != YamlNode::Kind::Mapping) {
    return Refusal(DocumentError{Error("routes document requires an explicit collection")});
  }
  const YamlNode& root = doc->nodes[*doc->root];
  bool named = false;
  for (std::size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const auto key = keyText(*doc, root.children[i]);
    // An aliased scalar key counts as its text; keys that are not scalars and unknown names are
    // passed over.
    if (!key || std::find(kListKeys.begin(), kListKeys.end(), *key) == kListKeys.end()) continue;
    named = true;
    // Written out as a sequence: an alias, even to one, does not count.
    if (doc->nodes[root.children[i + 1]].kind != YamlNode::Kind::Sequence) {
      return Refusal(DocumentError{Error(fmt::format("{} must be an explicit sequence; use [] to clear it", *key))});
    }
  }
  // A mapping with only unknown keys, such as a misspelled "route:", is refused here instead of
  // decoding to an empty file.
  if (!named) {
    return Refusal(DocumentError{
        Error("routes document requires routes, tcp, passthrough or expect; use routes: [] to clear routes")});
  }
  auto file = Decoder(*doc).document(*doc->root);
  // Only failures from this last step set decoding, which separates a well-shaped document with
  // bad values from one of the wrong shape.
  if (!file) return Refusal(DocumentError{file.error(), true});
  return std::move(*file);
}

std::vector<std::string> hostnames(const StaticRouteConfig& entry) {
  std::vector<std::string> names;
  // Names are trimmed before the duplicate test: Host " a " with Hosts ["a", "b", ""] gives ["a",
  // "b"].
  auto take = [&](std::string_view raw) {
    const std::string_view name = TrimSpace(raw);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
    names.emplace_back(name);
  };
  take(entry.Host);
  for (const auto& host : entry.Hosts) take(host);
  return names;
}

std::string resolveTarget(const TargetValue& target, std::string_view host_address) {
  struct Resolve {
    std::string_view host_address;
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return fmt::format("http://{}:{}", urlHost(host_address), n); }
    std::string operator()(double x) const {
      // A double that truncates to an int64 is handled as that integer, so 8080.7 gives the same
      // target as 8080.
      if (const auto n = truncated(x)) return (*this)(*n);
      // No integer port can be made of it (infinite, not a number, or beyond
      // 64 bits): the number stays visible in a target that cannot connect.
      return fmt::format("http://{}:{}", urlHost(host_address), x);
    }
    std::string operator()(const std::string& s) const {
      if (allDigits(s)) return fmt::format("http://{}:{}", urlHost(host_address), s);
      return rewriteHostInURL(s, host_address);
    }
    std::string operator()(const CollectionText& c) const { return c.text; }
  };
  return std::visit(Resolve{host_address}, target);
}

std::string rewriteHostInURL(std::string_view text, std::string_view host_address) {
  // There is nothing to rewrite when there is no address to put in, or when the address is the
  // alias itself.
  if (host_address.empty() || host_address == config::kHostGatewayAlias) return std::string(text);
  auto parsed = urls::parse_uri_reference(text);
  // Text that does not parse as a URI reference, or has no authority such as "/path" or
  // "backend:80", stays as written.
  if (!parsed || !parsed->has_authority()) return std::string(text);
  // Only a host exactly equal to the alias is replaced; any other host stays as written.
  if (parsed->host_address() != config::kHostGatewayAlias) return std::string(text);
  urls::url url(*parsed);
  // An address with a colon must parse as IPv6 to be set, and set_host_ipv6 adds the brackets; an
  // address that does not parse leaves the text unchanged.
  if (host_address.find(':') != std::string_view::npos) {
    auto v6 = urls::parse_ipv6_address(host_address);
    if (!v6) return std::string(text);
    url.set_host_ipv6(*v6);
  } else {
    url.set_host_address(host_address);
  }
  // "host:" with nothing after the colon has no port.
  if (url.has_port() && url.port().empty()) url.remove_port();
  url.normalize_scheme();
  return std::string(url.buffer());
}

TcpTarget resolveTcpTarget(const TargetValue& target, std::string_view host_address) {
  const std::string host(host_address);
  // Integers and truncated doubles are ports on the host address; a double with no int64 value
  // (NaN, infinite or too large) gives port 0.
  if (const auto* n = std::get_if<std::int64_t>(&target)) return {host, *n};
  if (const auto* x = std::get_if<double>(&target)) return {host, truncated(*x).value_or(0)};
  if (const auto* s = std::get_if<std::string>(&target)) {
    // All digits means a port on the host address, or 0 when the digits overflow int64.
    if (allDigits(*s)) return {host, parseInteger(*s).value_or(0)};
    const auto colon = s->find(':');
    if (colon == std::string::npos) return {*s, 0};
    // Splits at the first colon: "db:5432" gives db and 5432, and "db:" gives db and 0 because an
    // empty port fails parseInteger.
    return {s->substr(0, colon), parseInteger(std::string_view(*s).substr(colon + 1)).value_or(0)};
  }
  // Null, booleans and rendered collections fall back to the host address with port 0.
  return {host, 0};
}

}  // namespace kestle::provider::file
