// The reporter's hand-over rule, its shut-down and its pool replacement, seen from a report
// SDK of the test's own that records every event with the thread that handed it over. Gates
// hold the SDK inside chosen events so that the queue's state at each step is known.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/thread.h"
#include "src/morvane_report/reporter/reporter.h"

namespace {

using morvane_report::ParamGetters;
using morvane_report::Reporter;
using morvane_report::ReportParams;
using morvane_report::ReportSdk;

constexpr auto kLimit = std::chrono::seconds(20);

// A report SDK that records what it is given. An event whose name is gated waits inside the
// SDK until the test opens its gate.
class RecordingSdk {
 public:
  struct Handed {
    std::string event;
    ReportParams params;
    std::thread::id thread;
  };

  ReportSdk Sdk() {
    ReportSdk sdk;
    sdk.init_sdk = [this](const TolvexConfig& c) {
      Call("init_sdk:" + c.app_key);
      return true;
    };
    sdk.set_common_params = [this](const ReportParams& p) { Call("set_common_params:" + std::to_string(p.size())); };
    sdk.set_common_param_getters = [this](const ParamGetters& g) {
      Call("set_common_param_getters:" + std::to_string(g.size()));
    };
    sdk.report = [this](const std::string& event, const ReportParams& params) { Report(event, params); };
    return sdk;
  }

  void Gate(const std::string& event) {
    std::lock_guard lk(mu_);
    gates_.insert(event);
  }
  void Open(const std::string& event) {
    {
      std::lock_guard lk(mu_);
      gates_.erase(event);
    }
    cv_.notify_all();
  }
  // Waits until the SDK is inside `event` (held at its gate).
  bool WaitInside(const std::string& event) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return inside_.count(event) > 0; });
  }
  bool WaitHanded(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return handed_.size() >= n; });
  }
  std::vector<Handed> handed() {
    std::lock_guard lk(mu_);
    return handed_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& h : handed()) out.push_back(h.event);
    return out;
  }

 private:
  void Call(const std::string& what) {
    std::lock_guard lk(mu_);
    calls_.push_back(what);
  }
  void Report(const std::string& event, const ReportParams& params) {
    std::unique_lock lk(mu_);
    inside_.insert(event);
    cv_.notify_all();
    cv_.wait(lk, [&] { return gates_.count(event) == 0; });
    inside_.erase(event);
    handed_.push_back({event, params, std::this_thread::get_id()});
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> gates_;
  std::set<std::string> inside_;
  std::vector<Handed> handed_;
  std::vector<std::string> calls_;
};

TolvexConfig Config() {
  TolvexConfig c;
  c.app_key = "TESTKEY000000001";
  return c;
}

TEST(Reporter, InitHandsTheConfigurationAndBothParameterSetsToTheSdkInOrder) {
  RecordingSdk sdk;
  Reporter reporter(sdk.Sdk());
  ParamGetters getters{{"a", [] { return std::string("1"); }}, {"b", [] { return std::string("2"); }}};
  reporter.Init(Config(), {{"biz_id", "Morvane"}}, getters);
  EXPECT_EQ(sdk.calls(), (std::vector<std::string>{"init_sdk:TESTKEY000000001", "set_common_params:1",
                                                   "set_common_param_getters:2"}));
  EXPECT_EQ(reporter.static_params().at("biz_id"), "Morvane");
  EXPECT_EQ(reporter.getters().size(), 2u);
  // Giving the reporter's own maps back keeps them.
  reporter.Init(Config(), reporter.static_params(), reporter.getters());
  EXPECT_EQ(reporter.static_params().size(), 1u);
  EXPECT_EQ(reporter.getters().size(), 2u);
}

// Init tells whether the SDK started; the reporter takes its parameters and queues events
// either way (an SDK that did not start holds them).
TEST(Reporter, InitTellsWhetherTheSdkStarted) {
  for (const bool started : {true, false}) {
    RecordingSdk sdk;
    ReportSdk failing = sdk.Sdk();
    failing.init_sdk = [started](const TolvexConfig&) { return started; };
    Reporter reporter(failing);
    EXPECT_EQ(reporter.Init(Config(), {{"biz_id", "Morvane"}}, {}), started);
    EXPECT_EQ(sdk.calls(), (std::vector<std::string>{"set_common_params:1", "set_common_param_getters:0"}));
    reporter.Report("dt_imp", {});
    EXPECT_TRUE(sdk.WaitHanded(1));
  }
}

// A worker thread the system cannot give leaves the reporter without a pool: every event goes
// straight to the SDK on the calling thread. A later Init, with a thread to be had, queues
// again.
TEST(Reporter, AWorkerThatCannotBeStartedLeavesEventsGoingStraightToTheSdk) {
  RecordingSdk sdk;
  Reporter reporter(sdk.Sdk());
  {
    platform::ScopedThreadStartFailure refuse("reporter.worker");
    EXPECT_TRUE(reporter.Init(Config(), {}, {}));
    EXPECT_EQ(refuse.refused(), 1);
  }
  reporter.Report("dt_imp", {});
  auto handed = sdk.handed();
  ASSERT_EQ(handed.size(), 1u);  // handed over before Report returned
  EXPECT_EQ(handed[0].thread, std::this_thread::get_id());

  reporter.Init(Config(), {}, {});
  sdk.Gate("dt_clck");
  reporter.Report("dt_clck", {});
  ASSERT_TRUE(sdk.WaitInside("dt_clck"));  // on the worker: Report has returned
  EXPECT_EQ(reporter.pending(), 1u);
  sdk.Open("dt_clck");
  reporter.Shutdown();
  handed = sdk.handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_NE(handed[1].thread, std::this_thread::get_id());
}

TEST(Reporter, WithoutAPoolEventsGoStraightToTheSdkOnTheCallingThread) {
  RecordingSdk sdk;
  Reporter reporter(sdk.Sdk());
  reporter.Report("dt_imp", {{"card_id", "installing_card"}});
  auto handed = sdk.handed();
  ASSERT_EQ(handed.size(), 1u);  // handed over before Report returned
  EXPECT_EQ(handed[0].thread, std::this_thread::get_id());
  EXPECT_EQ(handed[0].params.at("card_id"), "installing_card");
  EXPECT_FALSE(reporter.direct());
}

TEST(Reporter, EventsQueueUntilTheFirstIsHandedOverThenGoStraightToTheSdk) {
  RecordingSdk sdk;
  sdk.Gate("e0");
  Reporter reporter(sdk.Sdk());
  reporter.Init(Config(), {}, {});
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back("e" + std::to_string(i));
    reporter.Report(expected.back(), {{"i", std::to_string(i)}});
    if (i == 0) ASSERT_TRUE(sdk.WaitInside("e0"));  // the worker holds the first one
  }
  EXPECT_TRUE(sdk.handed().empty());
  EXPECT_FALSE(reporter.direct());
  sdk.Open("e0");
  ASSERT_TRUE(sdk.WaitHanded(10));
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (reporter.pending() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  auto handed = sdk.handed();
  EXPECT_EQ(sdk.events(), expected);
  for (const auto& h : handed) {
    EXPECT_NE(h.thread, std::this_thread::get_id()) << h.event;  // the worker
  }
  EXPECT_TRUE(reporter.direct());

  // Nothing of this thread waits any more: the next event is handed over before Report returns.
  reporter.Report("after", {});
  handed = sdk.handed();
  ASSERT_EQ(handed.size(), 11u);
  EXPECT_EQ(handed.back().event, "after");
  EXPECT_EQ(handed.back().thread, std::this_thread::get_id());
  reporter.Shutdown();
}

// Thread A has events queued behind the switch: its next event queues behind them, while
// thread C, with nothing queued, goes straight to the SDK even though the queue still drains.
TEST(Reporter, AThreadWithEventsStillQueuedKeepsItsOrderAcrossTheSwitch) {
  RecordingSdk sdk;
  sdk.Gate("b0");
  sdk.Gate("a1");
  Reporter reporter(sdk.Sdk());
  reporter.Init(Config(), {}, {});

  std::thread([&] { reporter.Report("b0", {}); }).join();
  ASSERT_TRUE(sdk.WaitInside("b0"));

  std::mutex step_mu;
  std::condition_variable step_cv;
  int step = 0;
  auto wait_step = [&](int n) {
    std::unique_lock lk(step_mu);
    step_cv.wait(lk, [&] { return step >= n; });
  };
  auto set_step = [&](int n) {
    {
      std::lock_guard lk(step_mu);
      step = n;
    }
    step_cv.notify_all();
  };
  std::thread::id a_id;
  std::thread a([&] {
    a_id = std::this_thread::get_id();
    reporter.Report("a1", {});
    reporter.Report("a2", {});
    set_step(1);
    wait_step(2);
    reporter.Report("a3", {});  // a1 is still inside the SDK, a2 queued
    set_step(3);
  });
  wait_step(1);
  sdk.Open("b0");
  ASSERT_TRUE(sdk.WaitInside("a1"));  // the switch happened; the worker is on a1
  EXPECT_TRUE(reporter.direct());
  set_step(2);
  wait_step(3);

  std::thread::id c_id;
  std::thread c([&] {
    c_id = std::this_thread::get_id();
    reporter.Report("c1", {});
  });
  c.join();
  ASSERT_TRUE(sdk.WaitHanded(2));
  EXPECT_EQ(sdk.events(), (std::vector<std::string>{"b0", "c1"}));  // c1 did not wait for the queue

  sdk.Open("a1");
  ASSERT_TRUE(sdk.WaitHanded(5));
  a.join();
  auto handed = sdk.handed();
  EXPECT_EQ(sdk.events(), (std::vector<std::string>{"b0", "c1", "a1", "a2", "a3"}));
  EXPECT_EQ(handed[1].thread, c_id);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_NE(handed[i].thread, a_id) << handed[i].event;  // all by the worker
  }
  reporter.Shutdown();
}

TEST(Reporter, ShutdownReturnsOnlyAfterEveryQueuedEventWasHandedOver) {
  RecordingSdk sdk;
  sdk.Gate("e0");
  Reporter reporter(sdk.Sdk());
  reporter.Init(Config(), {}, {});
  reporter.Report("e0", {});
  ASSERT_TRUE(sdk.WaitInside("e0"));
  for (int i = 1; i < 6; ++i) reporter.Report("e" + std::to_string(i), {});

  std::atomic<bool> returned{false};
  std::vector<std::string> at_return;
  std::thread stopper([&] {
    reporter.Shutdown();
    at_return = sdk.events();
    returned = true;
  });
  EXPECT_FALSE(returned.load());  // e0 is still held inside the SDK
  sdk.Open("e0");
  stopper.join();
  EXPECT_EQ(at_return, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5"}));

  reporter.Report("late", {});  // no pool any more: straight to the SDK
  auto handed = sdk.handed();
  ASSERT_EQ(handed.size(), 7u);
  EXPECT_EQ(handed.back().thread, std::this_thread::get_id());
  reporter.Shutdown();  // nothing left: returns at once
}

// Reporting threads race with Shutdown: every event is handed over exactly once, and each
// thread's events in the order of its calls.
TEST(Reporter, EventsReportedWhileShutdownRunsAreNeitherLostNorReordered) {
  RecordingSdk sdk;
  Reporter reporter(sdk.Sdk());
  reporter.Init(Config(), {}, {});
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kEach; ++i)
        reporter.Report("t" + std::to_string(t), {{"i", std::to_string(i)}});
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  reporter.Shutdown();
  for (auto& th : threads) th.join();

  std::map<std::string, int> next;
  for (const auto& h : sdk.handed()) {
    const int i = std::stoi(h.params.at("i"));
    EXPECT_EQ(i, next[h.event]) << h.event;
    next[h.event] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next["t" + std::to_string(t)], kEach) << t;
}

// Threads that never stop reporting cannot hold shut-down: once the queue drains nothing
// joins it any more, and each thread's events still reach the SDK in the order of its calls.
TEST(Reporter, ShutdownEndsWhileThreadsKeepReportingWithoutPause) {
  RecordingSdk sdk;
  sdk.Gate("first");
  Reporter reporter(sdk.Sdk());
  reporter.Init(Config(), {}, {});
  reporter.Report("first", {});
  ASSERT_TRUE(sdk.WaitInside("first"));
  constexpr int kThreads = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++running;
      for (int i = 0; !stop.load(); ++i) reporter.Report("t" + std::to_string(t), {{"i", std::to_string(i)}});
    });
  }
  while (running.load() < kThreads) std::this_thread::yield();
  sdk.Open("first");
  reporter.Shutdown();  // returns although the threads go on
  stop = true;
  for (auto& th : threads) th.join();
  std::map<std::string, int> next;
  for (const auto& h : sdk.handed()) {
    if (h.event == "first") continue;
    const int i = std::stoi(h.params.at("i"));
    ASSERT_EQ(i, next[h.event]) << h.event;
    next[h.event] = i + 1;
  }
}

TEST(Reporter, InitAgainDrainsTheOldPoolFirstAndKeepsTheDirectFlag) {
  RecordingSdk sdk;
  sdk.Gate("e0");
  Reporter reporter(sdk.Sdk());
  reporter.Init(Config(), {}, {});
  reporter.Report("e0", {});
  ASSERT_TRUE(sdk.WaitInside("e0"));
  reporter.Report("e1", {});
  reporter.Report("e2", {});

  std::vector<std::string> at_return;
  std::thread again([&] {
    reporter.Init(Config(), {}, {});
    at_return = sdk.events();
  });
  sdk.Open("e0");
  again.join();
  EXPECT_EQ(at_return, (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_TRUE(reporter.direct());

  reporter.Report("e3", {});  // the new pool exists, but reporting is direct already
  auto handed = sdk.handed();
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_EQ(handed.back().thread, std::this_thread::get_id());
  reporter.Shutdown();
}

TEST(Reporter, DestroyingAReporterHandsOverWhatIsStillQueued) {
  RecordingSdk sdk;
  sdk.Gate("e0");
  {
    Reporter reporter(sdk.Sdk());
    reporter.Init(Config(), {}, {});
    reporter.Report("e0", {});
    ASSERT_TRUE(sdk.WaitInside("e0"));
    reporter.Report("e1", {});
    sdk.Open("e0");
  }
  EXPECT_EQ(sdk.events(), (std::vector<std::string>{"e0", "e1"}));
}

}  // namespace
