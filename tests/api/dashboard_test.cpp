// The dashboard handler's choices and helpers that the end-to-end tests do
// not reach: a build without dashboard files, an invalid development server
// address, the development proxy's joining rules, content types, and the
// embedding step itself.
#include "api/dashboard.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/dev_proxy.hpp"
#include "api/file_server.hpp"
#include "net/client/client_support.hpp"
#include "support/files.hpp"

namespace kestle::api {
namespace {

using namespace kestle::testing::client;

// What one request returned: the status, the Content-Type header (empty when the header is absent)
// and the body.
struct Served {
  int status;
  std::string content_type;
  std::string body;
};

// Sends one GET for `path` to the handler, using its own IO threads and a recording writer. The
// request has an empty body and the dashboard host.
Served serve(net::http::Handler& handler, const std::string& path) {
  IoThreads io;
  StringBody empty("");
  net::http::Request req;
  req.method = "GET";
  req.host = "kestle.unit.test";
  // The chained assignment gives the target, the raw path and the path the same string.
  req.target = req.raw_path = req.path = path;
  req.body = &empty;
  RecordingWriter w(io.io());
  io.Run(handler.Serve(req, w));
  return {w.status(), std::string(w.headers().Get("Content-Type").value_or("")), w.body()};
}

// An empty EmbeddedTree stands for a build without dashboard files. The root, an asset and
// index.html all get the same 503 plain-text reply.
TEST(DashboardHandler, WithoutDashboardFilesEveryPathNamesTheBuildCommand) {
  const EmbeddedTree absent;
  StdoutCapture console;
  IoThreads io;
  auto handler = NewDashboardHandler("", absent, io.executor());
  // The embedded-mode log line is expected even though the tree is absent, because an empty
  // development URL still selects embedded serving.
  EXPECT_TRUE(console.WaitFor("INFO  Dashboard serving embedded UI"));
  for (const std::string path : {"/", "/assets/index.js", "/index.html"}) {
    const auto r = serve(*handler, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.content_type, "text/plain") << path;
    EXPECT_EQ(r.body, "Dashboard UI not built. Run: make ui") << path;
  }
}

// The unclosed IPv6 bracket makes the development URL unparsable. The error is logged at
// construction, and every path then answers 500 with a body ending in a newline.
TEST(DashboardHandler, AnAddressThatIsNoUrlAnswers500) {
  StdoutCapture console;
  IoThreads io;
  auto handler = NewDashboardHandler("http://[::1", EmbeddedUi(), io.executor());
  EXPECT_TRUE(console.WaitFor("ERROR Invalid VITE_DEV_URL: parse \"http://[::1\": "));
  for (const std::string path : {"/", "/assets/index-3f9a1c7e.js"}) {
    const auto r = serve(*handler, path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Invalid VITE_DEV_URL\n");
  }
}

// JoinPath leaves exactly one slash between base and path, also when the path has no leading slash
// or the base ends in one, and percent escapes pass through undecoded. JoinQuery adds an ampersand
// only when both sides are non-empty.
TEST(DevProxy, JoinsPathsWithOneSlashAndQueriesWithAmpersand) {
  struct Case {
    std::string base, path, want;
  };
  for (const auto& c : std::vector<Case>{{"", "/src/main.tsx", "/src/main.tsx"},
                                         {"/", "/src/main.tsx", "/src/main.tsx"},
                                         {"/ui", "/src/main.tsx", "/ui/src/main.tsx"},
                                         {"/ui/", "/", "/ui/"},
                                         {"/ui", "x", "/ui/x"},
                                         {"/a%2Fb/", "/c%20d", "/a%2Fb/c%20d"}}) {
    EXPECT_EQ(DevProxy::JoinPath(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
  struct QueryCase {
    std::string base, query, want;
  };
  for (const auto& c :
       std::vector<QueryCase>{{"", "", ""}, {"a=1", "", "a=1"}, {"", "b=2", "b=2"}, {"a=1", "b=2&c", "a=1&b=2&c"}}) {
    EXPECT_EQ(DevProxy::JoinQuery(c.base, c.query), c.want) << c.base << " & " << c.query;
  }
}

// Known extensions decide first, case-insensitively (INDEX.CSS). Names without an extension fall
// back to the data: plain text, HTML after leading whitespace, PNG data, and unrecognised binary
// bytes as octet-stream.
TEST(FileServer, ContentTypesByExtensionThenByContent) {
  struct Case {
    std::string name, data, want;
  };
  for (const auto& c : std::vector<Case>{
           {"index.html", "", "text/html; charset=utf-8"},
           {"assets/index-3f9a1c7e.js", "", "text/javascript; charset=utf-8"},
           {"assets/INDEX.CSS", "", "text/css; charset=utf-8"},
           {"logo.svg", "", "image/svg+xml"},
           {"fonts/inter.woff2", "", "font/woff2"},
           {"LICENSE", "MIT License\n", "text/plain; charset=utf-8"},
           {"page", "\n  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
           {"icon", "\x89PNG\r\n\x1a\nrest", "image/png"},
           {"blob", std::string("\x01\x02\x03", 3), "application/octet-stream"},
       }) {
    EXPECT_EQ(ContentTypeFor(c.name, c.data), c.want) << c.name;
  }
}

// The embedded tree must match a recursive walk of the fixture folder: the same relative paths of
// regular files, and identical bytes for each file.
TEST(Embedding, TheBuildEmbedsEveryFileOfTheFolderExactly) {
  const std::filesystem::path root = std::string(KESTLE_SOURCE_DIR) + "/tests/api/fixture_ui";
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) on_disk.push_back(entry.path().lexically_relative(root).string());
  }
  // Directory iteration order is unspecified, so the walk is sorted. The embedded list is compared
  // unsorted, so it must already be in this order.
  std::sort(on_disk.begin(), on_disk.end());
  const EmbeddedTree& tree = EmbeddedUi();
  ASSERT_TRUE(tree.present);
  std::vector<std::string> embedded;
  for (const auto& f : tree.files) embedded.emplace_back(f.path);
  EXPECT_EQ(embedded, on_disk);
  for (const auto& name : on_disk) {
    const auto* file = tree.File(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->data, kestle::testing::ReadFile((root / name).string())) << name;
  }
  // IsFolder matches whole path components only, so a prefix of a folder name is not a folder, and
  // neither is a file.
  EXPECT_TRUE(tree.IsFolder("assets"));
  EXPECT_FALSE(tree.IsFolder("asset"));
  EXPECT_FALSE(tree.IsFolder("index.html"));
}

}  // namespace
}  // namespace kestle::api
