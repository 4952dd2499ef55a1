#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestle::net::http {

/// An ordered list of header fields with case-insensitive lookup. Names are
/// stored in canonical form ("content-type" -> "Content-Type": first letter and
/// each letter after "-" upper case, the rest lower case; names holding bytes
/// outside the token set are kept as given) unless set with `AddRaw`, which
/// keeps an exact spelling, or respelled through the iterators. The names and values given to the adding
/// and setting calls must not point into the list itself.
class Fields {
 public:
  struct Field {
    Field() = default;
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    std::string name;
    std::string value;
  };

  /// Appends a field (name canonicalised).
  void Add(std::string_view name, std::string_view value);
  /// Appends a field keeping the name's exact spelling.
  void AddRaw(std::string_view name, std::string_view value);
  /// Replaces every field of that name by one field (name canonicalised),
  /// placed where the first one stood (or at the end).
  void Set(std::string_view name, std::string_view value);
  /// `Set` for a name already in canonical form (a literal such as
  /// "X-Forwarded-For"): the name is stored as given, without folding it again.
  void SetCanonical(std::string_view name, std::string_view value);
  /// Removes every field of that name; returns how many were removed.
  std::size_t Remove(std::string_view name);
  /// Removes every field for which `pred(field)` holds, in one pass.
  template <class Pred>
  void RemoveIf(Pred&& pred) {
    std::erase_if(fields_, pred);
  }
  /// The value of the first field of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  /// Every value of that name, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  auto begin() { return fields_.begin(); }
  auto end() { return fields_.end(); }

  /// The canonical form of a header name.
  static std::string Canonical(std::string_view name);
  /// Writes the canonical form of the token that starts `text` to `out`
  /// (room for `text.size()` bytes) and returns its length: the number of
  /// bytes before the first one outside the token set.
  static std::size_t CanonicalPrefix(std::string_view text, char* out);
  /// Case-insensitive ASCII comparison of two names.
  static bool NameEquals(std::string_view a, std::string_view b);

 private:
  // Appends a field as given and returns it.
  Field& append(std::string_view name, std::string_view value);
  // Leaves one field of that name, spelled `name` and holding `value`, where
  // the first one stood (or at the end), and returns it.
  Field& replaceAll(std::string_view name, std::string_view value);

  std::vector<Field> fields_;
};

/// True when a comma-separated header value lists `token` (case-insensitive),
/// as in `Connection: keep-alive, Upgrade`.
bool HasToken(std::string_view value, std::string_view token);

/// Calls `f` for every non-empty item of comma-separated values, each
/// without its surrounding optional whitespace.
template <class F>
void ForEachListItem(std::string_view value, F&& f);

/// `c` in lower case when it is an ASCII capital letter.
constexpr char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Header code compares names on every field of every request: defined here
// so that the comparison is inlined where it is made.
inline bool Fields::NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes that are equal need no folding; most names differ early or are
    // spelled alike.
    if (a[i] != b[i] && ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}
/// Appends `text` in ASCII lower case (HTTP/2 field names, URL schemes).
void AppendLower(std::string& out, std::string_view text);
/// `text` in ASCII lower case.
std::string ToLower(std::string_view text);

/// True when a field value can be written into a header line: it holds no
/// CR, LF or NUL, which would end the line early (header injection).
bool IsValidFieldValue(std::string_view value);

/// True when `c` may appear in a field value read from an HTTP/1.1 head:
/// visible bytes, obs-text, SP and HT; no other control byte.
constexpr bool IsFieldValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}
/// How many bytes at the start of `text` may appear in a field value
/// (`IsFieldValueByte`): the length of `text` when all may.
std::size_t FieldValuePrefix(std::string_view text);

/// The value of a Content-Length field: 1 to 18 decimal digits and nothing
/// else (no sign, no list, no white space); none otherwise.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

/// Joins every Cookie field into the first one with "; " (HTTP/2 clients
/// split cookies over several fields; HTTP/1.1 wants one).
void JoinCookies(Fields& fields);

/// True when `c` may appear in a token (RFC 9110 tchar).
bool IsTokenChar(char c);
/// True when `value` is a token (one or more tchar).
bool IsToken(std::string_view value);
/// `s` without leading and trailing spaces and tabs (optional whitespace).
std::string_view TrimOws(std::string_view s);

template <class F>
void ForEachListItem(std::string_view value, F&& f) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view item = TrimOws(value.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace kestle::net::http
