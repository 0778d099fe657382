// The report SDK through its interface, in this process: events reported from several
// threads reach the collector once, with the SDK's own keys, the common parameters and the
// getters' values; an event too large for one frame is dropped and told to the sink; after
// shut-down an event is stored for the next run, not sent.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/thread.h"
#include "report_sdk/src/report/device_id/device_id.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvexutils.h"
#include "tests/report_sdk/collector_fixture.h"

namespace {

constexpr const char* kClientKey = "CLIENTKEY0000001";

class TolvexClientTest : public report_test::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    Tolvex::testing::ResetLogger("C:\\tolvex_report.log");
  }
  void TearDown() override {
    Tolvex::testing::ResetLogger("");
    CollectorTest::TearDown();
  }
};

// The process-wide SDK starts and stops once per process: one test uses it.
TEST_F(TolvexClientTest, ReportedEventsReachTheCollectorWithTheSdkParameters) {
  ASSERT_TRUE(collector_->Start());
  ASSERT_EQ(platform::CreateDirectories("C:\\ProgramData\\Morvane\\db"), 0u);
  EXPECT_EQ(TolvexClient::TolvexDeviceId(), InitDeviceId());
  EXPECT_EQ(&TolvexClient::TolvexDeviceId(), &TolvexClient::TolvexDeviceId());

  TolvexConfig config;
  config.app_key = kClientKey;
  config.transport = 1;
  config.db_path = "C:\\ProgramData\\Morvane\\db";
  config.storage_enabled = 1;
  config.uninit_wait_ms = 1000;
  TolvexClient::InitSDK(config);
  EXPECT_EQ(TolvexClient::config().app_key, kClientKey);
  EXPECT_TRUE(TransportMgr::Instance().has_storage());
  TolvexClient::set_common_params({{"biz_id", "Morvane"}, {"session_id", "S-1"}});
  TolvexClient::set_common_param_getters({{"platform", [] { return std::string("getter"); }},
                                          {"main_version", [] { return std::string("1.2.0.0"); }}});
  EXPECT_EQ(TolvexClient::common_params().at("A3"), TolvexClient::TolvexDeviceId());
  EXPECT_EQ(TolvexClient::common_param_getters().size(), 2u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i)
        TolvexClient::Report("dt_clck", {{"t", std::to_string(t)}, {"i", std::to_string(i)}, {"seq", "mine"}},
                             Tolvex::RequestPriority::kNormal);
    });
  for (auto& t : threads) t.join();
  auto events = collector_->WaitEvents(60);
  ASSERT_EQ(events.size(), 60u);

  std::set<std::string> seqs, log_ids, log_numbers, pairs;
  for (const auto& e : events) {
    const auto& p = e["params"];
    EXPECT_EQ(e["event_code"], "dt_clck");
    EXPECT_EQ(e["package"]["app_key"], kClientKey);
    EXPECT_EQ(e["attempt"], 1);
    EXPECT_EQ(p["biz_id"], "Morvane");
    EXPECT_EQ(p["platform"], "getter");
    EXPECT_EQ(p["main_version"], "1.2.0.0");
    EXPECT_EQ(p["A3"], TolvexClient::TolvexDeviceId());
    EXPECT_EQ(p["A50"], p["A3"]);
    EXPECT_EQ(p["A34"], p["event_time"]);
    EXPECT_EQ(p["event_time"], std::to_string(e["event_time"].get<int64_t>()));
    EXPECT_EQ(p["A67"], Tolvex::utils::GetOwnExeName());
    EXPECT_EQ(p["log_version"], "1.1.2.3");
    EXPECT_EQ(p["report_count"], "0");
    seqs.insert(p["seq"].get<std::string>());
    log_ids.insert(p["log_id"].get<std::string>());
    log_numbers.insert(p["A100"].get<std::string>());
    pairs.insert(p["t"].get<std::string>() + "/" + p["i"].get<std::string>());
  }
  // Every event once, numbered without gaps or repeats across the threads.
  EXPECT_EQ(pairs.size(), 60u);
  EXPECT_EQ(log_ids.size(), 60u);
  EXPECT_EQ(log_numbers.size(), 60u);
  std::set<std::string> expected;
  for (int i = 0; i < 60; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(seqs, expected);

  // An event too large for one frame is dropped, and the sink hears its name and size.
  std::vector<std::pair<std::string, uint64_t>> dropped;
  Tolvex::SetDroppedEventSink([&](const std::string& code, uint64_t bytes) { dropped.emplace_back(code, bytes); });
  std::string noise;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 120000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise += static_cast<char>('A' + x % 26);
  }
  TolvexClient::Report("dt_huge", {{"blob", noise}}, Tolvex::RequestPriority::kNormal);
  Tolvex::SetDroppedEventSink(nullptr);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].first, "dt_huge");
  EXPECT_GT(dropped[0].second, 65531u);

  TolvexClient::UninitSDK();
  const auto stats = TransportMgr::Instance().stats();
  EXPECT_EQ(stats.stored, 60u);
  EXPECT_EQ(stats.succeeded, 60u);
  // After shut-down an event is stored for the next run, and not sent.
  TolvexClient::Report("late", {}, Tolvex::RequestPriority::kNormal);
  EXPECT_EQ(TransportMgr::Instance().stats().stored, 61u);
  EXPECT_EQ(TransportMgr::Instance().stats().dispatched, stats.dispatched);
  TolvexClient::UninitSDK();  // a second stop returns at once
}

// An SDK whose upload threads the system cannot give fails InitSDK and sends nothing; an event
// reported meanwhile waits in memory, and the next InitSDK, with threads to be had, sends it.
TEST_F(TolvexClientTest, InitSdkFailsWhileItsThreadsCannotBeStartedAndSendsOnceTheyCan) {
  ASSERT_TRUE(collector_->Start());
  TransportMgr::ResetForTesting();
  TolvexConfig config;
  config.app_key = kClientKey;
  config.transport = 1;
  config.storage_enabled = 0;
  config.uninit_wait_ms = 1000;
  {
    platform::ScopedThreadStartFailure refuse("report.upload");
    EXPECT_FALSE(TolvexClient::InitSDK(config));
  }
  EXPECT_FALSE(TransportMgr::Instance().running());
  EXPECT_EQ(TransportMgr::Instance().start_failure(), "upload thread not started: Resource temporarily unavailable");
  TolvexClient::Report("dt_imp", {{"card_id", "held"}}, Tolvex::RequestPriority::kNormal);

  EXPECT_TRUE(TolvexClient::InitSDK(config));
  auto events = collector_->WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["params"]["card_id"], "held");
  TolvexClient::UninitSDK();
  TransportMgr::ResetForTesting();
}

}  // namespace
