/*
 * Parses YAML text with yaml-cpp's event parser into a flat YamlDocument, and resolves scalars by
 * the YAML core schema. TreeBuilder appends one node per event to doc_.nodes and links it by index
 * to the collection on top of its open stack. It registers an anchor only when its node completes,
 * so aliases become index references. ParseYaml drives one document through the builder and turns
 * exceptions into errors. ResolveScalar reads a node's text under its tag: plain scalars try null,
 * boolean, integer and float in turn, explicit core tags must match, and other tags keep the text.
 */
#include "provider/file/yaml_tree.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "common/text.hpp"

namespace kestle::provider::file {
namespace {

// Builds the node tree from the parser's events. Anchors are known to the
// parser by number; a number becomes usable for aliases only once its node is
// complete, which rules out cycles.
class TreeBuilder final : public YAML::EventHandler {
 public:
  // Leaves the builder's document moved-from, so ParseYaml calls it once, after parsing has
  // finished.
  YamlDocument take() { return std::move(doc_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Stored with the plain tag "?", though resolveInto decides by the Null kind before it looks
    // at the tag.
    const std::uint32_t index = add(YamlNode::Kind::Null, mark, "?", {});
    complete(anchor, index);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = complete_.find(anchor);
    if (found == complete_.end()) {
      // The parser itself refuses unknown anchors; what is left is an alias
      // inside the very node that it names.
      throw YAML::ParserException(mark, "alias refers to a node that contains it");
    }
    // Alias nodes are never passed to complete, so no anchor can map to an alias, and alias_of
    // always names a finished, non-alias node.
    const std::uint32_t index = add(YamlNode::Kind::Alias, mark, {}, {});
    doc_.nodes[index].alias_of = found->second;
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const std::uint32_t index = add(YamlNode::Kind::Scalar, mark, tag, value);
    complete(anchor, index);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    std::uint32_t index;
    YAML::anchor_t anchor;
  };

  std::uint32_t add(YamlNode::Kind kind, const YAML::Mark& mark, std::string tag, std::string value) {
    // Indices are uint32_t, so growth stops below the largest value; the throw reaches ParseYaml
    // as a parse error.
    if (doc_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw YAML::ParserException(mark, "document has too many nodes");
    }
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    YamlNode node;
    node.kind = kind;
    node.tag = std::move(tag);
    node.value = std::move(value);
    // yaml-cpp marks count from zero; lines and columns are stored counting from one, as the
    // decoder's messages show them.
    node.line = mark.line + 1;
    node.column = mark.column + 1;
    doc_.nodes.push_back(std::move(node));
    // A node inside an open collection becomes its latest child; outside any collection only the
    // first node becomes the root.
    if (!open_.empty()) {
      doc_.nodes[open_.back().index].children.push_back(index);
    } else if (!doc_.root) {
      doc_.root = index;
    }
    return index;
  }

  void open(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    const std::uint32_t index = add(kind, mark, tag, {});
    // Pushing after add makes the collection a child of its parent, and every later node a child
    // of it until close.
    open_.push_back({index, anchor});
  }

  void close() {
    if (open_.empty()) return;
    const Open done = open_.back();
    open_.pop_back();
    // The anchor is registered only now, so while the collection is still open an alias to it is
    // unknown, and OnAlias refuses the cycle.
    complete(done.anchor, done.index);
  }

  void complete(YAML::anchor_t anchor, std::uint32_t index) {
    // A repeated anchor number overwrites the earlier entry, so later aliases name the newest
    // node.
    if (anchor != YAML::NullAnchor) complete_[anchor] = index;
  }

  YamlDocument doc_;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, std::uint32_t> complete_;
};

bool isDigits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}
bool decimalDigit(char c) { return c >= '0' && c <= '9'; }
bool octalDigit(char c) { return c >= '0' && c <= '7'; }
bool hexDigit(char c) { return decimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of hexadecimal or octal digits as a double, for integers beyond 64 bits.
double digitsAsDouble(std::string_view digits, int base) {
  double value = 0;
  for (const char c : digits) {
    // c | 0x20 lowercases an ASCII letter, so 'F' and 'f' both give 15.
    const int d = decimalDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // Each step rounds to a double, so values above 2^53 come out approximate.
    value = value * base + d;
  }
  return value;
}

// The core schema's integer forms: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+. Sets `out`
// (a double beyond 64 bits) and returns true when `s` is one of them.
bool coreInt(std::string_view s, ScalarValue& out) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
    // A prefix with no valid digit after it, such as "0x" or "0o8", is not an integer, and plain
    // resolution goes on to the float and string checks.
    if (!isDigits(digits, octalDigit)) return false;
  } else if (s.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (!isDigits(digits, hexDigit)) return false;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!isDigits(digits, decimalDigit)) return false;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The negative limit is 2^63 so that -9223372036854775808 reads as an integer; that magnitude
  // cannot be negated within int64, hence the separate branch.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc() && end == digits.data() + digits.size() && magnitude <= limit) {
    if (!negative) {
      out = static_cast<std::int64_t>(magnitude);
    } else if (magnitude == limit) {
      out = std::numeric_limits<std::int64_t>::min();
    } else {
      out = -static_cast<std::int64_t>(magnitude);
    }
    return true;
  }
  // Past 64 bits the value becomes a double: "18446744073709551616" gives about
  // 1.8446744073709552e19, and hexadecimal or octal digits go through digitsAsDouble.
  const double value = base == 10 ? std::strtod(std::string(digits).c_str(), nullptr) : digitsAsDouble(digits, base);
  out = negative ? -value : value;
  return true;
}

// The core schema's float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// [-+]?\.(inf|Inf|INF) and \.nan|\.NaN|\.NAN.
std::optional<double> coreFloat(std::string_view s) {
  // These spellings take no sign, so "-.nan" is not a float.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && decimalDigit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && decimalDigit(body[i])) ++i, ++frac_digits;
  }
  // A form with no digit on either side of the point, such as "." or "-", is not a number; "1."
  // and ".5" are.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && decimalDigit(body[i])) ++i, ++exp_digits;
    // An exponent marker needs digits, so "1e" and "1e+" are refused, while "1e5" reads as 100000.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod gives the nearest double, infinity or zero beyond the range; the
  // process keeps the "C" locale, so the decimal point is ".".
  const std::string digits(body);
  const double value = std::strtod(digits.c_str(), nullptr);
  // The sign was removed before strtod and is applied here, so "-0.0" keeps its negative zero.
  return negative ? -value : value;
}

std::optional<bool> coreBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool coreNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Sets `out` to the value of a Null or Scalar node; false when the value does
// not fit an explicit core-schema tag. (Filling a variant in place rather than
// returning one keeps g++ 12 from a false uninitialised-use warning.)
bool resolveInto(const YamlNode& node, ScalarValue& out) {
  if (node.kind == YamlNode::Kind::Null) {
    out = std::monostate{};
    return true;
  }
  const std::string_view text = node.value;
  const std::string_view tag = node.tag;
  // "?" marks a plain scalar, and the order settles ambiguous text: "0x1F" is 31, "1e3" is 1000.0
  // and "yes" stays a string.
  if (tag == "?") {
    if (coreNull(text)) {
      out = std::monostate{};
    } else if (auto b = coreBool(text)) {
      out = *b;
    } else if (!coreInt(text, out)) {
      if (auto f = coreFloat(text)) {
        out = *f;
      } else {
        out = node.value;
      }
    }
    return true;
  }
  // Under an explicit tag the text must match that type; a false return makes ResolveScalar report
  // the mismatch.
  if (tag == kTagNull) {
    out = std::monostate{};
    return coreNull(text);
  }
  if (tag == kTagBool) {
    const auto b = coreBool(text);
    if (b) out = *b;
    return b.has_value();
  }
  if (tag == kTagInt) return coreInt(text, out);
  if (tag == kTagFloat) {
    if (auto f = coreFloat(text)) {
      out = *f;
      return true;
    }
    // !!float also accepts the integer forms its own pattern lacks, so "!!float 0x10" becomes
    // 16.0; an integer beyond 64 bits is already a double.
    if (!coreInt(text, out)) return false;
    if (const auto* n = std::get_if<std::int64_t>(&out)) out = static_cast<double>(*n);
    return true;
  }
  // Any other tag, !!str or an application tag among them, keeps the text as a string without
  // checking it.
  out = node.value;
  return true;
}

}  // namespace

Result<YamlDocument> ParseYaml(std::string_view text) {
  // The parser reads from a stream, so the text is copied into one.
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // One call handles one document; a second document in the text is not read.
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    // yaml-cpp exceptions, including those TreeBuilder throws, carry their own message.
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return builder.take();
}

Result<ScalarValue> ResolveScalar(const YamlNode& node) {
  ScalarValue value;
  if (!resolveInto(node, value)) {
    // Only these four tags can fail to resolve, since any other tag keeps its text, so the last
    // arm covers !!float.
    return Failf("line {}, column {}: cannot read {} as {}", node.line, node.column, Quote(node.value),
                 node.tag == kTagNull   ? "!!null"
                 : node.tag == kTagBool ? "!!bool"
                 : node.tag == kTagInt  ? "!!int"
                                        : "!!float");
  }
  return value;
}

}  // namespace kestle::provider::file
