#include "net/http/fields.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

namespace kestle::net::http {
namespace {

// The bytes allowed in a token (header names, methods): letters, digits and
// !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Token bytes in upper and in lower case; 0 for bytes outside the token set.
constexpr std::array<char, 256> foldedTokenChars(bool upper) {
  std::array<char, 256> table{};
  for (int i = 0; i < 256; ++i) {
    if (!kTokenChars[static_cast<std::size_t>(i)]) continue;
    const char c = static_cast<char>(i);
    table[static_cast<std::size_t>(i)] = upper ? upperAscii(c) : ToLowerAscii(c);
  }
  return table;
}
constexpr std::array<char, 256> kUpperTokenChars = foldedTokenChars(true);
constexpr std::array<char, 256> kLowerTokenChars = foldedTokenChars(false);

// Folds `name`, a copy of `original`, to canonical form in one pass; a name
// with a byte outside the token set is kept as given.
void foldCanonical(std::string& name, std::string_view original) {
  if (Fields::CanonicalPrefix(original, name.data()) != original.size()) name.assign(original);
}

}  // namespace

std::string Fields::Canonical(std::string_view name) {
  std::string out(name);
  foldCanonical(out, name);
  return out;
}

std::size_t Fields::CanonicalPrefix(std::string_view text, char* out) {
  // The table for the next byte is chosen without a branch: names are
  // short, and a mispredicted case switch would cost more than the fold.
  const char* table = kUpperTokenChars.data();
  std::size_t n = 0;
  for (; n < text.size(); ++n) {
    const auto u = static_cast<unsigned char>(text[n]);
    const char folded = table[u];
    if (folded == 0) break;
    out[n] = folded;
    table = u == '-' ? kUpperTokenChars.data() : kLowerTokenChars.data();
  }
  return n;
}

void Fields::Add(std::string_view name, std::string_view value) { foldCanonical(append(name, value).name, name); }

void Fields::AddRaw(std::string_view name, std::string_view value) { append(name, value); }

Fields::Field& Fields::append(std::string_view name, std::string_view value) {
  // Most heads have a handful of fields: room for them at once spares the
  // vector's growth steps (1, 2, 4, 8) on every request.
  constexpr std::size_t kTypicalFields = 8;
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  // Built in place: no temporary strings to move and destroy.
  return fields_.emplace_back(name, value);
}

void Fields::Set(std::string_view name, std::string_view value) { foldCanonical(replaceAll(name, value).name, name); }

void Fields::SetCanonical(std::string_view name, std::string_view value) {
  assert(Canonical(name) == name);
  replaceAll(name, value);
}

Fields::Field& Fields::replaceAll(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return NameEquals(f.name, name); });
  if (first == fields_.end()) return append(name, value);
  first->name.assign(name);
  // Assigned in place: the value keeps its storage.
  first->value.assign(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return NameEquals(f.name, name); }),
                fields_.end());
  return *first;
}

std::size_t Fields::Remove(std::string_view name) {
  const auto before = fields_.size();
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return NameEquals(f.name, name); }),
      fields_.end());
  return before - fields_.size();
}

std::optional<std::string_view> Fields::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (NameEquals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Fields::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (NameEquals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool Fields::Has(std::string_view name) const { return Get(name).has_value(); }

bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  ForEachListItem(value, [&](std::string_view item) { found = found || Fields::NameEquals(item, token); });
  return found;
}

void AppendLower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(ToLowerAscii(c));
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLower(out, text);
  return out;
}

bool IsValidFieldValue(std::string_view value) {
  // The three bytes that end a line all lie below 0x0E: eight bytes at a
  // time, a word without any byte below that is passed at once (the test
  // is exact: it flags a word only when such a byte is in it).
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (value.size() >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, value.data(), sizeof word);
    if (((word - kOnes * 0x0E) & ~word & kHighBits) != 0) break;
    value.remove_prefix(sizeof word);
  }
  // One comparison rules out nearly every byte: the three that end a line
  // all lie at or below CR.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= '\r' && (u == '\r' || u == '\n' || u == 0)) return false;
  }
  return true;
}

std::size_t FieldValuePrefix(std::string_view text) {
  // Eight bytes at a time: a word in which no byte lies below 0x20 or equals
  // 0x7F is passed at once (the test is exact: it flags a word only when such
  // a byte is in it). HT lies below 0x20 too, so a word holding one is
  // looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t at = 0;
  while (text.size() - at >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    const std::uint64_t del = word ^ (kOnes * 0x7f);
    const std::uint64_t flagged = (((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del)) & kHighBits;
    if (flagged == 0) {
      at += sizeof word;
      continue;
    }
    // The lowest flag marks the first such byte: no flag is set below it.
    static_assert(std::endian::native == std::endian::little);
    at += static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
    if (text[at] != '\t') return at;
    ++at;
  }
  while (at < text.size() && IsFieldValueByte(text[at])) ++at;
  return at;
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  // 18 digits keep the value far from overflow.
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void JoinCookies(Fields& fields) {
  const auto cookies = fields.GetAll("Cookie");
  if (cookies.size() < 2) return;
  std::string joined;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += cookies[i];
  }
  fields.SetCanonical("Cookie", joined);
}

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view value) { return !value.empty() && std::all_of(value.begin(), value.end(), IsTokenChar); }

}  // namespace kestle::net::http
