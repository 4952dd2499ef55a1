/*
 * Collects the fields of one HEADERS frame: names are lower-cased into one shared string, values
 * are kept as views, and Refs turns the stored offsets into views when asked.
 */
#include "net/h2/header_block.hpp"

#include "net/http/fields.hpp"

namespace kestle::net::h2 {

void HeaderBlock::Clear() {
  names_.clear();
  entries_.clear();
  refs_.clear();
}

void HeaderBlock::Add(std::string_view name, std::string_view value) {
  // Offsets, not views: `names_` may move while fields are added.
  entries_.push_back({names_.size(), name.size(), value});
  http::AppendLower(names_, name);
}

// Rebuilt on each call, because a later Add may reallocate names_ and move every name.
std::span<const HeaderRef> HeaderBlock::Refs() {
  refs_.clear();
  refs_.reserve(entries_.size());
  const std::string_view names(names_);
  for (const Entry& e : entries_) refs_.push_back({names.substr(e.name_at, e.name_size), e.value});
  return refs_;
}

}  // namespace kestle::net::h2
