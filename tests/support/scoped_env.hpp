#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace kestle::testing {

/// Changes environment variables for one scope and restores them after: the
/// `cleared` names are unset, then `values` are set. Change the environment
/// only while no other thread of the test reads it.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<const char*> cleared, const std::map<std::string, std::string>& values) {
    for (const char* name : cleared) remember(name);
    for (const auto& [name, value] : values) remember(name);
    for (const char* name : cleared) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestle::testing
