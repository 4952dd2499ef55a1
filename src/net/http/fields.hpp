#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestle::net::http {

/// An ordered list of header fields with case-insensitive lookup. Names are
/// stored in canonical form ("content-type" -> "Content-Type": first letter and
/// each letter after "-" upper case, the rest lower case; names holding bytes
/// outside the token set are kept as given) unless set with `AddRaw`/`Rename`,
/// which keep an exact spelling.
class Fields {
 public:
  struct Field {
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
  /// Removes every field of that name; returns how many were removed.
  std::size_t Remove(std::string_view name);
  /// The value of the first field of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  /// Every value of that name, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  /// Gives every field of name `from` the exact spelling `to`, values unchanged.
  void Rename(std::string_view from, std::string_view to);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  auto begin() { return fields_.begin(); }
  auto end() { return fields_.end(); }

  /// The canonical form of a header name.
  static std::string Canonical(std::string_view name);
  /// Case-insensitive ASCII comparison of two names.
  static bool NameEquals(std::string_view a, std::string_view b);

 private:
  std::vector<Field> fields_;
};

/// True when a comma-separated header value lists `token` (case-insensitive),
/// as in `Connection: keep-alive, Upgrade`.
bool HasToken(std::string_view value, std::string_view token);

/// True when `c` may appear in a token (RFC 9110 tchar).
bool IsTokenChar(char c);
/// True when `value` is a token (one or more tchar).
bool IsToken(std::string_view value);
/// `s` without leading and trailing spaces and tabs (optional whitespace).
std::string_view TrimOws(std::string_view s);

}  // namespace kestle::net::http
