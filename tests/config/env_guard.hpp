#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kestle::testing {

/// Clears the settings' environment variables for one test and restores them after.
class EnvGuard {
 public:
  explicit EnvGuard(std::map<std::string, std::string> values = {}) {
    for (const char* name : {"BASE_DOMAIN", "LISTEN_PORT", "HTTP_PORT", "DOCKER_NETWORK", "CERTS_DIR", "ROUTES_FILE",
                             "VITE_DEV_URL", "LOG_LEVEL", "LOG_FORMAT", "HOST_GATEWAY_IP", "HOME"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestle::testing
