#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/file/file_provider.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::provider::file {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWait = 10s;

// A routes document with one route per host, each to port 3000.
std::string routesFor(const std::vector<std::string>& hosts) {
  std::string yaml = "routes:\n";
  for (const auto& host : hosts) yaml += "  - host: " + host + "\n    target: 3000\n";
  return yaml;
}

std::vector<std::string> hostsOf(const model::Message& message) {
  std::vector<std::string> hosts;
  for (const auto& route : message.Routes) hosts.push_back(route.Hostname);
  return hosts;
}

// Replaces the file's content in place (same file, one write after truncation).
void overwrite(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Saves the way many editors and `sed -i` do: a new file renamed over the old one.
void replaceByRename(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  testing::WriteFile(temporary, content);
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

// Sends standard output into a pipe while it lives, so that a test can wait
// for a line written by another thread.
class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_);
  }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  // Waits until the output holds `needle`, at most kWait.
  ::testing::AssertionResult WaitFor(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (text_.find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{read_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return ::testing::AssertionFailure() << "no " << needle << " in " << text_;
      }
      char chunk[4096];
      const ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) return ::testing::AssertionFailure() << "output closed";
      text_.append(chunk, static_cast<std::size_t>(n));
    }
    return ::testing::AssertionSuccess();
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Runs the provider's task on an io_context thread against a real file.
class FileProviderRunTest : public ::testing::Test {
 protected:
  ~FileProviderRunTest() override {
    stop_.Fire();
    if (started_) static_cast<void>(ended_.wait_for(kWait));
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  void start() {
    started_ = true;
    ended_ = ended_promise_.get_future();
    asio::co_spawn(io_, provider_.Run(stop_, queue_), [this](std::exception_ptr) { ended_promise_.set_value(); });
  }

  // Starts on a file that routes `hosts` and takes the first message.
  void startWith(const std::vector<std::string>& hosts) {
    testing::WriteFile(path_, routesFor(hosts));
    start();
    auto first = receive();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(hostsOf(*first), hosts);
  }

  // The next message, waiting at most kWait.
  std::optional<model::Message> receive() {
    auto slot = std::make_shared<std::promise<model::Message>>();
    auto result = slot->get_future();
    queue_.async_receive([slot](boost::system::error_code ec, model::Message message) {
      if (!ec) slot->set_value(std::move(message));
    });
    if (result.wait_for(kWait) != std::future_status::ready) {
      queue_.cancel();
      return std::nullopt;
    }
    return result.get();
  }

  // Receives until a message routes exactly `hosts`; returns the messages
  // before it. Those may only be failed loads of a half-written file, or
  // repeats of the routes that the previous call waited for (one save makes
  // several write notifications, and a late load already reads the final
  // content).
  std::vector<model::Message> receiveRoutes(const std::vector<std::string>& hosts) {
    std::vector<model::Message> before;
    for (;;) {
      auto message = receive();
      if (!message) {
        ADD_FAILURE() << "no message routing " << ::testing::PrintToString(hosts);
        return before;
      }
      if (!message->Err && hostsOf(*message) == hosts) {
        previous_ = hosts;
        return before;
      }
      EXPECT_TRUE(message->Err.has_value() || (!previous_.empty() && hostsOf(*message) == previous_))
          << "unexpected routes " << ::testing::PrintToString(hostsOf(*message));
      before.push_back(std::move(*message));
    }
  }

  // Receives until a failed load whose error contains `needle`; before it
  // only other failures and repeats of the previous routes may come.
  std::optional<model::Message> receiveFailure(const std::string& needle) {
    for (;;) {
      auto message = receive();
      if (!message) {
        ADD_FAILURE() << "no failed load with " << needle;
        return std::nullopt;
      }
      if (message->Err && message->Err->message().find(needle) != std::string::npos) return message;
      EXPECT_TRUE(message->Err.has_value() || (!previous_.empty() && hostsOf(*message) == previous_))
          << "unexpected routes " << ::testing::PrintToString(hostsOf(*message));
    }
  }

  testing::TempDir dir_;
  std::string path_ = dir_ / "routes.yaml";
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  StopSignal stop_;
  model::MessageQueue queue_{io_, model::kMessageQueueCapacity};
  FileProvider provider_{path_, "192.0.2.10"};
  std::vector<std::string> previous_;
  bool started_ = false;
  std::promise<void> ended_promise_;
  std::future<void> ended_;
};

TEST_F(FileProviderRunTest, StartLogsCountsAndSendsTheFirstMessage) {
  testing::WriteFile(path_, routesFor({"a.test", "b.test"}) +
                                "tcp: [{host: db.test, target: 'db:5432', listen: 15432}]\n"
                                "passthrough: [{domain: pass.test}]\n"
                                "expect: [{host: a.test}, {host: c.test}]\n");
  ::testing::internal::CaptureStdout();
  start();
  auto first = receive();
  const std::string log = testing::StripAnsi(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ProviderName, "file");
  EXPECT_FALSE(first->Err.has_value());
  EXPECT_EQ(hostsOf(*first), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_THAT(log, HasSubstr("INFO  Loaded 2 static route(s), 1 TCP route(s), 1 passthrough domain(s), 2 expected "
                             "host(s)\n"));
}

TEST_F(FileProviderRunTest, MissingFileFailsFirstAndIsLoadedOnceItAppears) {
  ::testing::internal::CaptureStdout();
  start();
  auto first = receive();
  const std::string log = testing::StripAnsi(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Err.has_value());
  EXPECT_THAT(first->Err->message(), HasSubstr("no such file or directory"));
  EXPECT_THAT(log, HasSubstr("ERROR Failed to load routes file: " + path_ + ": open " + path_));
  EXPECT_THAT(log, HasSubstr("INFO  Loaded 0 static route(s), 0 TCP route(s), 0 passthrough domain(s), 0 expected "
                             "host(s)\n"));

  replaceByRename(path_, routesFor({"late.test"}));
  receiveRoutes({"late.test"});
  overwrite(path_, routesFor({"later.test"}));
  receiveRoutes({"later.test"});
}

TEST_F(FileProviderRunTest, InPlaceEditsTruncationAndBrokenYaml) {
  ASSERT_NO_FATAL_FAILURE(startWith({"a.test"}));

  ::testing::internal::CaptureStdout();
  overwrite(path_, routesFor({"b.test"}));
  receiveRoutes({"b.test"});
  EXPECT_THAT(testing::StripAnsi(::testing::internal::GetCapturedStdout()),
              HasSubstr("INFO  Routes file changed, reloading...\n"));

  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  auto emptied = receiveFailure("routes document is empty");
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->Err->message(), "routes document is empty; use routes: [] to explicitly clear routes");

  overwrite(path_, "routes: [\n");
  ASSERT_TRUE(receiveFailure("yaml-cpp: error").has_value());

  overwrite(path_, routesFor({"fixed.test"}));
  receiveRoutes({"fixed.test"});
}

TEST_F(FileProviderRunTest, ReplacedFileKeepsBeingWatched) {
  ASSERT_NO_FATAL_FAILURE(startWith({"a.test"}));

  // Without moving the watch to the new file, every edit after the first
  // save by renaming would go unnoticed.
  replaceByRename(path_, routesFor({"b.test"}));
  receiveRoutes({"b.test"});
  overwrite(path_, routesFor({"c.test"}));
  receiveRoutes({"c.test"});
  replaceByRename(path_, routesFor({"d.test"}));
  receiveRoutes({"d.test"});
  overwrite(path_, routesFor({"e.test"}));
  receiveRoutes({"e.test"});
}

TEST_F(FileProviderRunTest, FileMovedAwayIsNoLongerTheRoutesFile) {
  ASSERT_NO_FATAL_FAILURE(startWith({"a.test"}));

  // An editor that keeps the old file as a backup: rename it away, then
  // write a new file at the path.
  const std::string backup = path_ + "~";
  ASSERT_EQ(std::rename(path_.c_str(), backup.c_str()), 0);
  testing::WriteFile(path_, routesFor({"new.test"}));
  receiveRoutes({"new.test"});

  // Edits of the backup are not edits of the routes file: the next message
  // comes from the next edit at the path.
  overwrite(backup, routesFor({"backup.test"}));
  overwrite(path_, routesFor({"newer.test"}));
  receiveRoutes({"newer.test"});
}

TEST_F(FileProviderRunTest, PermissionChangeAloneSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(startWith({"a.test"}));

  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  // Notifications arrive in order: a message for the permission change would
  // come before this one, and would route a.test.
  overwrite(path_, routesFor({"b.test"}));
  receiveRoutes({"b.test"});
}

TEST_F(FileProviderRunTest, DeletedFileSendsNothingAndIsLoadedWhenWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(startWith({"a.test"}));

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  testing::WriteFile(path_, routesFor({"again.test"}));
  // The deletion itself produced no message: a load after it would have
  // failed to open the file.
  for (const auto& message : receiveRoutes({"again.test"})) {
    ASSERT_TRUE(message.Err.has_value());
    EXPECT_THAT(message.Err->message(), ::testing::Not(HasSubstr("no such file")));
  }
  overwrite(path_, routesFor({"edited.test"}));
  receiveRoutes({"edited.test"});
}

TEST_F(FileProviderRunTest, StopEndsRunWhileWatching) {
  ASSERT_NO_FATAL_FAILURE(startWith({"a.test"}));
  stop_.Fire();
  EXPECT_EQ(ended_.wait_for(kWait), std::future_status::ready);
}

TEST_F(FileProviderRunTest, StopEndsRunWhileTheQueueIsFull) {
  testing::WriteFile(path_, routesFor({"a.test"}));
  for (std::size_t i = 0; i < model::kMessageQueueCapacity; ++i) {
    ASSERT_TRUE(queue_.try_send(boost::system::error_code{}, model::Message{}));
  }
  {
    // The counts line is written just before the first send, which then
    // waits for room in the full queue.
    StdoutPipe out;
    start();
    ASSERT_TRUE(out.WaitFor("Loaded 1 static route(s)"));
  }
  stop_.Fire();
  EXPECT_EQ(ended_.wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace kestle::provider::file
