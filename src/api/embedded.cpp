#include "api/embedded.hpp"

#include <algorithm>
#include <string>

namespace kestle::api {

const EmbeddedFile* EmbeddedTree::File(std::string_view path) const {
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

bool EmbeddedTree::IsFolder(std::string_view path) const {
  if (path.empty()) return present;
  // The first path after "<path>/" in byte order is the first one below it, if any.
  const std::string prefix = std::string(path) + "/";
  const auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path.starts_with(prefix);
}

}  // namespace kestle::api
