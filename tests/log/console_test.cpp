/*
 * Checks the console logger byte for byte. capture runs one log call under gtest's stdout capture,
 * confirms a dim-styled HH:MM:SS clock is present, and replaces it with a fixed "T" so each whole
 * line, colours included, can be compared exactly. One test pins the layout of every log kind, and
 * the other pins which colour each HTTP status gets.
 */
#include "log/console.hpp"

#include <ctime>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

namespace kestle::log {
namespace {

// Runs `emit` and returns what it wrote to standard output with the
// timestamp replaced by "T" (after checking its HH:MM:SS shape).
std::string capture(const std::function<void()>& emit) {
  ::testing::internal::CaptureStdout();
  emit();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Hours are limited to 00–23 and minutes and seconds to 00–59, so a malformed clock fails the
  // search instead of being replaced.
  static const std::regex kTime("\x1b\\[2m([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\x1b\\[0m");
  EXPECT_TRUE(std::regex_search(out, kTime)) << out;
  // Only the digits are replaced; the surrounding dim escape codes stay in place, which is why
  // every expected line starts with "\x1b[2mT\x1b[0m".
  return std::regex_replace(out, kTime, "\x1b[2mT\x1b[0m");
}

TEST(Console, LineFormatsByteForByte) {
  struct Case {
    std::function<void()> emit;
    std::string line;
  };
  // Level labels are padded to one width: INFO and WARN are followed by two spaces and ERROR by
  // one. A newline inside a message is printed as is. RouteChange shows "add" as a green "+" and
  // "remove" as a red "-", while "Remove" also gives "+", so only the exact lowercase "remove"
  // counts as a removal.
  const Case cases[] = {
      {[] { Info("hello"); }, "\x1b[2mT\x1b[0m \x1b[36mINFO\x1b[0m  hello\n"},
      {[] { Infof("n={} s={}", 3, "x"); }, "\x1b[2mT\x1b[0m \x1b[36mINFO\x1b[0m  n=3 s=x\n"},
      {[] { Warn("careful"); }, "\x1b[2mT\x1b[0m \x1b[33mWARN\x1b[0m  careful\n"},
      {[] { Warnf("{}!", "w"); }, "\x1b[2mT\x1b[0m \x1b[33mWARN\x1b[0m  w!\n"},
      {[] { Error("failed"); }, "\x1b[2mT\x1b[0m \x1b[31mERROR\x1b[0m failed\n"},
      {[] { Error("failed", kestle::Error("boom")); }, "\x1b[2mT\x1b[0m \x1b[31mERROR\x1b[0m failed: boom\n"},
      {[] { Errorf("kestle: {}", kestle::Error("x")); }, "\x1b[2mT\x1b[0m \x1b[31mERROR\x1b[0m kestle: x\n"},
      {[] { Info("two\nlines"); }, "\x1b[2mT\x1b[0m \x1b[36mINFO\x1b[0m  two\nlines\n"},
      {[] { Route("GET", "app.test", "/api", "http://svc:80", 200); },
       "\x1b[2mT\x1b[0m \x1b[32m200\x1b[0m   \x1b[2mGET\x1b[0m app.test/api \x1b[2m->\x1b[0m http://svc:80\n"},
      {[] { RouteChange("add", "app.test", "/api", "svc:80"); },
       "\x1b[2mT\x1b[0m \x1b[32m+\x1b[0m     app.test/api \x1b[2m->\x1b[0m svc:80\n"},
      {[] { RouteChange("remove", "app.test", "/", "svc:80"); },
       "\x1b[2mT\x1b[0m \x1b[31m-\x1b[0m     app.test/ \x1b[2m->\x1b[0m svc:80\n"},
      {[] { RouteChange("Remove", "a", "/", "b"); }, "\x1b[2mT\x1b[0m \x1b[32m+\x1b[0m     a/ \x1b[2m->\x1b[0m b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture(c.emit), c.line);
}

TEST(Console, RouteStatusColours) {
  // These values sit on the colour boundaries: 101 through 399 are green (32), 400 through 499 are
  // yellow (33), and 500 and above are red (31).
  const std::pair<int, const char*> cases[] = {{101, "32"}, {200, "32"}, {399, "32"}, {400, "33"},
                                               {499, "33"}, {500, "31"}, {502, "31"}};
  for (const auto& [status, colour] : cases) {
    // Capturing a copy of status gives the lambda its own value rather than a structured binding,
    // which a lambda cannot capture directly under C++17 rules.
    const std::string line = capture([s = status] { Route("GET", "h", "/", "t", s); });
    EXPECT_NE(line.find(std::string("\x1b[") + colour + "m" + std::to_string(status) + "\x1b[0m"), std::string::npos)
        << status;
  }
}

}  // namespace
}  // namespace kestle::log
