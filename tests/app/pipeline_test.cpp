/*
 * Tests the route-update pipeline. A table checks ValidateMessage's accept and reject rules, then
 * a fixture checks FirstConfiguration's start-up path and the two long-running loops. The fixture
 * runs an io_context on its own thread, builds a Pipeline over its queue, slot, aggregator and TCP
 * holder, and records each applier call as a string. The last test drives an Aggregator directly
 * and reads the merged configurations it leaves in a LatestSlot.
 */
#include "app/pipeline.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/message_check.hpp"
#include "support/process.hpp"

namespace kestle::app {
namespace {

using namespace std::chrono_literals;

// Builds a file-provider message with one route per host, each at "/" toward the same target with
// source "static"; an empty list gives a message with no routes.
model::Message fileMessage(std::vector<std::string> hosts) {
  model::Message m{.ProviderName = "file"};
  for (auto& h : hosts)
    m.Routes.push_back({.Hostname = h, .Path = "/", .Target = "http://127.0.0.1:1", .Source = "static"});
  return m;
}

TEST(ValidateMessage, Table) {
  // Provider errors come back as "provider <name> update: " plus the error text in either mode, so
  // with_error fails the same way with or without static-only.
  const model::Message with_error{.ProviderName = "file", .Err = Error("read routes.yaml: no such file")};
  const model::Message plain = fileMessage({"a.test"});
  model::Message with_tcp = plain;
  with_tcp.TcpRoutes.push_back({.Hostname = "db.test", .TargetHost = "db", .TargetPort = 5432, .ListenPort = 5432});
  model::Message with_passthrough = plain;
  with_passthrough.Passthrough.push_back({.Domain = "shop.test"});
  model::Message with_expected = plain;
  with_expected.Expected.push_back({.Host = "a.test"});
  const model::Message docker{.ProviderName = "docker"};
  const std::string kForbids =
      "--static-only forbids TCP routes and SNI passthrough; remove tcp and passthrough entries";
  struct Case {
    bool static_only;
    const model::Message* message;
    std::string error;
  };
  // Static-only refuses TCP routes, passthrough entries and any provider other than file, but lets
  // Expected entries through; outside static-only all of these are accepted.
  const Case cases[] = {
      {false, &with_error, "provider file update: read routes.yaml: no such file"},
      {true, &with_error, "provider file update: read routes.yaml: no such file"},
      {false, &with_tcp, ""},
      {false, &docker, ""},
      {true, &plain, ""},
      {true, &with_expected, ""},
      {true, &with_tcp, kForbids},
      {true, &with_passthrough, kForbids},
      {true, &docker, "--static-only accepts only the file provider"},
  };
  for (const auto& c : cases) {
    // A fresh default Config per case, so only StaticOnly differs between cases.
    config::Config cfg;
    cfg.StaticOnly = c.static_only;
    auto r = config::ValidateMessage(cfg, *c.message);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A running io_context with the pipeline's queues, and appliers that record calls.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // run() returns once it has no work; work_ keeps it running between sends so that send's
    // future can complete.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Fires stop_, which the spawned loops were given, then drops the guard so run() can return
    // and join completes.
    stop_.Fire();
    work_.reset();
    thread_.join();
  }

  Pipeline pipeline(const config::Config& cfg) {
    return Pipeline{cfg,
                    queue_,
                    slot_,
                    aggregator_,
                    tcp_,
                    Appliers{[this](const std::vector<model::Route>& routes) {
                               std::lock_guard lock(mu_);
                               calls_.push_back("routes:" + std::to_string(routes.size()));
                             },
                             [this] {
                               std::lock_guard lock(mu_);
                               calls_.push_back("certs");
                             },
                             [this](const model::Configuration& c) {
                               std::lock_guard lock(mu_);
                               calls_.push_back("tcp:" + std::to_string(c.TcpRoutes.size()));
                             }}};
  }

  // Blocks the test thread until the queue takes the message, which needs ioc_ running on thread_.
  void send(model::Message m) { queue_.async_send({}, std::move(m), asio::use_future).get(); }

  // Polls every 2 ms until at least n calls are recorded or 5 s pass, then returns whatever is
  // there, so a failed expectation shows the calls actually made; n of 0 returns at once.
  std::vector<std::string> waitCalls(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (calls_.size() >= n) return calls_;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Order matters: work_ is built from ioc_, slot_ from its executor and aggregator_ from slot_.
  // Members are destroyed in reverse, after TearDown has joined thread_.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::thread thread_;
  StopSignal stop_;
  model::MessageQueue queue_{ioc_, model::kMessageQueueCapacity};
  LatestSlot<model::Configuration> slot_{ioc_.get_executor()};
  aggregator::Aggregator aggregator_{slot_};
  TcpRoutesHolder tcp_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(PipelineTest, FirstConfigurationLoadsCertsBeforeRoutes) {
  config::Config cfg;
  auto p = pipeline(cfg);
  model::Message m = fileMessage({"a.test", "b.test"});
  m.TcpRoutes.push_back({.Hostname = "db.test", .ListenPort = 5432});
  send(m);
  // At start, certificates are applied before routes, the merged result carries both file routes,
  // and the one TCP route lands in tcp_.
  auto merged = FirstConfiguration(p);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->Routes.size(), 2u);
  EXPECT_EQ(waitCalls(2), (std::vector<std::string>{"certs", "routes:2"}));
  EXPECT_EQ(tcp_.Get().size(), 1u);
}

TEST_F(PipelineTest, RejectedFirstMessageEndsTheStart) {
  config::Config cfg;
  auto p = pipeline(cfg);
  // A provider error in the first message makes FirstConfiguration fail with the prefixed message,
  // and no applier runs.
  send({.ProviderName = "file", .Err = Error("routes document is empty")});
  auto merged = FirstConfiguration(p);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().message(), "provider file update: routes document is empty");
  EXPECT_TRUE(waitCalls(0).empty());
}

TEST_F(PipelineTest, LoopsRejectBadUpdatesAndApplyGoodOnes) {
  config::Config cfg;
  auto p = pipeline(cfg);
  asio::co_spawn(ioc_, MessageLoop(p, stop_), asio::detached);
  asio::co_spawn(ioc_, ConfigurationLoop(p, stop_), asio::detached);

  ::testing::internal::CaptureStdout();
  send({.ProviderName = "file", .Err = Error("yaml: bad indentation")});
  // The bad update is logged and dropped, so the three recorded calls all come from this second
  // message.
  send(fileMessage({"a.test", "b.test", "c.test"}));
  const auto calls = waitCalls(3);
  // StripAnsi removes colour codes so the log line can be matched as plain text.
  const std::string out = kestle::testing::StripAnsi(::testing::internal::GetCapturedStdout());
  EXPECT_NE(out.find("ERROR Rejected route update (keeping last accepted routes): provider file update: yaml: bad "
                     "indentation\n"),
            std::string::npos)
      << out;
  // Outside static-only mode: routes, then certificates, then the TCP steps.
  EXPECT_EQ(calls, (std::vector<std::string>{"routes:3", "certs", "tcp:0"}));
}

TEST_F(PipelineTest, StaticOnlyLoopSkipsTcpSteps) {
  config::Config cfg;
  cfg.StaticOnly = true;
  auto p = pipeline(cfg);
  asio::co_spawn(ioc_, MessageLoop(p, stop_), asio::detached);
  asio::co_spawn(ioc_, ConfigurationLoop(p, stop_), asio::detached);
  send({.ProviderName = "docker"});  // refused in static-only mode
  // Only this file message is applied, and in static-only mode its two calls are routes then
  // certs, with no TCP step.
  send(fileMessage({"a.test"}));
  EXPECT_EQ(waitCalls(2), (std::vector<std::string>{"routes:1", "certs"}));
}

TEST(Aggregator, MergesAndReplacesAWaitingConfiguration) {
  asio::io_context ioc;
  // This io_context is never run; the test reads the slot directly with TakeBlocking and TryTake.
  LatestSlot<model::Configuration> slot(ioc.get_executor());
  aggregator::Aggregator agg(slot);
  model::Message file = fileMessage({"f.test"});
  file.Passthrough.push_back({.Domain = "shop.test"});
  file.Expected.push_back({.Host = "f.test"});
  agg.Update(file);
  model::Message docker{.ProviderName = "docker"};
  docker.Routes.push_back({.Hostname = "d.test", .Path = "/", .Target = "http://10.0.0.2:80", .Source = "docker"});
  agg.Update(docker);
  // Two updates while nobody took: only the second merged configuration waits.
  auto merged = slot.TakeBlocking();
  EXPECT_EQ(merged.Routes.size(), 2u);
  EXPECT_EQ(merged.Passthrough.size(), 1u);
  EXPECT_FALSE(slot.TryTake().has_value());
  // Expected entries are kept by the aggregator and read through GetCurrentExpected, not from the
  // merged configuration.
  EXPECT_EQ(agg.GetCurrentExpected().size(), 1u);

  // The Docker source falling empty drops its routes; the file's stay.
  agg.Update({.ProviderName = "docker"});
  merged = slot.TakeBlocking();
  ASSERT_EQ(merged.Routes.size(), 1u);
  EXPECT_EQ(merged.Routes[0].Hostname, "f.test");

  // Removing the passthrough entries leaves none, since no other source has any.
  agg.Update(fileMessage({"f.test"}));
  merged = slot.TakeBlocking();
  EXPECT_TRUE(merged.Passthrough.empty());
  EXPECT_TRUE(agg.GetCurrentPassthrough().empty());
  // Expected entries also follow the latest file message, which has none.
  EXPECT_TRUE(agg.GetCurrentExpected().empty());
}

}  // namespace
}  // namespace kestle::app
