// Whole runs of the real installer on a fresh simulated machine: start-up from a stamped
// copy, the order of start-up and shut-down as the log shows it, the single-instance rule
// and the exit code.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>

#include "platform/shell/firewall.h"
#include "src/global_config/install_state.h"
#include "src/impl/install_types.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "src/oem/oem.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "tests/integration/installer_run.h"
#include "tests/report_sdk/collector_fixture.h"
#include "tests/startup/startup_fixture.h"
#include "tests/uikit/child_process.h"
#include "uikit/window.h"

namespace {

using integration::InOrder;
using integration::LogLines;
using platform::RegHive;
constexpr const char* kKey = "SOFTWARE\\Veltrix\\Morvane";

class StartupRun : public testing_support::MachineTest {
 protected:
  void TearDown() override {
    collector_.reset();
    if (!collector_dir_.empty()) std::filesystem::remove_all(collector_dir_);
  }
  // The report collector, for the runs of a test that judges the events that arrive.
  void StartCollector() {
    char tmpl[] = "/tmp/startup-run-collector-XXXXXX";
    collector_dir_ = ::mkdtemp(tmpl);
    collector_ = std::make_unique<report_test::Collector>(collector_dir_);
    ASSERT_TRUE(collector_->MakeKeys());
    ASSERT_TRUE(collector_->Start());
  }
  // The parameters of the events named `name` that reached the collector, in the order the
  // reporting process handed them to its report SDK ("seq"); `n` of them are waited for.
  std::vector<nlohmann::json> Events(const std::string& name, size_t n) {
    std::vector<nlohmann::json> out;
    report_test::WaitFor(
        [&] {
          out.clear();
          for (auto& e : collector_->Lines())
            if (e.value("event_code", "") == name) out.push_back(e["params"]);
          return out.size() >= n;
        },
        std::chrono::seconds(10));
    std::stable_sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return std::stoll(a.value("seq", "0")) < std::stoll(b.value("seq", "0"));
    });
    return out;
  }
  // Sends what the installer's report queue holds, as the next process of the product that
  // reports would: the report SDK in a process of its own (the SDK's test program, reporting
  // now and then until it is ended), which loads the queue after 50 ms instead of 5 s.
  // Returns once `arrived` holds, or after 10 s.
  void SendQueuedEvents(const std::function<bool()>& arrived) {
    const std::string folder =
        platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData) + "\\Veltrix\\Morvane\\db";
    std::string key;
    for (const auto& entry : std::filesystem::directory_iterator(platform::HostPath(folder))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tv_") && name.ends_with("_0e.db")) key = name.substr(3, name.size() - 9);
    }
    ASSERT_FALSE(key.empty()) << "no report queue in " << folder;
    uikit_test::Child sender;
    ASSERT_TRUE(sender.Start({testing_support::BinaryDir() + "/tests/report_sdk/report_sdk_child", "--db", folder,
                              "--key", key, "--events", "-1", "--interval-us", "100000", "--pass-ms", "50",
                              "--load-ms", "50"}));
    report_test::WaitFor(arrived, std::chrono::seconds(10));
  }
  std::string Stamped(const std::string& json) {
    std::string path = integration::StampInstaller(json);
    EXPECT_FALSE(path.empty());
    return path;
  }
  int Run(const std::string& path, const std::vector<std::string>& args = {}) {
    auto rc = integration::RunProgram(path, args);
    EXPECT_TRUE(rc.has_value()) << "installer did not end";
    log_ = integration::ReadInstallLog();
    return rc.value_or(-1);
  }
  std::string log_;
  std::string collector_dir_;
  std::unique_ptr<report_test::Collector> collector_;
};

// A first install follows start-up; without a back end to give the component list (the test
// machine leads its host to loopback, where nothing answers) it ends with the component-list
// request's code.
constexpr int kFirstInstallWithoutBackEnd = 1;

TEST_F(StartupRun, SilentStampedRunFollowsTheStartupAndShutdownOrder) {
  StartCollector();
  const std::string json =
      R"({"app_id":"com.game","channel_id":4242,"install_mode":2,"build_id":9,)"
      R"("report_info":{"src":"web"},"extra_info":{"x":1},"oem_type":0})";
  const std::string exe = Stamped(json);
  EXPECT_EQ(Run(exe), kFirstInstallWithoutBackEnd);
  std::string missing;
  EXPECT_TRUE(InOrder(log_,
                      {"log start", "[Initialize]: [cmd]: ", "[Initialize]: [Architecture]: x64",
                       "[InitInstallConfig]: install source: {", "install source after merge: ",
                       "[InitDefaultDirectory]: [DiskInfoList]: [Root:C:/]",
                       "[ParseCmd]: [PullupType]: 1 [InstallMode]: 2",
                       "[Init]: install version: 1.0.0.0 real 1.2.0.0",
                       "report sdk started",
                       "[RecordInstallSource]: set channel id: 4242",
                       "[WinMain]: front end: InstallSilent",
                       "[WinMain]: not install ovk", "log end"},
                      &missing))
      << "missing in order: " << missing << "\n" << log_;

  // The run's stage events reached the collector: begin 1 with duration 0, then begin 0,
  // with the common parameters of the stamped installation.
  auto stages = Events("installer_stage", 2);
  std::vector<nlohmann::json> run_stages;
  for (auto& e : stages)
    if (e.value("state", "") == "0") run_stages.push_back(e);
  ASSERT_EQ(run_stages.size(), 2u);
  EXPECT_EQ(run_stages[0]["begin"], "1");
  EXPECT_EQ(run_stages[0]["duration"], "0");
  EXPECT_EQ(run_stages[1]["begin"], "0");
  for (const auto& e : run_stages) {
    EXPECT_EQ(e["channel_id"], "4242");
    EXPECT_EQ(e["build_id"], "9");
    EXPECT_EQ(e["appid"], "com.game");
    EXPECT_EQ(e["installer_version"], "1.2.0.0");
    EXPECT_EQ(e["biz_id"], "Morvane");  // a static parameter of the report set-up
  }
  EXPECT_EQ(run_stages[0]["session_id"], run_stages[1]["session_id"]);
  // The environment status from its own thread, without the common parameters.
  auto env = Events("env_status", 1);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0]["source"], "MorvaneInstaller.exe");
  EXPECT_FALSE(env[0].contains("appid"));
  // The window-less front end's start.
  auto actions = Events("common_action", 1);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions[0]["state"], "start");

  // The failed first install took the product key (with what start-up wrote there) away again.
  EXPECT_FALSE(base::ReadRegQword(kKey, "ChannelId"));
  EXPECT_FALSE(LogLines(log_, "request compinfo fail").empty()) << log_;
  // The firewall rule lived from start-up to shut-down.
  EXPECT_TRUE(platform::ListFirewallRules().empty());
  // Messaging was stopped with its delivery statistics saved.
  EXPECT_TRUE(base::ReadRegString(RegHive::kCurrentUser, kKey, "ipc_send_analysis").size() > 0);
  EXPECT_TRUE(base::ReadRegString(RegHive::kCurrentUser, kKey, "ipc_recv_analysis").size() > 0);
  // The command line shows the program path of the stamped copy.
  EXPECT_FALSE(LogLines(log_, "[cmd]: \"C:\\Users\\user\\Downloads\\MorvaneInstaller.exe\"").empty()) << log_;
}

TEST_F(StartupRun, FromSourceAndOptionsOverrideTheStamp) {
  const std::string exe = Stamped(R"({"app_id":"com.game","install_mode":2,"report_info":{"a":"1"}})");
  EXPECT_EQ(Run(exe, {"--from-source", R"({"app_id":"com.other","report_info":{"b":"2"}})",
                      "--force-channel=31", "--unknown-option", "5", "--window-config", "游戏"}),
            kFirstInstallWithoutBackEnd);
  // The command line is logged in the machine's ANSI code page (936).
  EXPECT_FALSE(LogLines(log_, "\"--window-config\" \"\xD3\xCE\xCF\xB7\"").empty()) << log_;
  auto merged = LogLines(log_, "install source after merge: ");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_NE(merged[0].find(R"({"app_id":"com.other","install_mode":2,"report_info":{"a":"1","b":"2"}})"),
            std::string::npos)
      << merged[0];
  EXPECT_FALSE(LogLines(log_, "[ForceChannel][Origin]:2000 [Force]: 31").empty()) << log_;
}

struct BadStamp {
  const char* name;
  std::vector<std::string> tool_args;
  const char* log_line;
};

class BadStampRun : public StartupRun, public ::testing::WithParamInterface<BadStamp> {};

TEST_P(BadStampRun, StartsWithTheDefaults) {
  std::string exe = integration::StampInstaller(R"({"app_id":"com.game","channel_id":77})",
                                                GetParam().tool_args);
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(Run(exe), kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, std::string("[ReadInstallConfig]: ") + GetParam().log_line).empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "install source after merge: null").empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "[RecordInstallSource]: set channel id: 2000").empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "log end").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadStampRun,
    ::testing::Values(BadStamp{"wrong_magic", {"--magic", "0x0EF5"}, "compare magic failed."},
                      BadStamp{"zero_length", {"--length", "0"}, "compare magic failed."},
                      BadStamp{"length_beyond_file", {"--length", "4000000000"}, "ReadFile failed."},
                      BadStamp{"digest_mismatch", {"--digest", "00000000000000000000000000000000"},
                               "install json md5 mismatch"},
                      BadStamp{"digest_without_zero", {"--no-zero"}, "install json md5 mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupRun, NonObjectJsonAndWrongTypesGiveDefaults) {
  EXPECT_EQ(Run(Stamped(R"(["not","an","object"])")), kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, R"(install source after merge: ["not","an","object"])").empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "[ParseCmd]: [PullupType]: 1 [InstallMode]: 0").empty());

  platform::DeleteFileAt(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                         "\\Veltrix\\Morvane\\morvane_install.log");
  EXPECT_EQ(Run(Stamped(R"({"channel_id":5,"install_mode":"2"})")), kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, "json to struct error").empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "[ParseCmd]: [PullupType]: 1 [InstallMode]: 0").empty());
}

// An integer with no value in its field is the same wrong type: 4294967298 would wrap to 2 and
// make the run silent; a channel of -1 would become 2^64 - 1. The record keeps its defaults.
TEST_F(StartupRun, IntegersOutsideTheirFieldGiveDefaults) {
  for (const char* stamp : {R"({"install_mode":4294967298})",
                            R"({"channel_id":-1,"install_mode":2})"}) {
    SCOPED_TRACE(stamp);
    platform::DeleteFileAt(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                           "\\Veltrix\\Morvane\\morvane_install.log");
    EXPECT_EQ(Run(Stamped(stamp)), kFirstInstallWithoutBackEnd);
    EXPECT_FALSE(LogLines(log_, "json to struct error").empty()) << log_;
    EXPECT_FALSE(LogLines(log_, "[ParseCmd]: [PullupType]: 1 [InstallMode]: 0").empty()) << log_;
    EXPECT_FALSE(LogLines(log_, "set channel id: 2000").empty()) << log_;
  }
}

// The first installer's window: the kit's peer program serving a window of that class;
// it exits with 100 times the number of times it was brought to the front.
class OtherInstallerWindow {
 public:
  explicit OtherInstallerWindow(const std::string& window_class) {
    const std::string bin = testing_support::BinaryDir();
    started_ = child_.Start({bin + "/tests/uikit/uikit_peer", "serve", window_class,
                             bin + "/tests/uikit/test_skin.zip"});
    if (started_) handle_ = static_cast<ui::WindowHandle>(std::stoul(child_.ReadLine()));
  }
  bool ok() const { return started_ && handle_ != 0; }
  // Closes the window; the number of times it was raised.
  int TimesRaised() {
    ui::PostMessage(handle_, 1044, 0);
    std::optional<int> code = child_.Wait();
    return code ? *code / 100 : -1;
  }

 private:
  uikit_test::Child child_;
  bool started_ = false;
  ui::WindowHandle handle_ = 0;
};

TEST_F(StartupRun, SecondInstallerInSilentModeReports101AndExitsWith0) {
  StartCollector();
  OtherInstallerWindow window("morvane_install");
  ASSERT_TRUE(window.ok());
  ASSERT_FALSE(AcquireInstallerMutex(2000, 0, platform::IsElevated()));  // the first installer
  EXPECT_EQ(Run(Stamped(R"({"app_id":"com.game","install_mode":2})")), 0);
  auto errors = Events("dt_error", 1);
  ASSERT_EQ(errors.size(), 1u) << log_;
  EXPECT_EQ(errors[0]["error_code"], "101");
  EXPECT_EQ(errors[0]["page_id"], "popup_install");
  EXPECT_EQ(errors[0]["card_id"], "installing_card");
  auto stages = Events("installer_stage", 2);
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[1]["error_code"], "101");  // still 101, exit 0
  // Start-up failed after the error event: it was handed over before the closing stage.
  EXPECT_LT(std::stoll(errors[0]["seq"].get<std::string>()), std::stoll(stages[1]["seq"].get<std::string>()));
  EXPECT_TRUE(LogLines(log_, "message box").empty());
  EXPECT_TRUE(LogLines(log_, "front end:").empty());  // start-up failed: no front end
  EXPECT_TRUE(LogLines(log_, "single-instance check failed").empty()) << log_;
  std::string missing;
  EXPECT_TRUE(InOrder(log_, {"report sdk started", "log end"}, &missing)) << missing;
  ReleaseInstallerMutex(2000, 0, platform::IsElevated());
  EXPECT_EQ(window.TimesRaised(), 0);  // no window raised in silent mode
}

// Descriptors run out at the single-instance check: under a limit of 16 descriptors the
// probe of the mutex fails with "too many open files" (Win32 4). Whether another installer
// runs cannot be told, so this is no second installer's run: start-up fails with the code of
// that failure (108), its log line and error event name the
// mutex and the native code, no clash box is shown in either mode, and nothing is left held:
// the next run, with descriptors enough, goes on to its job. A limited run has no descriptor
// for an upload either: its events wait in the report queue for the next process that reports.
TEST_F(StartupRun, ASingleInstanceCheckThatFailsOnThisMachineEndsStartupWithItsCause) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's runtime reads /proc/self/maps for each new thread: under the limit it
  // ends the run (exit 1) before the check is reached.
  GTEST_SKIP() << "the installer is built with a sanitizer, whose runtime needs descriptors of its own";
#endif
  constexpr rlim_t kProbeFailingLimit = 16;
  StartCollector();
  const char* const stamps[] = {R"({"app_id":"com.game","install_mode":2})",
                                R"({"app_id":"com.game","install_mode":0})"};
  for (const char* stamp : stamps) {
    SCOPED_TRACE(stamp);
    platform::DeleteFileAt(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                           "\\Veltrix\\Morvane\\morvane_install.log");
    const std::optional<int> rc = integration::RunProgramWithFileLimit(Stamped(stamp), {}, kProbeFailingLimit);
    log_ = integration::ReadInstallLog();
    ASSERT_TRUE(rc.has_value()) << log_;
    EXPECT_EQ(*rc, kInstSingleInstanceCheckFailed) << log_;
    EXPECT_FALSE(LogLines(log_, "[Initialize]: single-instance check failed, mutex MorvaneInstaller.exe, "
                                "native code: 4").empty())
        << log_;
    EXPECT_TRUE(LogLines(log_, "message box").empty()) << log_;
    EXPECT_TRUE(LogLines(log_, "front end:").empty()) << log_;  // start-up failed: no front end
    std::string missing;
    EXPECT_TRUE(InOrder(log_, {"report sdk started", "single-instance check failed", "log end"}, &missing)) << missing;
    EXPECT_FALSE(InstallerMutexIsHeld(2000, 0, platform::IsElevated()));
  }

  // Each limited run's error event and closing stage carry the code, the event's details the
  // native code and the mutex's name. (An upload that is repeated arrives twice: one per log id.)
  const auto with_code_108 = [this](const char* event) {
    std::map<std::string, nlohmann::json> by_id;
    for (auto& e : collector_->Lines())
      if (e.value("event_code", "") == event && e["params"].value("error_code", "") == "108")
        by_id.emplace(e["params"].value("log_id", ""), e["params"]);
    std::vector<nlohmann::json> out;
    for (auto& [id, params] : by_id) out.push_back(params);
    return out;
  };
  const auto closing = [&] {
    std::vector<nlohmann::json> out;
    for (auto& e : with_code_108("installer_stage"))
      if (e.value("state", "") == "0" && e.value("begin", "") == "0") out.push_back(e);
    return out;
  };
  SendQueuedEvents([&] { return with_code_108("dt_error").size() >= 2 && closing().size() >= 2; });
  const auto errors = with_code_108("dt_error");
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e["detail_code_0"], "4");
    EXPECT_EQ(e["error_message"], "MorvaneInstaller.exe");
  }
  EXPECT_EQ(closing().size(), 2u);

  EXPECT_EQ(Run(Stamped(stamps[0])), kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, "[WinMain]: not install ovk").empty()) << log_;
}

TEST_F(StartupRun, SecondInstallerWithWindowShowsTheBoxAndRaisesTheOther) {
  OtherInstallerWindow window("morvane_install");
  OtherInstallerWindow sdk_window("morvane_install_sdk");
  ASSERT_TRUE(window.ok() && sdk_window.ok());
  ASSERT_FALSE(AcquireInstallerMutex(2000, 0, platform::IsElevated()));
  EXPECT_EQ(Run(Stamped(R"({"install_mode":0})")), 0);
  EXPECT_FALSE(LogLines(log_, "message box existing_install_card \"下载提示\": 检测到有另一安装进程运行中。").empty())
      << log_;

  platform::DeleteFileAt(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                         "\\Veltrix\\Morvane\\morvane_install.log");
  EXPECT_EQ(Run(Stamped(R"({"install_mode":0})"), {"--sdk-product", "Kitbay"}), 0);
  EXPECT_FALSE(LogLines(log_, "message box existing_install_card \"提示\": 检测到拾光盒引擎已在运行中，请稍候").empty())
      << log_;
  EXPECT_EQ(window.TimesRaised(), 1);
  EXPECT_EQ(sdk_window.TimesRaised(), 1);
}

TEST_F(StartupRun, DownloaderRoleUsesItsOwnClientTypeAndChannelMutex) {
  StartCollector();
  // A downloader of channel 2000 is held elsewhere; one of channel 3000 runs beside it.
  ASSERT_FALSE(AcquireInstallerMutex(2000, 1, platform::IsElevated()));
  EXPECT_EQ(Run(Stamped(R"({"channel_id":3000,"install_mode":2})"), {"--install-action", "1"}),
            kFirstInstallWithoutBackEnd);
  for (const auto& e : Events("dt_error", 0)) EXPECT_NE(e["error_code"], "101") << e;
}

TEST_F(StartupRun, InstalledProductTakesNoMutexAndRunsNoJob) {
  StartCollector();
  ProductEnv::Instance().Init("Morvane");
  startup_test::InstallProduct("3.0.90.0", true);
  ASSERT_FALSE(AcquireInstallerMutex(2000, 0, platform::IsElevated()));
  EXPECT_EQ(Run(Stamped(R"({"install_mode":2})")), 0);
  EXPECT_TRUE(Events("dt_error", 0).empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "[WinMain]: already install fully ovk. no actual install").empty()) << log_;
  EXPECT_FALSE(base::ReadRegQword(kKey, "ChannelId"));  // not a first install
}

// What saves of the product's shortcuts left behind when their process was killed goes with
// the next run that starts, also one without a job; a live writer's, and other names', stay.
TEST_F(StartupRun, LeftoversOfTheProductsKilledShortcutSavesAreRemoved) {
  ProductEnv::Instance().Init("Morvane");
  startup_test::InstallProduct("3.0.90.0", true);
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its id now names no process
  const std::string dead = ".tmp." + std::to_string(child);
  const std::string live = ".tmp." + std::to_string(::getpid());
  const std::string desktop = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  const std::string programs = platform::KnownFolderPath(platform::KnownFolder::kCommonPrograms);
  const std::vector<std::string> gone = {desktop + "\\维创拾光盒-畅玩手机软件游戏.lnk" + dead,
                                         desktop + "\\维创拾光盒-畅玩手机软件游戏-手机版.lnk" + dead,
                                         desktop + "\\拾光盒：小游戏盒子.lnk" + dead,
                                         programs + "\\维创拾光盒-畅玩手机软件游戏.lnk" + dead};
  const std::vector<std::string> kept = {desktop + "\\维创拾光盒-畅玩手机软件游戏.lnk" + live,
                                         desktop + "\\Other.lnk" + dead,
                                         desktop + "\\维创拾光盒-畅玩手机软件游戏.lnk.tmp.x1"};
  for (const auto& list : {gone, kept})
    for (const auto& f : list) {
      platform::CreateDirectories(platform::ParentPath(f));
      ASSERT_EQ(platform::WriteFileBytes(f, "[Shell Link]\n"), 0u) << f;
    }
  EXPECT_EQ(Run(Stamped(R"({"install_mode":2})")), 0);
  EXPECT_FALSE(LogLines(log_, "no actual install").empty()) << log_;
  for (const auto& f : gone) EXPECT_FALSE(platform::PathExists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(platform::PathExists(f)) << f;
}

TEST_F(StartupRun, RepairNeededGetsTheWindowEvenInSilentMode) {
  ProductEnv::Instance().Init("Morvane");
  startup_test::InstallProduct("3.0.90.0", false);
  EXPECT_EQ(Run(Stamped(R"({"install_mode":2})")), 0);
  EXPECT_FALSE(LogLines(log_, "[WinMain]: front end: InstallWindow").empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "[WinMain]: need repair ovk").empty()) << log_;
  // The repair made the product complete; take the store UI library away again.
  ASSERT_EQ(platform::DeleteFileAt(GetStoreUiDllPath()), 0u);

  platform::DeleteFileAt(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                         "\\Veltrix\\Morvane\\morvane_install.log");
  EXPECT_EQ(Run(Stamped(R"({"install_mode":2,"ctrl_code":2})")), 0);
  EXPECT_FALSE(LogLines(log_, "alreay install engine. target is engine. no actual install").empty()) << log_;
}

TEST_F(StartupRun, ComFailureOnlyLogs) {
  platform::SetFact("/com/init_fails", true);
  EXPECT_EQ(Run(Stamped(R"({"install_mode":2})")), kFirstInstallWithoutBackEnd);
  std::string missing;
  EXPECT_TRUE(InOrder(log_, {"report sdk started", "fatal: CoInitializeEx fail", "front end:", "log end"},
                      &missing))
      << missing;
}

TEST_F(StartupRun, ContinueInstallTaskReplacesTheStampAndIsRemoved) {
  StartCollector();
  ProductEnv::Instance().Init("Morvane");
  namespace aci = auto_continue_install;
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({1, R"({"app_id":"com.cont","install_mode":2})", "", 0}));
  ASSERT_TRUE(aci::RegisterAutoContinueRun());
  EXPECT_EQ(Run(Stamped(R"({"app_id":"com.stamped","install_mode":0})"),
                {"--auto-continue-install", "1", "--from", "9"}),
            kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, R"(install source after merge: {"app_id":"com.cont","install_mode":2})").empty())
      << log_;
  auto continued = Events("auto_continue_install", 2);
  ASSERT_EQ(continued.size(), 2u) << log_;
  EXPECT_EQ(continued[0]["action"], "3");  // read, then removed
  EXPECT_EQ(continued[1]["action"], "1");
  for (const auto& e : continued) {
    EXPECT_EQ(e["pkgname"], "com.cont");
    EXPECT_FALSE(e.contains("new_install"));  // no common parameters
  }
  EXPECT_FALSE(platform::PathExists(aci::ContinueInstallTaskPath()));
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                "MorvaneInstaller", "gone"),
            "gone");

  // A second start without a task has nothing to continue: it ends without a job.
  platform::DeleteFileAt(platform::KnownFolderPath(platform::KnownFolder::kTemp) +
                         "\\Veltrix\\Morvane\\morvane_install.log");
  EXPECT_EQ(Run(Stamped(R"({"app_id":"com.stamped"})"), {"--auto-continue-install", "1"}), 0);
  EXPECT_FALSE(LogLines(log_, "auto continue install but not find task info. abort!!").empty());
  EXPECT_FALSE(LogLines(log_, "[Initialize]: no task to continue. exit").empty()) << log_;
  EXPECT_TRUE(LogLines(log_, "front end:").empty()) << log_;
  auto aborted = Events("auto_continue_install", 3);
  ASSERT_GE(aborted.size(), 3u) << log_;
  EXPECT_TRUE(std::any_of(aborted.begin(), aborted.end(), [](const nlohmann::json& e) { return e["action"] == "5"; }));
}

// Whole runs started to continue with a task that cannot be used: each ends at start-up
// with 0 and leaves the product as it found it (neither installed nor repaired, no store
// started, no channel recorded), and takes the task and the Run value away.
TEST_F(StartupRun, UnusableTaskEndsTheContinuedRunWithoutTouchingTheProduct) {
  namespace aci = auto_continue_install;
  constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane";
  std::string host;
  struct Case {
    const char* name;
    bool product;  // installed, needing a repair
    std::function<void()> make;
  };
  auto text = [&](std::string t) { return [&, t] { ASSERT_EQ(platform::WriteFileBytes(aci::ContinueInstallTaskPath(), t), 0u); }; };
  const Case cases[] = {
      {"count 3 beside a product to repair", true,
       text(R"({"count":3,"display_name":"","installer_param":"{\"install_mode\":2}","timestamp":0})")},
      {"random bytes on a new machine", false, text("\x8f\x01\xfe{\"count\":1")},
      {"a fifo beside a product to repair", true, [&] { ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing_support::ScopedMachineRoot machine;
    ProductEnv::Instance().Init("Morvane");
    const std::string exe = Stamped(R"({"app_id":"com.stamped","install_mode":2})");
    host = platform::HostPath(aci::ContinueInstallTaskPath());
    if (k.product) startup_test::InstallProduct("3.0.90.0", false);
    platform::CreateDirectories(platform::ParentPath(aci::ContinueInstallTaskPath()));
    k.make();
    ASSERT_TRUE(aci::RegisterAutoContinueRun());
    const std::string product_version = base::ReadRegString(RegHive::kLocalMachine, kKey, "Version", "none");
    EXPECT_EQ(Run(exe, {"--auto-continue-install", "1", "--from", "9"}), 0);
    EXPECT_FALSE(LogLines(log_, "no task to continue. exit").empty()) << log_;
    EXPECT_TRUE(LogLines(log_, "front end:").empty()) << log_;
    EXPECT_FALSE(base::ReadRegQword(kKey, "ChannelId"));
    EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kKey, "InstallSource", "absent"), "absent");
    EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kKey, "Version", "none"), product_version);
    EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kUninstallKey, "DisplayVersion", "absent"), "absent");
    if (k.product) EXPECT_FALSE(platform::PathExists(GetStoreUiDllPath()));
    struct stat st;
    EXPECT_NE(::lstat(host.c_str(), &st), 0);
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kRunKey, "MorvaneInstaller", "gone"), "gone");
  }
}

// A task's values are outside values: a version that is not one does not reach the uninstall
// entry (the installed version does), and a pseudo-protocol of another scheme is not kept.
TEST_F(StartupRun, ATasksValuesAreCheckedLikeAnyOutsideValue) {
  namespace aci = auto_continue_install;
  constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane";
  ProductEnv::Instance().Init("Morvane");
  startup_test::InstallProduct("3.0.90.0", false);
  const std::string param = nlohmann::json{{"install_mode", 2},
                                           {"morvane_main_version", "..\\..\\..\\..\\Windows"},
                                           {"client_pseudo_protocol", "file:///etc/passwd"}}
                                .dump();
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({1, param, "", 0}));
  EXPECT_EQ(Run(Stamped(R"({"install_mode":2})"), {"--auto-continue-install", "1"}), 0);
  EXPECT_FALSE(LogLines(log_, "need repair ovk").empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "main version is not a version: ..\\..\\..\\..\\Windows").empty()) << log_;
  EXPECT_FALSE(LogLines(log_, "pseudo protocol not of the product dropped: file:///etc/passwd").empty()) << log_;
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, kUninstallKey, "DisplayVersion"), "3.0.90.0");
  EXPECT_TRUE(platform::PathExists(GetStoreUiDllPath()));
}

TEST_F(StartupRun, ClosingStageCarriesTheRunTimeInMilliseconds) {
  StartCollector();
  const std::string exe = integration::StampInstaller(R"({"app_id":"com.game","install_mode":2})");
  ASSERT_FALSE(exe.empty());
  const auto started = std::chrono::steady_clock::now();
  auto rc = integration::RunProgram(exe, {});
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  ASSERT_EQ(rc, kFirstInstallWithoutBackEnd);
  const std::string log = integration::ReadInstallLog();
  std::vector<nlohmann::json> stages;
  for (auto& e : Events("installer_stage", 2))
    if (e.value("state", "") == "0") stages.push_back(e);
  ASSERT_EQ(stages.size(), 2u) << log;
  nlohmann::json opening = stages[0];
  nlohmann::json closing = stages[1];
  EXPECT_EQ(opening["state"], "0");
  EXPECT_EQ(opening["type"], "0");
  EXPECT_EQ(opening["duration"], "0");
  EXPECT_EQ(closing["state"], "0");
  EXPECT_EQ(closing["begin"], "0");
  // A decimal count of whole milliseconds that cannot exceed the process's life as seen
  // from outside (a count in micro- or nanoseconds would).
  const std::string duration = closing["duration"].get<std::string>();
  ASSERT_FALSE(duration.empty());
  ASSERT_EQ(duration.find_first_not_of("0123456789"), std::string::npos) << duration;
  EXPECT_LE(std::stoll(duration), wall_ms) << log;
}


// Outside JSON nested far beyond any real value: read as unparsable, never a crash.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(StartupRun, DeeplyNestedStampIsAParseErrorAndTheRunEnds) {
  const std::string json = R"({"app_id":"com.game","install_mode":2,"report_info":{"deep":)" +
                           Nested(80000) + "}}";
  EXPECT_EQ(Run(Stamped(json)), kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, "parse install json failed: ").empty()) << log_.substr(0, 4000);
  EXPECT_FALSE(LogLines(log_, "install source after merge: null").empty());
  EXPECT_FALSE(LogLines(log_, "log end").empty());
}

TEST_F(StartupRun, DeeplyNestedFromSourceIsNotMerged) {
  const std::string exe = Stamped(R"({"app_id":"com.game","install_mode":2})");
  EXPECT_EQ(Run(exe, {"--from-source", R"({"report_info":)" + Nested(65000) + "}"}),  kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, "merge install json failed. raw: ").empty());
  EXPECT_FALSE(LogLines(log_, R"(install source after merge: {"app_id":"com.game","install_mode":2})").empty());
  EXPECT_FALSE(LogLines(log_, "log end").empty());
}

// The simulated machine's facts nested far beyond any real value: the installer reads the
// file as unusable (the defaults apply) and runs to its end instead of crashing. (A deep
// "settings.json" goes through the same reader, which morvane-machine's test shows; here it
// would also drop the test's resolver overrides and send the run to the product's hosts.)
TEST_F(StartupRun, DeeplyNestedMachineFactsAreReadAsDefaults) {
  const std::string exe = Stamped(R"({"app_id":"com.game","install_mode":2})");
  const std::string path = platform::WindowsPath(machine_.host() + "/machine.json");
  std::string kept;
  ASSERT_EQ(platform::ReadFileBytes(path, kept), 0u);
  // The deep value sits beside what the file holds, so the whole file is refused.
  const nlohmann::json held = nlohmann::json::parse(kept);
  const std::string deep = R"({"deep":)" + Nested(100000) + (held.empty() ? "}" : "," + held.dump().substr(1));
  ASSERT_EQ(platform::WriteFileBytes(path, deep), 0u);
  EXPECT_EQ(Run(exe), kFirstInstallWithoutBackEnd);
  EXPECT_FALSE(LogLines(log_, "log end").empty()) << log_.substr(0, 4000);
  ASSERT_EQ(platform::WriteFileBytes(path, kept), 0u);
}

// Runs `command` through the shell with the machine root set to `root`; the exit status
// and what the program wrote to standard error.
std::pair<int, std::string> RunWithRoot(const std::string& root, const std::string& exe_host) {
  // One file per test process: runs of other tests may overlap with this one.
  const std::string err = ::testing::TempDir() + "/installer_stderr_" + std::to_string(::getpid()) + ".txt";
  const std::string cmd = "MORVANE_MACHINE_ROOT='" + root + "' '" + exe_host + "' 2>'" + err + "'";
  const int status = std::system(cmd.c_str());
  std::string text;
  platform::ReadFileBytes(platform::WindowsPath(err), text);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A new machine root at `root` (a host path) that has only the test machine's back-end
// settings; everything else is set up by the run.
void NewRootWithTheTestSettings(const std::string& root) {
  ASSERT_EQ(platform::CreateDirectories(platform::WindowsPath(root)), 0u);
  const nlohmann::json settings = {{"backend", platform::SettingAt("/backend")},
                                   {"resolver", platform::SettingAt("/resolver")}};
  ASSERT_EQ(platform::WriteFileBytes(platform::WindowsPath(root + "/settings.json"), settings.dump()), 0u);
}

// The installer's log on the machine root at `root` (a host path).
std::string LogOfRoot(const std::string& root) {
  std::string log;
  platform::ReadFileBytes(platform::WindowsPath(root + "/drives/C/Users/" + platform::UserName() +
                                                "/AppData/Local/Temp/Veltrix/Morvane/morvane_install.log"),
                          log);
  return log;
}

TEST_F(StartupRun, FirstRunOnANewMachineRootSetsItUpAndRuns) {
  const std::string exe = platform::HostPath(Stamped(R"({"app_id":"com.game","install_mode":2})"));
  const std::string root = machine_.host() + "/new-user/machine";
  NewRootWithTheTestSettings(root);
  // The run goes on to its job like any other; what matters here is that it ran and logged.
  auto [code, err] = RunWithRoot(root, exe);
  EXPECT_GE(code, 0) << err;
  EXPECT_EQ(err.find("cannot set up the simulated machine"), std::string::npos) << err;
  const std::string log = LogOfRoot(root);
  EXPECT_FALSE(LogLines(log, "log end").empty()) << log;
  for (const char* file : {"machine.json", "settings.json", "registry.db"})
    EXPECT_TRUE(platform::PathExists(platform::WindowsPath(root + "/" + file))) << file;
}

// SQLite opens no file whose path is longer than 512 characters: on a machine root of 592,
// neither the registry nor the report queue can open its database. Each store says so once in
// the log, with its path and SQLite's error, although every registry call of the run fails;
// the run goes on as far as it can.
TEST_F(StartupRun, StoresThatCannotBeOpenedAreLoggedOnceWithTheirPathAndError) {
  const std::string exe = platform::HostPath(Stamped(R"({"app_id":"com.game","install_mode":2})"));
  std::string root = machine_.host();
  while (root.size() < 592) {
    const size_t left = 592 - root.size();
    root += "/" + std::string(left > 201 ? 150 : left - 1, 'r');
  }
  ASSERT_EQ(root.size(), 592u);
  NewRootWithTheTestSettings(root);
  auto [code, err] = RunWithRoot(root, exe);
  EXPECT_EQ(code, kFirstInstallWithoutBackEnd) << err;
  const std::string log = LogOfRoot(root);
  EXPECT_FALSE(LogLines(log, "log end").empty()) << log;
  EXPECT_EQ(LogLines(log, "registry store " + root + "/registry.db cannot be opened: "
                              "unable to open database file (SQLite 14)")
                .size(),
            1u)
      << log;
  const auto queue = LogLines(log, "report queue ");
  ASSERT_EQ(queue.size(), 1u) << log;
  EXPECT_NE(queue[0].find("_0e.db cannot be opened: unable to open database file (SQLite 14)"), std::string::npos)
      << queue[0];
}

TEST_F(StartupRun, UnusableMachineRootEndsWithOneLineAndAFailure) {
  const std::string exe = platform::HostPath(Stamped(R"({"app_id":"com.game","install_mode":2})"));
  const std::string blocker = machine_.host() + "/not-a-folder";
  ASSERT_EQ(platform::WriteFileBytes(platform::WindowsPath(blocker), "x"), 0u);
  auto [code, err] = RunWithRoot(blocker + "/machine", exe);
  EXPECT_NE(code, 0);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("cannot set up the simulated machine at " + blocker + "/machine"),
            std::string::npos)
      << err;
}

}  // namespace
