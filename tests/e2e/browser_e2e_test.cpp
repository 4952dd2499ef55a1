// In Debian's Chromium (driven by playwright-core from tests/browser): a page
// of another origin cannot read the dashboard API unless it is the
// development server's origin; the dashboard's own page always can.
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
  const std::string other_origin = fmt::format("http://127.0.0.1:{}", other.port());

  // Once as usual, then with that other origin as the development server's,
  // which may read the API too.
  for (const bool other_is_dev_server : {false, true}) {
    SCOPED_TRACE(other_is_dev_server ? "with VITE_DEV_URL" : "without VITE_DEV_URL");
    testing::dashboard::Kestle kestle;
    if (other_is_dev_server) {
      ASSERT_TRUE(kestle.Start({}, {{"VITE_DEV_URL", other_origin}}));
    } else {
      ASSERT_TRUE(kestle.Start());
    }
    // Something to read: one proxied request.
    EXPECT_EQ(kestle.Get("/visited", "", "app.e2e.test").status, 404);

    const std::string dashboard = fmt::format("https://kestle.e2e.test:{}", kestle.Port());
    const auto r = testing::RunCommand(fmt::format("cd '{}' && node cors.mjs '{}/' '{}/api/requests' '{}/'",
                                                   browser_dir, dashboard, dashboard, other_origin),
                                       std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto seen = nlohmann::json::parse(r.out);
    const std::string read = "read:200:[{\"timestamp\":";
    if (other_is_dev_server) {
      EXPECT_TRUE(seen["other"].get<std::string>().starts_with(read)) << r.out;
    } else {
      EXPECT_EQ(seen["other"], "refused:Failed to fetch") << r.out;
    }
    EXPECT_TRUE(seen["own"].get<std::string>().starts_with(read)) << r.out;
  }
}

}  // namespace
}  // namespace kestle
