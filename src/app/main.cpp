#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/run.hpp"
#include "config/settings.hpp"
#include "log/console.hpp"

int main(int argc, char** argv) {
  using namespace kestle;
  std::vector<std::string> args(argv + 1, argv + argc);

  const auto started_at = std::chrono::system_clock::now();
  auto cfg = config::Load(argv[0], args);
  if (!cfg) {
    log::Errorf("kestle: {}", cfg.error());
    return 1;
  }
  auto result = app::run(*cfg, started_at);
  // Open connections and background tasks are not waited for: the process
  // ends at once, as an orderly stop promises.
  if (!result) {
    log::Errorf("kestle: {}", result.error());
    ::_exit(1);
  }
  ::_exit(0);
}
