#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestle {

/// A hash over texts that accepts std::string, std::string_view and C strings
/// alike, so that a map keyed by std::string can be searched with a
/// string_view without building a key string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

/// An unordered map keyed by text with heterogeneous lookup (`find(string_view)`).
template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace kestle
