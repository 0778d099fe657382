// The report SDK's small parts: the UTF-8 check every parameter value passes, the path
// helpers, the counter files, the log id, the upload pool's size, and the parameters one
// event is given (PrepareParams).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/thread.h"
#include "platform/system/profile.h"
#include "report_sdk/src/report/device_id/device_id.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "report_sdk/src/report/transport_mgr/report_worker_pool.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/ini_cache.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvexutils.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace Tolvex;

TEST(Utf8Check, AcceptsWhatTheSdkAcceptsAndNothingElse) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "plain text", true},
      {"empty", "", true},
      {"two-byte", "\xC3\xA9", true},
      {"overlong C0 80 passes", "\xC0\x80", true},
      {"three-byte", "\xE5\xAE\x89", true},
      {"E0 needs A0..BF", "\xE0\x80\x80", false},
      {"E0 A0 80", "\xE0\xA0\x80", true},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"ED 9F BF", "\xED\x9F\xBF", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"F0 needs 90..BF", "\xF0\x80\x80\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"cut off at the end", "ab\xE5\xAE", false},
      {"bad continuation", "\xC3\x28", false},
      {"FF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::IsValidUtf8(c.bytes), c.valid) << c.name;
}

class SdkMachineTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    Tolvex::testing::ResetLogger("C:\\tolvex_report.log");
    Tolvex::testing::ResetCounterFiles();
  }
  void TearDown() override {
    Tolvex::testing::ResetLogger("");
    Tolvex::testing::ResetCounterFiles();
  }
};

TEST_F(SdkMachineTest, ValuesBecomeUtf8OrTheInvalidMarker) {
  EXPECT_EQ(utils::ToUtf8Checked(""), "");
  EXPECT_EQ(utils::ToUtf8Checked("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(utils::ToUtf8Checked("\xC0\x80"), "\xC0\x80");  // passed on unchanged
  // GBK (code page 936, the machine's default) arrives as UTF-8: 游戏.
  EXPECT_EQ(utils::ToUtf8Checked("\xD3\xCE\xCF\xB7"), "\xE6\xB8\xB8\xE6\x88\x8F");
  // The conversion stops at the first zero byte.
  EXPECT_EQ(utils::ToUtf8Checked(std::string("\xD3\xCE\0\xFF", 4)), "\xE6\xB8\xB8");
  // Invalid in both encodings.
  EXPECT_EQ(utils::ToUtf8Checked("\xFF\xFF"), "Invalid UTF-8 String");
  EXPECT_EQ(utils::ToUtf8Checked(std::string("\0\xFF", 2)), "Invalid UTF-8 String");

  ParamMap out{{"keep", "1"}, {"k", "old"}};
  utils::MergeParams(out, {{"k", "\xD3\xCE"}, {"n", "x"}}, true);
  EXPECT_EQ(out, (ParamMap{{"keep", "1"}, {"k", "\xE6\xB8\xB8"}, {"n", "x"}}));
  utils::MergeParams(out, {{"k", "\xD3\xCE"}}, false);
  EXPECT_EQ(out["k"], "\xD3\xCE");
}

TEST_F(SdkMachineTest, PathHelpers) {
  EXPECT_EQ(utils::NormalizeSlashes("C:/a//b\\\\\\c/"), "C:\\a\\b\\c\\");
  EXPECT_EQ(utils::AddTrailingBackslash("C:/a"), "C:\\a\\");
  EXPECT_EQ(utils::AddTrailingBackslash("C:\\a\\"), "C:\\a\\");
  EXPECT_FALSE(utils::CreateDirRecursive(""));
  EXPECT_FALSE(utils::CreateDirRecursive("\\x\\y"));  // the first "\" before index 2
  EXPECT_TRUE(utils::CreateDirRecursive("C:/ProgramData/One/Two"));
  EXPECT_TRUE(platform::IsDirectory("C:\\ProgramData\\One\\Two"));
  EXPECT_TRUE(utils::CreateDirRecursive("C:\\ProgramData\\One\\Two"));  // existing: fine
  ASSERT_EQ(platform::WriteFileBytes("C:\\ProgramData\\file", "x"), 0u);
  EXPECT_FALSE(utils::CreateDirRecursive("C:\\ProgramData\\file\\sub"));
  EXPECT_TRUE(utils::CreateParentDir("C:\\ProgramData\\Three\\f.ini"));
  EXPECT_TRUE(platform::IsDirectory("C:\\ProgramData\\Three"));
  EXPECT_EQ(utils::GetAppDataDir(), "C:\\Users\\user\\AppData\\Roaming");
  EXPECT_FALSE(utils::GetOwnExeName().empty());
  EXPECT_EQ(utils::GetOwnExeName().find('\\'), std::string::npos);
}

TEST_F(SdkMachineTest, LogIdsAreFreshGuidsAndEmptyWhenTheSystemCannotMakeOne) {
  std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::string a = utils::NewLogId(), b = utils::NewLogId();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  platform::SetFact("/fail/guid", true);
  EXPECT_EQ(utils::NewLogId(), "");
}

TEST_F(SdkMachineTest, CounterFilesCountPerExecutableAndKeepTheSeqTime) {
  const std::string kTolvexIni = "C:\\Users\\user\\AppData\\Roaming\\Veltrix\\TolvexConfig\\KEY0123456789ABC.ini";
  const std::string kDtIni = "C:\\Users\\user\\AppData\\Roaming\\Veltrix\\DtConfig\\KEY0123456789ABC.ini";
  InitCounterPaths("KEY0123456789ABC");
  EXPECT_EQ(TolvexIniPath(), kTolvexIni);
  EXPECT_EQ(DtIniPath(), kDtIni);
  EXPECT_TRUE(platform::IsDirectory("C:\\Users\\user\\AppData\\Roaming\\Veltrix\\DtConfig"));
  InitCounterPaths("OTHERKEY");  // built once per process
  EXPECT_NE(TolvexIniPath().find("KEY0123456789ABC"), std::string::npos);

  const std::string exe = utils::GetOwnExeName();
  EXPECT_EQ(NextLogId(), "1");  // no counter file yet
  EXPECT_EQ(platform::GetProfileString(exe, "logid", "", TolvexIniPath()), "1");
  EXPECT_EQ(ReadSeqTime(), "0");
  EXPECT_FALSE(platform::PathExists(DtIniPath()));  // read only; written back at the next flush
  EXPECT_EQ(NextLogId(), "2");
  EXPECT_EQ(platform::GetProfileString("seq_time", "timestamp", "", DtIniPath()), "0");

  // Another run of the same executable continues the count; a stored seq time is kept.
  Tolvex::testing::ResetCounterFiles();
  ASSERT_EQ(platform::WriteProfileString("seq_time", "timestamp", "1700000000", kDtIni), 0u);
  InitCounterPaths("KEY0123456789ABC");
  EXPECT_EQ(NextLogId(), "3");
  EXPECT_EQ(ReadSeqTime(), "1700000000");
  // A value that is no number counts as 0.
  Tolvex::testing::ResetCounterFiles();
  ASSERT_EQ(platform::WriteProfileString(exe, "logid", "abc", kTolvexIni), 0u);
  InitCounterPaths("KEY0123456789ABC");
  EXPECT_EQ(NextLogId(), "1");
}

TEST_F(SdkMachineTest, LogNumbersNeverRepeatAcrossThreads) {
  InitCounterPaths("KEY0123456789ABC");
  std::vector<std::string> got[4];
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 50; ++i) g.push_back(NextLogId());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(platform::GetProfileString(utils::GetOwnExeName(), "logid", "", TolvexIniPath()), "200");
}

TEST(ReportWorkerPool, SizeFollowsTheProcessorsHeldToTwoToFour) {
  const std::pair<unsigned, uint32_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {64, 4}};
  for (auto [cpus, n] : cases) EXPECT_EQ(ReportWorkerPool::SizeFor(cpus), n) << cpus;
}

TEST(ReportWorkerPool, RunsTasksInOrderAndDropsWhatIsQueuedAtStop) {
  ReportWorkerPool pool(1);
  pool.Start();
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, release = false;
  std::vector<int> ran;
  pool.Push([&] {
    std::unique_lock lk(mu);
    running = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    ran.push_back(0);
  });
  for (int i = 1; i <= 3; ++i)
    pool.Push([&, i] {
      std::lock_guard lk(mu);
      ran.push_back(i);
    });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running; });
  }
  std::thread stopper([&] { pool.Stop(); });
  // Stop waits for the task that runs; the queued ones are never run.
  while (pool.started()) std::this_thread::yield();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(ran, std::vector<int>{0});
}

// A worker the system cannot give fails the start as a whole: the workers already started
// are stopped again and no task runs; a later start, with threads to be had, runs the queue.
TEST(ReportWorkerPool, AWorkerThatCannotBeStartedFailsTheStartAndLeavesNoneRunning) {
  ReportWorkerPool pool(3);
  {
    platform::ScopedThreadStartFailure refuse("report.upload", 1, 2);  // the third
    EXPECT_EQ(pool.Start(), EAGAIN);
    EXPECT_EQ(refuse.refused(), 1);
  }
  EXPECT_FALSE(pool.started());
  std::atomic<int> ran{0};
  pool.Push([&] { ++ran; });
  EXPECT_EQ(pool.queued(), 1u);  // no worker is left to take it
  EXPECT_EQ(pool.Start(), 0);
  EXPECT_TRUE(pool.started());
  EXPECT_TRUE(testing_support::WaitFor([&] { return ran.load() == 1; }, std::chrono::seconds(10)));
  pool.Stop();
}

// A transport whose upload or transport thread cannot be started fails Init, says which, and
// leaves nothing running; its Uninit does not wait for a drain that nothing could make (a wait
// here would hold the test for ten minutes). A later Init, with threads to be had, starts it.
TEST_F(SdkMachineTest, ATransportThreadThatCannotBeStartedFailsInitUntilOneCan) {
  TolvexConfig config;
  config.app_key = "KEY0123456789ABC";
  config.transport = 1;
  config.storage_enabled = 0;
  config.uninit_wait_ms = 600000;
  for (const char* thread : {"report.upload", "report.transport"}) {
    SCOPED_TRACE(thread);
    TransportOptions options;
    options.config = config;
    options.workers = 2;
    {
      TransportMgr mgr(options);
      {
        platform::ScopedThreadStartFailure refuse(thread);
        EXPECT_FALSE(mgr.Init());
      }
      EXPECT_EQ(mgr.start_failure(), std::string(thread == std::string("report.upload") ? "upload" : "transport") +
                                         " thread not started: Resource temporarily unavailable");
      EXPECT_FALSE(mgr.running());
      mgr.Uninit();
      EXPECT_TRUE(mgr.uninitialised());
    }
    TransportMgr mgr(options);
    {
      platform::ScopedThreadStartFailure refuse(thread);
      EXPECT_FALSE(mgr.Init());
    }
    EXPECT_TRUE(mgr.Init());
    EXPECT_TRUE(mgr.running());
    EXPECT_EQ(mgr.start_failure(), "");
  }
}

// PrepareParams is protected: the interface's own users never call it.
struct Client : TolvexClient {
  using TolvexClient::PrepareParams;
};

TEST_F(SdkMachineTest, EveryEventGetsTheSdkKeysAndTheGettersWin) {
  InitCounterPaths("KEY0123456789ABC");
  TolvexClient::set_common_params({{"A3", "mine"}, {"biz_id", "Morvane"}, {"gbk", "\xD3\xCE"}});
  EXPECT_EQ(TolvexClient::common_params().at("A3"), "mine");  // kept in the common parameters
  EXPECT_EQ(TolvexClient::common_params().at("gbk"), "\xE6\xB8\xB8");
  TolvexClient::set_common_params({{"biz_id", "Other"}, {"more", "1"}});  // merges
  EXPECT_EQ(TolvexClient::common_params().at("biz_id"), "Other");
  EXPECT_EQ(TolvexClient::common_params().at("gbk"), "\xE6\xB8\xB8");

  int calls = 0;
  TolvexClient::set_common_param_getters({
      {"platform", [] { return std::string("getter"); }},
      {"counted", [&calls] { return std::to_string(++calls); }},
      {"throws", []() -> std::string { throw std::runtime_error("probe failed"); }},
      {"throws_other", []() -> std::string { throw 42; }},
      {"empty_function", std::function<std::string()>()},
      {"ansi", [] { return std::string("\xD3\xCE\xCF\xB7"); }},
  });
  ParamMap caller{{"seq", "caller"}, {"A3", "caller"}, {"event_code", "caller"}, {"mine", "\xFF"}, {"x", "1"}};
  auto p = Client::PrepareParams("dt_clck", caller, 1765432109876);
  auto q = Client::PrepareParams("dt_clck", {}, 1765432109877);

  EXPECT_EQ(p["x"], "1");
  EXPECT_EQ(p["mine"], "Invalid UTF-8 String");
  EXPECT_EQ(p["biz_id"], "Other");
  EXPECT_EQ(p["event_time"], "1765432109876");
  EXPECT_EQ(p["A34"], "1765432109876");
  EXPECT_EQ(p["event_code"], "dt_clck");
  EXPECT_EQ(std::stoll(q["seq"]), std::stoll(p["seq"]) + 1);
  EXPECT_EQ(p["log_version"], "1.1.2.3");
  EXPECT_EQ(p["log_id"].size(), 36u);
  EXPECT_NE(p["log_id"], q["log_id"]);
  EXPECT_EQ(p["report_count"], "0");
  EXPECT_EQ(p["platform"], "getter");  // a getter overrides even the fixed keys
  EXPECT_EQ(p["A3"], InitDeviceId());  // the device id, whatever the caller or common params said
  EXPECT_EQ(p["A50"], p["A3"]);
  EXPECT_EQ(p["A99"], "Y");
  EXPECT_EQ(std::stoll(q["A100"]), std::stoll(p["A100"]) + 1);
  EXPECT_EQ(p["A67"], utils::GetOwnExeName());
  EXPECT_EQ(p["A88"], "0");
  EXPECT_EQ(p["counted"], "1");
  EXPECT_EQ(q["counted"], "2");  // called afresh for every event
  EXPECT_EQ(p["ansi"], "\xE6\xB8\xB8\xE6\x88\x8F");
  // A getter that throws, or an empty one, loses its own key only.
  EXPECT_EQ(p.count("throws"), 0u);
  EXPECT_EQ(p.count("throws_other"), 0u);
  EXPECT_EQ(p.count("empty_function"), 0u);
  TolvexClient::set_common_param_getters({});
}

}  // namespace
