#include "net/http/hop_by_hop.hpp"

#include <algorithm>
#include <array>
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

const ConnectionField* find(std::string_view name) {
  const auto it =
      std::ranges::find_if(kHopByHop, [&](const ConnectionField& f) { return Fields::NameEquals(f.name, name); });
  return it == kHopByHop.end() ? nullptr : &*it;
}

}  // namespace

void RemoveHopByHopHeaders(Fields& fields) {
  std::vector<std::string> listed;
  for (const auto value : fields.GetAll("Connection")) {
    ForEachListItem(value, [&](std::string_view name) { listed.emplace_back(name); });
  }
  for (const auto& name : listed) fields.Remove(name);
  for (const auto& field : kHopByHop) fields.Remove(field.name);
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
