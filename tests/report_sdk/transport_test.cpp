// The transport against the report collector: every accepted event arrives once; failed
// attempts follow the retry schedule and the queue's back-off through a 10-minute outage
// (injected time); shut-down keeps its bound whatever the service does; a busy database,
// missing storage and refusals lose nothing; an idle transport uses no CPU.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/resource.h>

#include <cmath>
#include <map>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "report_sdk/src/report/utils/log/log.h"
#include "report_sdk/src/report/utils/tolvexutils/clock.h"
#include "tests/report_sdk/collector_fixture.h"

namespace {

using namespace Tolvex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTransportKey = "TRANSPORTKEY0001";

struct Row {
  int64_t id;
  int64_t count;
  int64_t failed;
  int running;
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  return report_test::WaitFor(pred, limit);
}

class TransportTest : public report_test::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    Tolvex::testing::ResetLogger("C:\\tolvex_report.log");
    ASSERT_EQ(platform::CreateDirectories(folder_), 0u);
    config_.app_key = kTransportKey;
    config_.transport = 1;
    config_.storage_enabled = 1;
    config_.db_path = folder_;
    config_.uninit_wait_ms = 1000;
  }
  void TearDown() override {
    mgr_.reset();
    Tolvex::testing::ResetLogger("");
    CollectorTest::TearDown();
  }

  TransportOptions Options(Tolvex::Clock* clock = nullptr) {
    TransportOptions o;
    o.config = config_;
    o.clock = clock;
    o.workers = 3;
    return o;
  }
  TransportMgr& Start(TransportOptions o) {
    mgr_ = std::make_unique<TransportMgr>(std::move(o));
    mgr_->Init();
    return *mgr_;
  }
  RequestPtr Event(const std::string& id) {
    auto r = MakeTolvexRequest("dt_imp", {{"log_id", id}, {"event_time", "1765432109876"}, {"report_count", "0"}}, kTransportKey);
    r->event_time = 1765432109876;
    return r;
  }
  std::string File() const { return platform::HostPath(RequestStorage::DbFilePath(config_.db_path, kTransportKey)); }
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    if (!platform::PathExists(RequestStorage::DbFilePath(config_.db_path, kTransportKey))) return rows;
    SQLite::Database db(File(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT id, report_count, last_upload_failed_time, running FROM tolvex_events ORDER BY id");
    while (q.executeStep())
      rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64(),
                      q.getColumn(3).getInt()});
    return rows;
  }
  // log_id -> the collector's lines for it, in arrival order.
  std::map<std::string, std::vector<nlohmann::json>> Arrivals() {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (auto& l : collector_->Lines())
      if (l.contains("params")) out[l["params"].value("log_id", "")].push_back(l);
    return out;
  }
  // Nothing pending, in flight or unapplied, after at least one pass that began after `since`.
  bool Idle(uint64_t since) {
    auto s = mgr_->stats();
    return s.passes > since && s.pending == 0 && s.in_flight == 0 &&
           s.dispatched == s.succeeded + s.failed_attempts;
  }
  // Advances the injected clock once the transport waits on it, then waits for quiet.
  void Step(ManualClock& clock, std::chrono::milliseconds by) {
    ASSERT_TRUE(WaitFor([&] { return clock.waiters() == 1; }));
    const uint64_t since = mgr_->stats().passes;
    clock.Advance(by);
    ASSERT_TRUE(WaitFor([&] { return Idle(since) && clock.waiters() == 1; }));
  }

  const std::string folder_ = "C:\\ProgramData\\Morvane\\db";
  TolvexConfig config_;
  std::unique_ptr<TransportMgr> mgr_;
};

TEST_F(TransportTest, EveryAcceptedEventArrivesOnce) {
  ASSERT_TRUE(collector_->Start());
  auto& mgr = Start(Options());
  EXPECT_TRUE(mgr.has_storage());
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t)
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) mgr.Enqueue(Event("T" + std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& t : reporters) t.join();
  ASSERT_EQ(collector_->WaitEvents(160).size(), 160u);
  auto arrivals = Arrivals();
  EXPECT_EQ(arrivals.size(), 160u);
  for (auto& [id, lines] : arrivals) {
    EXPECT_EQ(lines.size(), 1u) << id;
    EXPECT_EQ(lines[0]["params"]["report_count"], "0") << id;
  }
  ASSERT_TRUE(WaitFor([&] { return Rows().empty(); }));
  EXPECT_EQ(mgr.stats().stored, 160u);
  EXPECT_EQ(mgr.stats().succeeded, 160u);
  mgr.Uninit();
}

// What the queue must hold after each step: the table's own rule, applied to a model.
struct Model {
  std::map<int64_t, Row> rows;
  // One load at `now`: the eligible rows in id order (equal priorities), at most 10.
  std::vector<int64_t> Load(int64_t now) const {
    std::vector<int64_t> picked;
    for (const auto& [id, r] : rows) {
      bool eligible = r.count < 10 || static_cast<double>(now - r.failed) > std::pow(r.count - 3 + 1, 2.0);
      if (r.running == 0 && eligible && picked.size() < 10) picked.push_back(id);
    }
    return picked;
  }
};

TEST_F(TransportTest, TenMinutesWithoutTheServiceLoseNothingAndFollowTheBackoff) {
  ASSERT_TRUE(collector_->Start());
  collector_->Stop();  // its port now refuses connections
  ManualClock clock;
  auto& mgr = Start(Options(&clock));
  for (int i = 0; i < 15; ++i) mgr.Enqueue(Event("E" + std::to_string(i)));
  // Attempts 1 to 3 follow each other without the clock moving, then every row rests.
  Step(clock, 300ms);
  Model model;
  const int64_t start = clock.UnixSeconds();
  for (const auto& r : Rows()) {
    EXPECT_EQ(r.count, 3) << r.id;
    EXPECT_EQ(r.running, 0) << r.id;
    EXPECT_EQ(r.failed, start) << r.id;
    model.rows[r.id] = r;
  }
  ASSERT_EQ(model.rows.size(), 15u);
  EXPECT_EQ(mgr.stats().failed_attempts, 45u);

  // Ten minutes in steps of one second: a load every 5 s takes what the table's rule says.
  int loads = 0;
  for (int t = 1; t <= 600; ++t) {
    ASSERT_NO_FATAL_FAILURE(Step(clock, 1000ms));
    if (t % 5 == 0) {
      for (int64_t id : model.Load(clock.UnixSeconds())) {
        model.rows[id].count += 1;
        model.rows[id].failed = clock.UnixSeconds();
      }
      ++loads;
    }
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 15u) << "t=" << t;
    for (const auto& r : rows) {
      const Row& m = model.rows[r.id];
      ASSERT_EQ(r.count, m.count) << "row " << r.id << " at t=" << t;
      ASSERT_EQ(r.failed, m.failed) << "row " << r.id << " at t=" << t;
      ASSERT_EQ(r.running, 0) << "row " << r.id << " at t=" << t;
    }
  }
  EXPECT_EQ(loads, 120);
  EXPECT_GT(model.rows.begin()->second.count, 10);  // the back-off was reached

  // The service is back: every event arrives, once, carrying the attempts made before it.
  ASSERT_TRUE(collector_->Start());
  for (int t = 1; t <= 4000 && !Rows().empty(); ++t) {
    auto before = model.Load(clock.UnixSeconds() + 5);
    ASSERT_NO_FATAL_FAILURE(Step(clock, 5000ms));
    for (int64_t id : before) model.rows.erase(id);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), model.rows.size()) << "t=" << t;
  }
  EXPECT_TRUE(Rows().empty());
  auto arrivals = Arrivals();
  ASSERT_EQ(arrivals.size(), 15u);
  for (auto& [id, lines] : arrivals) {
    EXPECT_EQ(lines.size(), 1u) << id;
    EXPECT_GE(std::stoi(lines[0]["params"]["report_count"].get<std::string>()), 10) << id;
  }
  mgr.Uninit();
}

TEST_F(TransportTest, RefusalsAreRetriedAndEachBodyCountsTheAttemptsBeforeIt) {
  ASSERT_TRUE(collector_->Start("normal refuse_first=3"));
  ManualClock clock;
  auto& mgr = Start(Options(&clock));
  mgr.Enqueue(Event("R"));
  Step(clock, 300ms);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].count, 3);
  Step(clock, 5000ms);  // the next load: the fourth attempt is taken
  EXPECT_TRUE(Rows().empty());
  auto lines = Arrivals()["R"];
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["attempt"], i + 1);
    EXPECT_EQ(lines[i]["params"]["report_count"], std::to_string(i));
    EXPECT_EQ(lines[i]["behaviour"], i < 3 ? "refuse" : "normal");
  }
  mgr.Uninit();
}

TEST_F(TransportTest, EveryAnswerButARefusalDeletesTheRow) {
  ASSERT_TRUE(collector_->Start("normal", {"--result", "7"}));
  const std::pair<const char*, bool> cases[] = {
      {"normal", true}, {"silent", true}, {"garbage", true}, {"bomb", true}, {"refuse", false}};
  ManualClock clock;
  auto& mgr = Start(Options(&clock));
  for (const auto& [behaviour, deleted] : cases) {
    SCOPED_TRACE(behaviour);
    collector_->SetBehaviour(behaviour);
    mgr.Enqueue(Event(behaviour));
    Step(clock, 300ms);
    auto rows = Rows();
    if (deleted) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(Arrivals()[behaviour].size(), 1u);
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].count, 3);
      EXPECT_EQ(Arrivals()[behaviour].size(), 3u);
    }
  }
  mgr.Uninit();
}

TEST_F(TransportTest, ShutdownKeepsItsBoundWhateverTheServiceDoes) {
  ASSERT_TRUE(collector_->Start("normal", {"--trickle-ms", "1000", "--trickle-bytes", "1"}));
  const char* behaviours[] = {"silent", "trickle", "hang", "endless", "normal delay_ms=30000"};
  int round = 0;
  for (const char* behaviour : behaviours) {
    SCOPED_TRACE(behaviour);
    ++round;
    config_.db_path = folder_ + "\\" + std::to_string(round);
    config_.uninit_wait_ms = 400;
    ASSERT_EQ(platform::CreateDirectories(config_.db_path), 0u);
    collector_->SetBehaviour(behaviour);
    auto options = Options();
    // Long limits while running: only the shut-down itself may end these uploads.
    options.running_limits = {std::chrono::microseconds(3000000), 60000ms, 120000ms, 64 << 20};
    auto& mgr = Start(options);
    const size_t seen = collector_->Lines().size();
    const std::string prefix = "S" + std::to_string(round) + "-";
    for (int i = 0; i < 4; ++i) mgr.Enqueue(Event(prefix + std::to_string(i)));
    ASSERT_TRUE(WaitFor([&] { return collector_->Lines().size() > seen; }));  // the service has them
    auto t0 = Clock::now();
    mgr.Uninit();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    // The bound: the drain wait plus a margin for one pass's database work, far below the
    // minute an upload could otherwise take.
    EXPECT_LT(took.count(), 400 + 3000) << took.count() << " ms";
    mgr_.reset();
    // What was not confirmed is back in the table, and the next run sends it.
    for (const auto& r : Rows()) EXPECT_EQ(r.running, 0) << r.id;
    collector_->SetBehaviour("normal");
    auto next = Options();
    next.timings.load_interval = 50ms;
    auto& again = Start(next);
    ASSERT_TRUE(WaitFor([&] { return Rows().empty(); })) << Rows().size() << " rows left";
    auto arrivals = Arrivals();
    for (int i = 0; i < 4; ++i) EXPECT_GE(arrivals[prefix + std::to_string(i)].size(), 1u) << i;
    again.Uninit();
    mgr_.reset();
  }
}

TEST_F(TransportTest, ABusyDatabaseDelaysEventsButLosesNone) {
  ASSERT_TRUE(collector_->Start());
  auto options = Options();
  options.busy_wait_ms = 100;
  options.timings.pass_interval = 20ms;
  auto& mgr = Start(options);
  {
    // Another process holds the queue's write lock for much longer than the busy wait.
    SQLite::Database other(File(), SQLite::OPEN_READWRITE);
    other.setBusyTimeout(5000);
    other.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 20; ++i) mgr.Enqueue(Event("B" + std::to_string(i)));
    const uint64_t since = mgr.stats().passes;
    ASSERT_TRUE(WaitFor([&] { return mgr.stats().passes > since + 3; }));
    // Nothing is sent before its row is written.
    EXPECT_EQ(mgr.stats().dispatched, 0u);
    EXPECT_TRUE(collector_->Lines().empty());
    other.exec("COMMIT");
  }
  ASSERT_EQ(collector_->WaitEvents(20).size(), 20u);
  for (auto& [id, lines] : Arrivals()) EXPECT_EQ(lines.size(), 1u) << id;
  ASSERT_TRUE(WaitFor([&] { return Rows().empty(); }));
  mgr.Uninit();
}

TEST_F(TransportTest, WithoutStorageFailedEventsStayInMemoryUntilTheyGoOut) {
  ASSERT_TRUE(collector_->Start("refuse"));
  const std::pair<const char*, int> cases[] = {{"storage off", 0}, {"storage that cannot open", 1}};
  for (const auto& [name, storage] : cases) {
    SCOPED_TRACE(name);
    config_.storage_enabled = storage;
    config_.db_path = "C:\\no\\such\\folder";
    collector_->SetBehaviour("refuse");
    ManualClock clock;
    auto& mgr = Start(Options(&clock));
    EXPECT_FALSE(mgr.has_storage());
    const std::string id = std::string("M") + std::to_string(storage);
    mgr.Enqueue(Event(id));
    Step(clock, 300ms);
    EXPECT_EQ(mgr.stats().failed_attempts, 3u);
    EXPECT_EQ(mgr.stats().held, 1u);  // kept, not dropped
    Step(clock, 5000ms);
    EXPECT_EQ(mgr.stats().failed_attempts, 4u);  // tried again at the load cadence
    collector_->SetBehaviour("normal");
    Step(clock, 5000ms);
    EXPECT_EQ(mgr.stats().held, 0u);
    EXPECT_EQ(mgr.stats().succeeded, 1u);
    EXPECT_EQ(Arrivals()[id].size(), 5u);
    mgr.Uninit();
    mgr_.reset();
  }
}

TEST_F(TransportTest, AnIdleTransportUsesNoProcessorTime) {
  ASSERT_TRUE(collector_->Start());
  auto& mgr = Start(Options());
  mgr.Enqueue(Event("warm-up"));
  ASSERT_EQ(collector_->WaitEvents(1).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return Rows().empty(); }));
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  const auto before = cpu();
  std::this_thread::sleep_for(10s);
  const auto used_us = cpu() - before;
  // A pass every 300 ms and a load every 5 s cost a few milliseconds; a spinning thread
  // would cost the whole ten seconds.
  EXPECT_LT(used_us, 200000) << used_us << " us of CPU in 10 s";
  RecordProperty("idle_cpu_us_per_10s", std::to_string(used_us));
  mgr.Uninit();
}

}  // namespace
