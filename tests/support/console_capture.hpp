#pragma once

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kestle::testing {

/// Runs `action` and returns the console-log lines it wrote to standard
/// output, without colour sequences and without the leading "HH:MM:SS "
/// (each line is checked to start with a well-formed time).
inline std::vector<std::string> CaptureConsoleLines(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  action();
  const std::string out = StripAnsi(::testing::internal::GetCapturedStdout());
  static const std::regex kTime("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] ");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, kTime)) << line;
    lines.push_back(std::regex_replace(line, kTime, ""));
  }
  return lines;
}

}  // namespace kestle::testing
