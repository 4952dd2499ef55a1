// In Debian's Chromium (driven by playwright-core from tests/browser): a page
// of another origin cannot read the dashboard API, the dashboard's own page can.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dashboard_support.hpp"
#include "net/client/client_support.hpp"

namespace kestle {
namespace {

TEST(BrowserE2E, OnlyTheDashboardsOwnOriginReadsTheApi) {
  KESTLE_REQUIRE_TOOL("/usr/bin/chromium");
  KESTLE_REQUIRE_TOOL("node");
  KESTLE_REQUIRE_PYTHON();
  const std::string browser_dir = std::string(KESTLE_SOURCE_DIR) + "/tests/browser";
  if (!std::filesystem::exists(browser_dir + "/node_modules/playwright-core")) {
    if (testing::InCI()) FAIL() << "playwright-core is not installed in tests/browser (scripts/setup.sh does it)";
    GTEST_SKIP() << "playwright-core is not installed in tests/browser (run scripts/setup.sh)";
  }
  testing::client::PyUpstream other;  // serves the other origin's page
  ASSERT_TRUE(other.ok());
  testing::dashboard::Kestle kestle;
  ASSERT_TRUE(kestle.Start());
  // Something to read: one proxied request.
  EXPECT_EQ(kestle.Get("/visited", "", "app.e2e.test").status, 404);

  const std::string dashboard = fmt::format("https://kestle.e2e.test:{}", kestle.Port());
  const auto r =
      testing::RunCommand(fmt::format("cd '{}' && node cors.mjs '{}/' '{}/api/requests' 'http://127.0.0.1:{}/'",
                                      browser_dir, dashboard, dashboard, other.port()),
                          std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto seen = nlohmann::json::parse(r.out);
  EXPECT_EQ(seen["other"], "refused:Failed to fetch") << r.out;
  EXPECT_EQ(seen["own"], "read:200:[{\"timestamp\":") << r.out;
}

}  // namespace
}  // namespace kestle
