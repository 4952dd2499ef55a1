#include "net/http/hop_by_hop.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestle::net::http {
namespace {

struct ConnectionField {
  std::string_view name;
  bool forbidden_in_http2;  // Te is allowed there, but only as "trailers"
};

constexpr std::array<ConnectionField, 9> kHopByHop = {{
    {"Connection", true},
    {"Proxy-Connection", true},
    {"Keep-Alive", true},
    {"Proxy-Authenticate", false},
    {"Proxy-Authorization", false},
    {"Te", false},
    {"Trailer", false},
    {"Transfer-Encoding", true},
    {"Upgrade", true},
}};
// RemoveHopByHopHeaders reads the lists of the first entry.
static_assert(kHopByHop[0].name == "Connection");

// The entries above by the length of their name: most fields of a message
// are ruled out by their length alone, the rest by one or two comparisons.
struct SameLength {
  std::uint8_t count = 0;
  std::array<std::uint8_t, 2> at{};
};
constexpr std::size_t kMaxLength = 32;
constexpr std::array<SameLength, kMaxLength> kByLength = [] {
  std::array<SameLength, kMaxLength> table{};
  for (std::size_t i = 0; i < kHopByHop.size(); ++i) {
    auto& same = table[kHopByHop[i].name.size()];
    same.at[same.count++] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

const ConnectionField* find(std::string_view name) {
  if (name.size() >= kMaxLength) return nullptr;
  const SameLength& same = kByLength[name.size()];
  for (std::uint8_t i = 0; i < same.count; ++i) {
    const ConnectionField& field = kHopByHop[same.at[i]];
    if (Fields::NameEquals(field.name, name)) return &field;
  }
  return nullptr;
}

}  // namespace

void RemoveHopByHopHeaders(Fields& fields) {
  // One look at each name finds whether anything is to go: most heads hold
  // no hop-by-hop field, or only Connection. Names listed in Connection are
  // copied: removing fields moves the values they point into.
  bool found = false;
  std::vector<std::string> listed;
  for (const auto& f : fields) {
    const ConnectionField* hop = find(f.name);
    if (hop == nullptr) continue;
    found = true;
    if (hop != &kHopByHop[0]) continue;
    ForEachListItem(f.value, [&](std::string_view name) {
      if (find(name) == nullptr) listed.emplace_back(name);
    });
  }
  if (!found) return;
  fields.RemoveIf([&](const Fields::Field& f) {
    if (find(f.name) != nullptr) return true;
    return std::ranges::any_of(listed, [&](const std::string& name) { return Fields::NameEquals(f.name, name); });
  });
}

std::string_view UpgradeType(const Fields& fields) {
  for (const auto value : fields.GetAll("Connection")) {
    if (HasToken(value, "upgrade")) return fields.Get("Upgrade").value_or("");
  }
  return {};
}

bool AllowedInHttp2(std::string_view name, std::string_view value) {
  const ConnectionField* field = find(name);
  if (field == nullptr) return true;
  if (field->forbidden_in_http2) return false;
  return !Fields::NameEquals(name, "Te") || Fields::NameEquals(value, "trailers");
}

}  // namespace kestle::net::http
