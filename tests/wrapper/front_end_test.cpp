// The front-end base and the silent front end under control of other processes: pause,
// resume and stop arrive from a real messaging peer (playing the store and the store SDK
// host), a stop ends a waiting silent run at once, and a job that does not stop is left
// behind with result code 103 after the exit wait. The message readers are checked against
// the bodies the store sends.
//
// Messaging and the log are started afresh for each case.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "src/global_config/global_config.h"
#include "src/impl/install.h"
#include "src/impl/install_interface.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/wrapper/install_wrapper.h"
#include "platform/core/files.h"
#include "platform/core/thread.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/report_recorder.h"
#include "tests/support/wait.h"
#include "tests/wrapper/waiting_install.h"

namespace {

using nlohmann::json;
using testing_support::WaitFor;
using namespace std::chrono_literals;

// A first install whose component download is played here: the list is a fixed record and
// the download runs until the control word says cancel (then fails with 102, as the
// component download does), or, for a job that does not stop, until the test releases it.
// The controls the download is told about are recorded.
class ControlledInstall : public Install {
 public:
  ControlledInstall(const std::shared_ptr<IInstallNotify>& front_end, bool obeys_cancel,
                    std::promise<void>* destroyed)
      : Install(front_end), obeys_cancel_(obeys_cancel), destroyed_(destroyed) {}
  ~ControlledInstall() override {
    if (destroyed_) destroyed_->set_value();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool downloading() const { return downloading_.load(); }
  void Release() { release_.set_value(); }

 protected:
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo() override { return OneStoreComponentList(); }
  bool Download() override {
    downloading_ = true;
    if (obeys_cancel_) {
      // Paused or running, the transfer goes on until a cancel.
      std::unique_lock lk(control_mu_);
      control_cv_.wait(lk, [this] { return control_ == 2; });
      GConfig::Instance().error_code = kInstCancelled;
      return false;
    }
    release_future_.wait();
    return false;
  }
  void StopDownload() override { Record("stop"); }
  void PauseDownload() override { Record("pause"); }
  void ResumeDownload() override { Record("resume"); }

 private:
  void Record(const std::string& call) {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
  }

  const bool obeys_cancel_;
  std::promise<void>* destroyed_;
  std::atomic<bool> downloading_{false};
  std::promise<void> release_;
  std::shared_future<void> release_future_{release_.get_future().share()};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

class FrontEndTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    FileLogger::Instance().ResetForTesting();
    FileLogger::Instance().Start("morvane_install", std::ios::app);
    GConfig& c = GConfig::Instance();
    c.install_action = 0;
    c.error_code = 0;
    c.install_params.app_id = "";
    c.sdk_product.clear();
    c.install_params.create_desktop_link = 0;
    c.install_params.create_start_menu_link = 0;
  }
  void TearDown() override {
    ipc::IpcResetForTesting();
    FileLogger::Instance().Stop();
  }

  static std::string StopAndReadLog() {
    FileLogger::Instance().Stop();
    std::string log;
    platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
    return log;
  }

  // Runs Exec on a thread of its own, as the entry point's main thread would.
  struct Run {
    std::shared_ptr<InstallSilent> front_end = std::make_shared<InstallSilent>();
    ControlledInstall* job = nullptr;
    std::promise<void> destroyed;
    std::atomic<bool> exec_returned{false};
    std::thread exec;

    Run(bool obeys_cancel, std::chrono::milliseconds exit_wait) {
      auto owned = std::make_unique<ControlledInstall>(front_end, obeys_cancel, &destroyed);
      job = owned.get();
      front_end->set_exit_wait(exit_wait);
      front_end->SetJob(std::move(owned));
      exec = std::thread([this] {
        front_end->Exec();
        exec_returned = true;
      });
    }
    // The front end goes first; the job goes with its worker, which may outlive it.
    void Finish() {
      if (exec.joinable()) exec.join();
      auto gone = destroyed.get_future();
      front_end.reset();
      ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
    }
  };

  // A peer of the store SDK host's type that sends the controls.
  static std::unique_ptr<ipc_test::PeerProcess> StartPeer() {
    auto peer = std::make_unique<ipc_test::PeerProcess>(std::vector<std::string>{"--type", "20001"});
    EXPECT_TRUE(peer->WaitEvent("ready"));
    return peer;
  }
  static void Send(ipc_test::PeerProcess& peer, int32_t to, const std::string& body) {
    peer.Write("send " + std::to_string(to) + " 50002 " + body);
    auto sent = peer.WaitEvent("sent");
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << body;
  }
};

TEST_F(FrontEndTest, PauseResumeAndStopFromAnotherProcessDriveTheJobAndEndTheSilentWaitAtOnce) {
  ipc::InitIpcOnce(ipc::Installer);
  // An exit wait far longer than the test's limit: only a job that really stopped lets the
  // run end in time.
  Run run(true, 10min);
  ASSERT_TRUE(WaitFor([&] { return run.job->downloading(); }));
  auto peer = StartPeer();

  // A request for another app is ignored; the matching one pauses.
  Send(*peer, ipc::Installer, R"({"code":1,"app_id":"other.app"})");
  Send(*peer, ipc::Installer, R"({"code":1})");
  ASSERT_TRUE(WaitFor([&] { return run.job->control() == 1; }));
  Send(*peer, ipc::Installer, R"({"code":0})");
  ASSERT_TRUE(WaitFor([&] { return run.job->calls().size() == 2; }));
  EXPECT_EQ(run.job->control(), 0);
  Send(*peer, ipc::Installer, R"({"code":3})");  // no such control: nothing happens
  EXPECT_FALSE(run.exec_returned.load());

  Send(*peer, ipc::Installer, R"({"code":2})");
  ASSERT_TRUE(WaitFor([&] { return run.exec_returned.load(); }, 20s)) << "the stop did not end the run";
  EXPECT_EQ(run.job->state(), kStateCancelled);
  EXPECT_EQ(GConfig::Instance().error_code.load(), kInstCancelled);
  EXPECT_TRUE(run.front_end->finished());
  EXPECT_EQ(run.job->calls(), (std::vector<std::string>{"pause", "resume", "stop"}));
  run.Finish();
  peer->Write("exit");

  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("[user-ctrl] pause"), std::string::npos);
  EXPECT_NE(log.find("[user-ctrl] resume"), std::string::npos);
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos);
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos);
  EXPECT_LT(log.find("install_task exit, success"), log.find("[user-ctrl] stop"));
}

TEST_F(FrontEndTest, AJobThatDoesNotStopIsLeftBehindWithCode103AfterTheExitWait) {
  ipc::InitIpcOnce(ipc::Installer);
  Run run(false, 50ms);
  ASSERT_TRUE(WaitFor([&] { return run.job->downloading(); }));
  auto peer = StartPeer();
  Send(*peer, ipc::Installer, R"({"code":2})");
  ASSERT_TRUE(WaitFor([&] { return run.exec_returned.load(); }, 20s));
  EXPECT_EQ(GConfig::Instance().error_code.load(), kInstExitTimedOut);
  EXPECT_FALSE(run.job->IsJobFinished());
  EXPECT_EQ(run.job->calls(), (std::vector<std::string>{"stop"}));
  // The abandoned worker still ends on its own, keeping its job until then.
  run.job->Release();
  run.Finish();
  peer->Write("exit");
  EXPECT_NE(StopAndReadLog().find("install_task exit, error_code: 0"), std::string::npos);
}

// A job held inside a step that keeps writing its failure details, each time as one set that
// agrees with itself. It writes them under `failure_mutex`, as the download and install steps
// do: it stands for writers that keep the rule, so what the test below can catch is a reader
// that breaks it.
class DetailWritingInstall : public ControlledInstall {
 public:
  using ControlledInstall::ControlledInstall;
  void Stop() { stop_ = true; }
  int64_t writes() const { return writes_.load(); }

 protected:
  bool Download() override {
    for (int64_t i = 1; !stop_; ++i) {
      GConfig& c = GConfig::Instance();
      {
        std::lock_guard lk(c.failure_mutex);
        c.current_component = "Component" + std::to_string(i);
        c.detail_code_0 = i;
        c.detail_code_1 = -i;
        c.error_message = std::to_string(i);
        c.error_message_1 = std::string(static_cast<size_t>(i % 64), 'x');
      }
      writes_ = i;
    }
    return false;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> writes_{0};
};

// The stop that gives up waiting reports the failure details while the job still writes
// them: its reader takes `failure_mutex`, so it reports one consistent copy (and, under the
// thread sanitizer, shows no data race). Whether the job's own steps hold the lock when they
// write is not seen here: the writer is the test's.
TEST_F(FrontEndTest, AStopThatGivesUpReadsTheFailureDetailsTheJobStillWritesUnderTheirLock) {
  testing_support::ReportRecorder reports;
  auto front_end = std::make_shared<InstallSilent>();
  std::promise<void> destroyed;
  auto owned = std::make_unique<DetailWritingInstall>(front_end, false, &destroyed);
  DetailWritingInstall* job = owned.get();
  front_end->set_exit_wait(20ms);
  front_end->SetJob(std::move(owned));
  std::thread exec([&] { front_end->Exec(); });
  ASSERT_TRUE(WaitFor([&] { return job->writes() > 100; }));
  front_end->Exit();
  const int64_t after_exit = job->writes();
  exec.join();
  EXPECT_EQ(GConfig::Instance().error_code.load(), kInstExitTimedOut);
  ASSERT_TRUE(WaitFor([&] { return !reports.Of("dt_error").empty(); }));
  const auto errors = reports.Of("dt_error");
  ASSERT_EQ(errors.size(), 1u);
  const auto value = [&](const char* key) { return errors[0].count(key) ? errors[0].at(key) : std::string("(none)"); };
  const int64_t i = std::stoll(value("detail_code_0"));
  EXPECT_GT(i, 0);
  EXPECT_EQ(value("current_component"), "Component" + std::to_string(i));
  EXPECT_EQ(value("detail_code_1"), std::to_string(-i));
  EXPECT_EQ(value("error_message"), std::to_string(i));
  EXPECT_EQ(value("error_message_1"), std::string(static_cast<size_t>(i % 64), 'x'));
  // The job was still writing when the stop gave up on it.
  EXPECT_TRUE(WaitFor([&] { return job->writes() > after_exit; }));
  job->Stop();
  front_end.reset();
  ASSERT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(FrontEndTest, TheExitWaitKeepsCodesOtherThanSuccessAndCancel) {
  ipc::InitIpcOnce(ipc::Installer);
  const struct {
    int32_t before, after;
  } cases[] = {{kInstSuccess, kInstExitTimedOut}, {kInstCancelled, kInstExitTimedOut}, {kInstHandedOver, kInstHandedOver}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Run run(false, 20ms);
    ASSERT_TRUE(WaitFor([&] { return run.job->downloading(); }));
    GConfig::Instance().error_code = c.before;
    run.front_end->Exit();
    ASSERT_TRUE(WaitFor([&] { return run.exec_returned.load(); }));
    EXPECT_EQ(GConfig::Instance().error_code.load(), c.after);
    // A second stop returns at once.
    run.front_end->Exit();
    run.job->Release();
    run.Finish();
  }
}

// A job whose download needs memory that cannot be had.
class OutOfMemoryInstall : public ControlledInstall {
 public:
  using ControlledInstall::ControlledInstall;

 protected:
  bool Download() override { throw std::bad_alloc(); }
};

// A silent run whose job cannot have what it needs ends by its result code, never by the
// process: a worker thread the system cannot give (the job never runs), or memory the job
// cannot have (it ends through its failure exit). Either way the code is 107, the failure
// event is reported and the log names what failed.
TEST_F(FrontEndTest, AJobWithoutItsThreadOrItsMemoryEndsTheRunWithCode107) {
  for (const bool thread : {true, false}) {
    SCOPED_TRACE(thread ? "thread" : "memory");
    FileLogger::Instance().ResetForTesting();
    FileLogger::Instance().Start("morvane_install", std::ios::trunc);
    GConfig::Instance().error_code = 0;
    testing_support::ReportRecorder reports;
    auto front_end = std::make_shared<InstallSilent>();
    std::promise<void> destroyed;
    std::unique_ptr<ControlledInstall> owned;
    if (thread) owned = std::make_unique<ControlledInstall>(front_end, true, &destroyed);
    else owned = std::make_unique<OutOfMemoryInstall>(front_end, true, &destroyed);
    ControlledInstall* job = owned.get();
    front_end->SetJob(std::move(owned));
    {
      std::optional<platform::ScopedThreadStartFailure> refuse;
      if (thread) refuse.emplace("install.worker");
      front_end->Exec();
    }
    EXPECT_EQ(GConfig::Instance().error_code.load(), kInstOutOfResources);
    EXPECT_EQ(job->state(), thread ? kStateNone : kStateError);
    EXPECT_TRUE(WaitFor([&] { return !reports.Of("dt_error").empty(); }));
    front_end.reset();
    EXPECT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_NE(StopAndReadLog().find(thread ? "install worker thread not started: Resource temporarily unavailable"
                                           : "install job out of memory"),
              std::string::npos);
  }
}

TEST_F(FrontEndTest, AStopBeforeTheWorkerStartsKeepsTheJobFromStarting) {
  auto front_end = std::make_shared<InstallSilent>();
  std::promise<void> destroyed;
  auto owned = std::make_unique<ControlledInstall>(front_end, true, &destroyed);
  ControlledInstall* job = owned.get();
  front_end->SetJob(std::move(owned));
  front_end->Exit();
  front_end->Exec();
  EXPECT_FALSE(job->downloading());
  EXPECT_EQ(job->state(), kStateNone);
  front_end.reset();
  EXPECT_EQ(destroyed.get_future().wait_for(0s), std::future_status::ready);
}

TEST_F(FrontEndTest, TheStopQueryOfTheDownloaderRoleStopsOnlyForItsChannelAndAnswersAfterTheStop) {
  GConfig& c = GConfig::Instance();
  c.install_action = 1;
  c.install_params.channel_id = 2000;
  ipc::InitIpcOnce(ipc::InstallerDownloader);
  Run run(true, 10min);
  ASSERT_TRUE(WaitFor([&] { return run.job->downloading(); }));
  auto peer = StartPeer();

  for (const char* other : {"null", R"({"channel_id":7})", R"({"channel_id":"2000"})"}) {
    peer->Write(std::string("query 10011 50001 ") + other + " 5000");
    auto answer = peer->WaitEvent("answer");
    ASSERT_TRUE(answer) << other;
    EXPECT_EQ((*answer)["code"], ipc::kQueryAnswered) << other;
    EXPECT_TRUE((*answer)["answer"].is_null()) << other;
    EXPECT_FALSE(run.exec_returned.load()) << other;
  }
  EXPECT_EQ(run.job->control(), 0);

  peer->Write(R"(query 10011 50001 {"channel_id":2000} 5000)");
  auto answer = peer->WaitEvent("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["code"], ipc::kQueryAnswered);
  // The answer went out only after the stop sequence had run.
  EXPECT_EQ(run.job->state(), kStateCancelled);
  EXPECT_TRUE(run.front_end->finished());
  ASSERT_TRUE(WaitFor([&] { return run.exec_returned.load(); }));
  run.Finish();
  peer->Write("exit");
}

// What the handlers deliver to the front end that is alive.
class RecordingFrontEnd : public InstallWrapper {
 public:
  RecordingFrontEnd() { AttachToMessaging(); }
  ~RecordingFrontEnd() override { DetachFromMessaging(); }
  void OnInstallState(const InstallStateInfo& info) override { states.push_back(info); }
  void OnAppInstallState(const InstallerAppInstallState& state) override { apps.push_back(state); }
  void OnInstallParamsChange(const InstallerParams& p) override { params.push_back(p); }
  void OnInstallCtrl(const InstallStateInfo&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override {
    ctrls.push_back(ctrl);
    if (ctrl.code == 9) throw std::runtime_error("front end failed");
  }
  void Exec() override {}

  std::vector<InstallStateInfo> states;
  std::vector<InstallerAppInstallState> apps;
  std::vector<InstallerParams> params;
  std::vector<InstallCtrl> ctrls;
};

TEST_F(FrontEndTest, MessageBodiesAreReadByTheirRulesAndBadOnesAreNotDelivered) {
  RecordingFrontEnd fe;
  const json app = {{"app_id", "a"},         {"state", "s"},          {"progress", "1"},
                    {"completed_size", "2"}, {"total_size", "3"},     {"download_speed", "4"},
                    {"is_installing_engine", false}};
  // Required keys and types; optional keys read only when present, null being a wrong type.
  EXPECT_TRUE(HandleAppInstallStateMessage(app));
  ASSERT_EQ(fe.apps.size(), 1u);
  EXPECT_EQ(fe.apps[0].app_type, 0);
  EXPECT_EQ(fe.apps[0].engine_name, "");
  EXPECT_FALSE(fe.apps[0].error_code.has_value());
  json with_null = app;
  with_null["app_type"] = nullptr;
  EXPECT_FALSE(HandleAppInstallStateMessage(with_null));
  json missing = app;
  missing.erase("download_speed");
  EXPECT_FALSE(HandleAppInstallStateMessage(missing));
  EXPECT_FALSE(HandleAppInstallStateMessage(json::array()));
  EXPECT_EQ(fe.apps.size(), 1u);

  EXPECT_TRUE(HandleInstallCtrlMessage({{"code", 1}}));
  ASSERT_EQ(fe.ctrls.size(), 1u);
  EXPECT_FALSE(fe.ctrls[0].app_id.has_value());
  EXPECT_FALSE(fe.ctrls[0].source.has_value());
  EXPECT_FALSE(HandleInstallCtrlMessage({{"code", "1"}}));
  // An error inside the front end is contained like a bad body.
  EXPECT_FALSE(HandleInstallCtrlMessage({{"code", 9}}));

  EXPECT_TRUE(HandleInstallParamsMessage({{"app_id", "a"}, {"pseudo_protocol", "p"}, {"show", true}}));
  EXPECT_FALSE(HandleInstallParamsMessage({{"app_id", "a"}}));
  ASSERT_EQ(fe.params.size(), 1u);
  EXPECT_EQ(fe.params[0].show, true);

  const int64_t before = EnvCheckHeartbeatTime.load();
  EXPECT_TRUE(HandleCheckEnvironmentMessage({{"result", 1}}));
  EXPECT_GT(EnvCheckHeartbeatTime.load(), before);
  EXPECT_TRUE(fe.states.empty());
  const struct {
    json body;
    int32_t state;
    std::optional<std::string> message;
  } env_cases[] = {{{{"result", 2}}, kStateEnvCheckCancelled, std::nullopt},
                   {{{"result", 3}}, kStateEnvCheckPassed, std::nullopt},
                   {{{"result", 4}}, kStateEnvNotSupported, std::nullopt},
                   {{{"result", 4}, {"msg", "x"}}, kStateEnvNotSupported, "x"}};
  for (const auto& c : env_cases) {
    SCOPED_TRACE(c.body.dump());
    fe.states.clear();
    EXPECT_TRUE(HandleCheckEnvironmentMessage(c.body));
    ASSERT_EQ(fe.states.size(), 1u);
    EXPECT_EQ(fe.states[0].state, c.state);
    EXPECT_EQ(fe.states[0].message, c.message);
    EXPECT_FALSE(fe.states[0].percent.has_value());
    EXPECT_FALSE(fe.states[0].component_type.has_value());
  }
  fe.states.clear();
  EXPECT_TRUE(HandleCheckEnvironmentMessage({{"result", 7}}));
  EXPECT_FALSE(HandleCheckEnvironmentMessage({{"msg", "no result"}}));
  EXPECT_TRUE(fe.states.empty());

  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("Json parse error, please check InstallerAppInstallState"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check InstallCtrl"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check InstallerParams"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check CheckEnvironmentResultMessage"), std::string::npos);
}

// Numbers are read only as JSON integers within their range: a boolean, a fraction or an
// integer out of range makes the body unreadable (logged, not delivered), never a number
// the library converted. The stop query's channel id likewise stops nothing.
TEST_F(FrontEndTest, NumbersOfAnotherTypeOrOutOfRangeMakeTheMessageUnreadable) {
  RecordingFrontEnd fe;
  const json app = {{"app_id", "a"},         {"state", "s"},      {"progress", "1"},
                    {"completed_size", "2"}, {"total_size", "3"}, {"download_speed", "4"},
                    {"is_installing_engine", false}};
  auto with = [](json body, const char* key, const json& value) {
    body[key] = value;
    return body;
  };
  const json wrong[] = {true, 2.7, 4294967298ll, 2000.5, -2147483649ll, 2147483648ll, "1", json::array()};
  for (const json& v : wrong) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(HandleAppInstallStateMessage(with(app, "app_type", v)));
    EXPECT_FALSE(HandleInstallCtrlMessage({{"code", v}}));
    EXPECT_FALSE(HandleCheckEnvironmentMessage({{"result", v}}));
  }
  EXPECT_FALSE(HandleAppInstallStateMessage(with(app, "is_installing_engine", 1)));
  EXPECT_TRUE(fe.apps.empty());
  EXPECT_TRUE(fe.ctrls.empty());
  EXPECT_TRUE(fe.states.empty());
  // The limits themselves are numbers.
  EXPECT_TRUE(HandleAppInstallStateMessage(with(app, "app_type", 2147483647)));
  EXPECT_TRUE(HandleAppInstallStateMessage(with(app, "app_type", -2147483648ll)));
  ASSERT_EQ(fe.apps.size(), 2u);
  EXPECT_EQ(fe.apps[1].app_type, INT32_MIN);
  EXPECT_TRUE(HandleCheckEnvironmentMessage({{"result", 4}}));
  EXPECT_EQ(fe.states.size(), 1u);

  // The stop query: a channel id that is no unsigned integer reads as nothing and stops
  // nothing; 2000 (the default channel) stops.
  for (const json& v : {json(2000.5), json(-1), json(true), json("2000"), json(1.8446744073709552e19)}) {
    SCOPED_TRACE(v.dump());
    EXPECT_THROW(ReadQueryStopDownload({{"channel_id", v}}), nlohmann::json::exception);
    EXPECT_TRUE(AnswerChannelQuery({{"channel_id", v}}).is_null());
  }
  EXPECT_EQ(ReadQueryStopDownload({{"channel_id", 18446744073709551615ull}}), 18446744073709551615ull);
  EXPECT_TRUE(fe.ctrls.empty());
  EXPECT_EQ(ReadQueryStopDownload({{"channel_id", 2000}}), 2000u);

  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("Json parse error, please check InstallerAppInstallState"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check InstallCtrl"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check CheckEnvironmentResultMessage"), std::string::npos);
  EXPECT_NE(log.find("Json parse error, please check QueryStopDownload"), std::string::npos);
}

// A front end receives messages only once it is whole: while its constructor runs, the
// handlers deliver to nothing (no call reaches a class not yet built), and from the end of
// the constructor on they reach it.
TEST_F(FrontEndTest, MessagesReachAFrontEndOnlyOnceItIsBuilt) {
  const json app = {{"app_id", "a"},         {"state", "s"},      {"progress", "1"},
                    {"completed_size", "2"}, {"total_size", "3"}, {"download_speed", "4"},
                    {"is_installing_engine", false}};
  struct Building : InstallWrapper {
    explicit Building(const json& body) {
      // A message in the constructor: the base exists, this class is not yet whole.
      during = HandleAppInstallStateMessage(body) && HandleInstallCtrlMessage({{"code", 1}}) &&
               HandleCheckEnvironmentMessage({{"result", 3}});
      AttachToMessaging();
    }
    ~Building() override { DetachFromMessaging(); }
    void OnInstallState(const InstallStateInfo&) override { ++calls; }
    void OnAppInstallState(const InstallerAppInstallState&) override { ++calls; }
    void OnInstallCtrl(const InstallStateInfo&) override {}
    void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
    void OnUserInstallCtrl(const InstallCtrl&) override { ++calls; }
    void Exec() override {}
    bool during = false;
    int calls = 0;
  };
  Building fe(app);
  EXPECT_TRUE(fe.during);  // read and accepted, delivered to no front end
  EXPECT_EQ(fe.calls, 0);
  EXPECT_TRUE(HandleAppInstallStateMessage(app));
  EXPECT_TRUE(HandleCheckEnvironmentMessage({{"result", 3}}));
  EXPECT_EQ(fe.calls, 2);
}

TEST(ProgressPercent, IsZeroWhileTheTotalIsUnknownAndNeverAboveAHundred) {
  EXPECT_EQ(ProgressPercent(5, 0), 0.0);
  EXPECT_EQ(ProgressPercent(0, 0), 0.0);
  EXPECT_EQ(ProgressPercent(1, 4), 25.0);
  EXPECT_EQ(ProgressPercent(9, 4), 100.0);
}

}  // namespace
