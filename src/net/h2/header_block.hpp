#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/h2/session.hpp"

namespace kestle::net::h2 {

/// The fields of one HEADERS frame as the session submits them: names in
/// lower case, as HTTP/2 requires, held by the block; values referenced, so
/// they must outlive the submit call. Reusable after `Clear`.
class HeaderBlock {
 public:
  void Clear();
  /// Appends a field; the name is lower-cased.
  void Add(std::string_view name, std::string_view value);
  /// The fields in the order added; valid until the next `Add` or `Clear`.
  std::span<const HeaderRef> Refs();

 private:
  struct Entry {
    std::size_t name_at;
    std::size_t name_size;
    std::string_view value;
  };
  std::string names_;
  std::vector<Entry> entries_;
  std::vector<HeaderRef> refs_;
};

}  // namespace kestle::net::h2
