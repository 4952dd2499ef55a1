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

// The lengths of the names above, as bits: most fields of a request are
// ruled out by their length alone.
constexpr std::uint32_t kLengths = [] {
  std::uint32_t bits = 0;
  for (const auto& f : kHopByHop) bits |= 1u << f.name.size();
  return bits;
}();

const ConnectionField* find(std::string_view name) {
  if (name.size() >= 32 || (kLengths & (1u << name.size())) == 0) return nullptr;
  const auto it =
      std::ranges::find_if(kHopByHop, [&](const ConnectionField& f) { return Fields::NameEquals(f.name, name); });
  return it == kHopByHop.end() ? nullptr : &*it;
}

}  // namespace

void RemoveHopByHopHeaders(Fields& fields) {
  // Names listed in Connection are copied: removing fields moves the values
  // they point into.
  std::vector<std::string> listed;
  for (const auto& f : fields) {
    if (!Fields::NameEquals(f.name, "Connection")) continue;
    ForEachListItem(f.value, [&](std::string_view name) {
      if (find(name) == nullptr) listed.emplace_back(name);
    });
  }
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
