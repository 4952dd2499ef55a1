#pragma once

#include <map>
#include <string>

#include "support/scoped_env.hpp"

namespace kestle::testing {

/// Clears the settings' environment variables for one test, sets `values`,
/// and restores everything after.
class EnvGuard : public ScopedEnv {
 public:
  explicit EnvGuard(const std::map<std::string, std::string>& values = {})
      : ScopedEnv({"BASE_DOMAIN", "LISTEN_PORT", "HTTP_PORT", "DOCKER_NETWORK", "CERTS_DIR", "ROUTES_FILE",
                   "VITE_DEV_URL", "LOG_LEVEL", "LOG_FORMAT", "HOST_GATEWAY_IP", "HOME"},
                  values) {}
};

}  // namespace kestle::testing
