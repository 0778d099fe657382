// The environment-check watcher's schedule with its sleep injected and the store's answers
// scripted: the web-view phase, the failure count and its reset, the time-out notice, a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/ipc/ipc.h"
#include "src/tool/check_environment/check_environment.h"
#include "src/impl/install_interface.h"
#include "tests/support/machine_fixture.h"

namespace {

// The window's notify side as the watcher sees it: only OnInstallState is kept, as its state code,
// and the other notices are dropped. states is appended under mu, and each case reads it only
// after EnvCheckWatcher has returned.
class RecordingWindow : public IInstallNotify {
 public:
  ~RecordingWindow() override { DetachFromMessaging(); }
  void OnInstallState(const InstallStateInfo& info) override {
    std::lock_guard lk(mu);
    states.push_back(info.state);
  }
  void OnAppInstallState(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallStateInfo&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
  std::mutex mu;
  std::vector<int32_t> states;
};

class EnvWatcherTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ipc::InitIpcOnce(ipc::Installer); }
  // The injected sleep records each duration instead of waiting, so a whole schedule runs at once;
  // the two lists script the store's answers by call number.
  EnvCheckWatcherOptions Options(std::vector<bool> webview, std::vector<bool> working) {
    EnvCheckWatcherOptions o;
    o.sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms.count()); };
    // Scripted answers; past the script, the store does not answer.
    o.webview_ready = [this, webview] {
      // The counter rises on every call, so with webview {true} the first call answers true and
      // each later one false; an empty list answers false throughout.
      const size_t i = webview_calls++;
      return i < webview.size() && webview[i];
    };
    o.check_working = [this, working] {
      const size_t i = working_calls++;
      return i < working.size() && working[i];
    };
    return o;
  }
  std::vector<int64_t> sleeps;
  size_t webview_calls = 0;
  size_t working_calls = 0;
};

// Empty scripts make every check fail: the expected counts are 15 web-view checks, 16 working
// checks and 30 recorded sleeps, the first of 2000 ms, then one timed-out state.
TEST_F(EnvWatcherTest, AStoreThatNeverAnswersGivesFifteenWebviewPassesThenTheTimeOutAtTheSixteenthFailure) {
  RecordingWindow window;
  std::stop_source stop;
  EnvCheckWatcher(Options({}, {}), &window, stop.get_token());
  EXPECT_EQ(webview_calls, 15u);
  EXPECT_EQ(working_calls, 16u);
  EXPECT_EQ(sleeps.size(), 15u + 15u);  // no sleep after the notice
  EXPECT_EQ(sleeps.front(), 2000);
  EXPECT_EQ(window.states, std::vector<int32_t>{kStateEnvWatchTimedOut});
}

// Fifteen failures, one success, then unscripted failures: the count starts again after the
// success, so a second run of 16 checks comes before the time-out, 32 in all.
TEST_F(EnvWatcherTest, ARunningStoreSkipsTheWebviewPhaseAndOneSuccessResetsTheCount) {
  RecordingWindow window;
  std::vector<bool> working(15, false);
  working.push_back(true);
  auto o = Options({}, working);
  o.store_was_running = true;
  std::stop_source stop;
  EnvCheckWatcher(o, &window, stop.get_token());
  EXPECT_EQ(webview_calls, 0u);
  EXPECT_EQ(working_calls, 16u + 16u);
  EXPECT_EQ(window.states, std::vector<int32_t>{kStateEnvWatchTimedOut});
}

// This sleep replaces the recording one: the stop is requested in the sleep after the third
// working check, and no fourth check follows.
TEST_F(EnvWatcherTest, AStopEndsTheWatcherAtTheNextPassWithoutANotice) {
  RecordingWindow window;
  std::stop_source stop;
  auto o = Options({true}, std::vector<bool>(100, true));
  o.sleep = [&](std::chrono::milliseconds) {
    if (working_calls == 3) stop.request_stop();
  };
  EnvCheckWatcher(o, &window, stop.get_token());
  EXPECT_EQ(webview_calls, 1u);
  EXPECT_EQ(working_calls, 3u);
  EXPECT_TRUE(window.states.empty());
}

TEST_F(EnvWatcherTest, WithoutAStoreEachCheckFails) {
  EXPECT_FALSE(IsWebviewReady());
  EXPECT_FALSE(IsEnvironmentCheckWorking());
  EXPECT_EQ(ParseStoreState({{"state", true}}).webview_loaded, std::nullopt);
  EXPECT_THROW(ParseStoreState({{"state", 1}}), nlohmann::json::exception);
}

}  // namespace
