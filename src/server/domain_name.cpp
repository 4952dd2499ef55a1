/*
 * Tests byte for byte whether a name equals a domain or lies below it after a dot.
 */
#include "server/domain_name.hpp"

namespace kestle::server {

bool DomainCovers(std::string_view domain, std::string_view name) {
  return name == domain ||
         (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.');
}

}  // namespace kestle::server
