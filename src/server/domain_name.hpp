#pragma once

#include <string_view>

namespace kestle::server {

/// True when `name` is `domain` itself or a name below it (ends with "." and
/// `domain`), compared byte for byte.
bool DomainCovers(std::string_view domain, std::string_view name);

}  // namespace kestle::server
