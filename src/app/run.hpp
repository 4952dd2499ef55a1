#pragma once

#include <chrono>

#include "common/error.hpp"
#include "config/settings.hpp"

namespace kestle::app {

/// Runs the proxy: the startup sequence, the ready line, then waits for
/// SIGINT or SIGTERM and returns after the shutdown line. A failed start
/// returns its error (the caller prints it and exits with status 1).
Result<void> run(const config::Config& cfg, std::chrono::system_clock::time_point started_at);

}  // namespace kestle::app
