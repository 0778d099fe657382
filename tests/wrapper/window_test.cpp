// The installer window and its boxes on the kit's headless back end with a manual clock:
// card transitions and sizes, texts, progress values, button states, timers, message and
// feedback boxes, driven by injected job notices, store states and clicks; the window's
// reaction to each job state and failure; its exit. What the window asks of the rest of the
// installer (events, the store, the uninstaller, waits) is recorded by a service table.
//
// Each case starts from what a run starts from and leaves nothing behind: its own machine,
// configuration, log, messaging, kit, services and recorder; its windows' workers end with
// the case. So the program passes run whole, in any order, as well as case by case.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/base/process/registry_mark.h"
#include "src/base/process/strings.h"
#include "src/base/registry/registry.h"
#include "src/base/text/md5.h"
#include "src/base/process/named_mutex.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install.h"
#include "src/impl/self_update_handover.h"
#include "src/ipc/client_type.h"
#include "src/ipc/ipc.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "src/tool/check_environment/check_environment.h"
#include "src/tool/installer_state/installer_state.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/tool/self_update/self_update.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/message_box.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/backend_peer.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/pictures.h"
#include "tests/support/report_recorder.h"
#include "tests/support/wait.h"
#include "tests/wrapper/waiting_install.h"
#include "uikit/app.h"
#include "uikit/headless.h"
#include "uikit/skin.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\n";
}

namespace {

namespace headless = ui::headless;

// What the window asked for, in order. Its analytics are what the event builders hand to the
// reporter, seen by a recorder in place of the report SDK.
struct Record {
  std::mutex mu;
  std::unique_ptr<testing_support::ReportRecorder> reports;
  std::vector<std::string> calls;   // "uninstall", "market_install 0", "open URL", ...
  bool store_running = false;
  // A case's start: nothing asked yet, no store running, a new recorder for the reporter.
  void Reset() {
    {
      std::lock_guard lk(mu);
      calls.clear();
      store_running = false;
    }
    reports = std::make_unique<testing_support::ReportRecorder>();
  }
  void Add(std::vector<std::string>& list, std::string line) {
    std::lock_guard lk(mu);
    list.push_back(std::move(line));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // "event card element setup" per reported event.
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    for (const auto& e : reports->Events()) {
      auto param = [&](const char* key) {
        auto it = e.params.find(key);
        return it == e.params.end() ? std::string() : it->second;
      };
      std::string line = e.name + " " + param("card_id");
      if (!param("element_id").empty()) line += " " + param("element_id");
      if (!param("setup").empty()) line += " " + param("setup");
      lines.push_back(line);
    }
    return lines;
  }
};
Record g_rec;

WindowServices RecordingServices() {
  WindowServices s = DefaultWindowServices();
  s.fetch_kvx_group = [] { return KvxGroupConfig{"123456789", "https://group.example/join?g=1"}; };
  s.fetch_app_detail = [](const std::string&) -> std::optional<AppDetail> { return std::nullopt; };
  s.download = [](const std::string&, const std::string&) { return false; };
  s.open_url = [](const std::string& url) { g_rec.Add(g_rec.calls, "open " + url); };
  s.open_url_with_diagnosis = [](const std::string& url, bool d) {
    g_rec.Add(g_rec.calls, "open_diag " + url + (d ? " 1" : " 0"));
  };
  s.open_feedback_page = [](bool d) { g_rec.Add(g_rec.calls, std::string("feedback_page ") + (d ? "1" : "0")); };
  s.launch_market_install_app = [](bool env) { g_rec.Add(g_rec.calls, std::string("market_install ") + (env ? "1" : "0")); };
  s.launch_market_ex = [](const std::string& url, bool silent) {
    g_rec.Add(g_rec.calls, "market_ex " + url);
    return true;
  };
  s.uninstall = [] { g_rec.Add(g_rec.calls, "uninstall"); };
  s.start_env_watcher = [](bool store_running, IInstallNotify*) -> std::unique_ptr<EnvCheckWatcherThread> {
    g_rec.Add(g_rec.calls, std::string("env_watcher ") + (store_running ? "1" : "0"));
    return nullptr;
  };
  s.process_running = [](const std::string&) {
    std::lock_guard lk(g_rec.mu);
    return g_rec.store_running;
  };
  s.sleep_ms = [](int64_t ms, std::stop_token) {
    g_rec.Add(g_rec.calls, "sleep " + std::to_string(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a poll, not a spin
  };
  return s;
}

// The real environment-check watcher with its 2 s sleeps recorded and cut short.
WindowServices ServicesWithWatcher() {
  WindowServices s = RecordingServices();
  s.start_env_watcher = [](bool store_running, IInstallNotify* notify) {
    g_rec.Add(g_rec.calls, std::string("env_watcher ") + (store_running ? "1" : "0"));
    EnvCheckWatcherOptions options;
    options.store_was_running = store_running;
    options.sleep = [](std::chrono::milliseconds ms) {
      g_rec.Add(g_rec.calls, "watch_sleep " + std::to_string(ms.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    return StartEnvCheckWatcher(std::move(options), notify);
  };
  return s;
}

std::string SkinBytes() {
  std::string bytes;
  platform::ReadFileBytes(platform::WindowsPath(testing_support::BinaryDir() + "/skin/morvane_skin.zip"), bytes);
  return bytes;
}

bool Has(const std::vector<std::string>& list, const std::string& line) {
  return std::find(list.begin(), list.end(), line) != list.end();
}

// The process-wide configuration as a run without options has it before its start-up reads
// anything: every value a case may have changed goes back to a fresh object's.
void ResetConfig() {
  const GConfig fresh(std::vector<std::string>{"MorvaneInstaller.exe"});
  GConfig& c = GConfig::Instance();
  c.install_params = fresh.install_params;
  c.ctrl_flags = fresh.ctrl_flags;
  c.continue_count = fresh.continue_count;
  c.from = fresh.from;
  c.full_install = fresh.full_install;
  c.disable_self_update = fresh.disable_self_update;
  c.show_install_tips = fresh.show_install_tips;
  c.use_outer_resource = fresh.use_outer_resource;
  c.parent_installer_window_handle = fresh.parent_installer_window_handle;
  c.window_top = fresh.window_top;
  c.window_left = fresh.window_left;
  c.error_code = fresh.error_code.load();
  c.detail_code_0 = fresh.detail_code_0;
  c.detail_code_1 = fresh.detail_code_1;
  c.detail_code_2 = fresh.detail_code_2;
  c.detail_code_3 = fresh.detail_code_3;
  c.error_message = fresh.error_message;
  c.error_message_1 = fresh.error_message_1;
  c.error_message_2 = fresh.error_message_2;
  c.current_component = fresh.current_component;
  c.download_directory = fresh.download_directory;
  c.install_directory = fresh.install_directory;
  c.data_directory = fresh.data_directory;
  c.disk_info_list = fresh.disk_info_list;
  c.disk_space_required = fresh.disk_space_required;
  c.authorized = fresh.authorized;
  c.carousel_images = fresh.carousel_images;
  c.desktop_link_touched = fresh.desktop_link_touched;
  c.sdk_product = fresh.sdk_product;
  c.install_ui = fresh.install_ui;
  c.engine_type = fresh.engine_type;
  c.install_action = fresh.install_action;
  {
    std::lock_guard lk(c.exp_id_mutex);
    c.exp_id = fresh.exp_id;
  }
  c.install_source = fresh.install_source;
  c.from_source = fresh.from_source;
  c.rid = fresh.rid;
  c.disk_strategy = fresh.disk_strategy;
  c.install_elapsed = fresh.install_elapsed;
  c.install_start_time = fresh.install_start_time;
  c.window_config = fresh.window_config;
  c.app_from_caller = fresh.app_from_caller;
  c.app_detail = fresh.app_detail;
}

class WindowTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    // The answers and flags a run keeps are taken afresh from this case's machine and
    // configuration.
    ResetInstallStateForTesting();
    ResetCtrlFlagBitsForTesting();
    ResetAppDetailCacheForTesting();
    EnvCheckHeartbeatTime = 0;
    FileLogger::Instance().ResetForTesting();
    FileLogger::Instance().Start("morvane_install", std::ios::app);
    ASSERT_TRUE(ui::Init(ui::BackendKind::kHeadless, clock_));
    ASSERT_TRUE(ui::SetSkinZip(SkinBytes())) << "no skin zip in the build tree";
    headless::ResetScripts();
    g_rec.Reset();
    SetWindowServices(RecordingServices());
    ResetConfig();
    GConfig& c = GConfig::Instance();
    c.install_params.app_id = "";
    c.install_directory = "C:\\Program Files\\Veltrix\\Morvane";
    c.disk_space_required = 1024;
  }
  void TearDown() override {
    // A job that a case started and did not stop is stopped as the run's end would.
    if (window_ && window_->job() && !window_->finished()) window_->Exit();
    window_.reset();
    // The window joined its own workers; the detached ones end by themselves, before the
    // next case replaces what they use.
    testing_support::WaitFor([] { return RunningWindowWorkers() == 0; });
    EXPECT_EQ(RunningWindowWorkers(), 0);
    headless::ResetScripts();
    ui::ResetSkin();
    ipc::IpcResetForTesting();
    FileLogger::Instance().Stop();
    ResetInstallStateForTesting();
    ResetCtrlFlagBitsForTesting();
    ResetAppDetailCacheForTesting();
  }

  // A window as Exec makes it, without its modal loop: created, and on its first card.
  InstallWindow& Open(bool start = true) {
    window_ = std::make_shared<InstallWindow>();
    ui::CreateParams params;
    params.visible = false;
    EXPECT_TRUE(window_->Create(0, "installer", params));
    if (start) window_->ShowStartUI();
    return *window_;
  }
  void Notice(InstallStateInfo info) {
    window_->OnInstallState(info);
    headless::RunPending();
  }
  void Notice(int32_t state) { Notice(InstallStateInfo(state)); }
  void AppState(const std::string& state, const std::string& progress = "", std::optional<int32_t> error = {}) {
    InstallerAppInstallState s;
    s.app_id = GConfig::Instance().install_params.app_id.value_or("");
    s.state = state;
    s.progress = progress;
    s.error_code = error;
    window_->OnAppInstallState(s);
    headless::RunPending();
  }
  bool Click(const std::string& control) {
    const bool reached = headless::Click(window_->GetHWND(), control);
    headless::RunPending();
    return reached;
  }
  template <class T = ui::Control>
  T* Ctl(const std::string& name) {
    return window_->Find<T>(name);
  }
  std::string Text(const std::string& name) { return Ctl(name)->GetText(); }
  int Progress() { return Ctl<ui::Progress>("installing_progress")->GetValue(); }
  bool Visible(const std::string& name) { return Ctl(name)->IsVisible(); }
  bool Closed() { return window_->GetCloseCode().has_value(); }

  // Runs the UI thread's queue until `done` (or a limit far beyond what it needs).
  bool PumpUntil(const std::function<bool()>& done) {
    return testing_support::WaitFor([&] {
      headless::RunPending();
      return done();
    });
  }
  static std::string Log() {
    std::string log;
    platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
    return log;
  }
  // The store's stand-in: a copy of the messaging peer named as the store's program, so the
  // process list shows it, answering the store-state query with `state`.
  std::unique_ptr<ipc_test::PeerProcess> StartStore(const nlohmann::json& state) {
    namespace fs = std::filesystem;
    const std::string exe = machine_.host() + "/store/MorvaneStore.exe";
    fs::create_directories(fs::path(exe).parent_path());
    fs::copy_file(ipc_test::PeerPath(), exe, fs::copy_options::overwrite_existing);
    auto store = std::make_unique<ipc_test::PeerProcess>(
        exe, std::vector<std::string>{"--type", std::to_string(ipc::AppStore), "--answer", "1=" + state.dump()});
    EXPECT_TRUE(store->WaitEvent("ready"));
    return store;
  }
  // The store's environment-check message to the installer.
  static void SendCheckResult(ipc_test::PeerProcess& store, int result) {
    store.Write("send " + std::to_string(ipc::Installer) + " 50005 {\"result\":" + std::to_string(result) + "}");
    auto sent = store.WaitEvent("sent");
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << result;
  }
  static size_t Count(const std::string& call) {
    const auto calls = g_rec.Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  std::shared_ptr<ui::ManualClock> clock_ = std::make_shared<ui::ManualClock>(0);
  std::shared_ptr<InstallWindow> window_;
};

// ------------------------------------------------------------------ small services

TEST(WindowFormat, ByteSizesTakeTheLargestUnitWithTwoDecimals) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 B"},          {1023, "1023.00 B"},           {1024, "1.00 KB"},
      {1536, "1.50 KB"},      {1ull << 20, "1.00 MB"},      {1ull << 30, "1.00 GB"},
      {21474836480ull, "20.00 GB"}, {(1ull << 40) * 3 / 2, "1.50 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

TEST(WindowFormat, ComponentNamesByTypeWithOtherOutsideTheList) {
  EXPECT_EQ(ComponentTypeDisplayName(1), "拾光盒组件");
  EXPECT_EQ(ComponentTypeDisplayName(6), "KVX小程序组件");
  EXPECT_EQ(ComponentTypeDisplayName(7), "Other");
  EXPECT_EQ(ComponentTypeDisplayName(-1), "Other");
}

// The installer's own waits of the hand-overs end early at a stop request.
TEST(WindowWaits, TheInstallersWaitEndsWhenItsStopIsRequested) {
  std::stop_source stop;
  std::thread waiter([token = stop.get_token()] { DefaultWindowServices().sleep_ms(3'600'000, token); });
  stop.request_stop();
  waiter.join();  // an hour's wait that missed the stop would hold the case to its time limit
}

// ------------------------------------------------------------------ cards

TEST_F(WindowTest, StartCardShowsTheLayoutSetUpAndTheBrandHint) {
  InstallWindow& w = Open();
  EXPECT_EQ(w.current_card(), "install_start_card");
  EXPECT_FALSE(Ctl("title_tag_label")->IsOwnVisible());
  EXPECT_FALSE(Ctl("main_logo_tag_label")->IsOwnVisible());
  EXPECT_EQ(Ctl("mini_btn")->GetPadding(), (ui::Rect{340, 16, 0, 0}));
  EXPECT_EQ(Text("installing_brand_hint"), "维创移动应用引擎｜Powered by Arvion® Layer Technology and Pellora");
  EXPECT_EQ(Text("install_path_edit"), "C:\\Program Files\\Veltrix\\Morvane");
  EXPECT_EQ(Text("need_space_label"), "所需剩余空间1.00 KB");
  EXPECT_EQ(Text("left_space_label").rfind("可用空间", 0), 0u) << Text("left_space_label");
  EXPECT_TRUE(Visible("main_logo_card"));
  EXPECT_FALSE(Visible("custom_install_card"));
  EXPECT_FALSE(Ctl<ui::Button>("install_btn")->IsEnabled());
  EXPECT_TRUE(window_->HasTimer(Ctl("left_space_label"), kFreeSpaceTimerId));
  EXPECT_TRUE(w.window_ready());
  EXPECT_TRUE(Has(g_rec.Events(), "dt_imp install_start_card install_btn"));
}

TEST_F(WindowTest, AgreementEnablesTheInstallButtonAndReportsEachToggle) {
  Open();
  ASSERT_TRUE(Click("authorize_option"));
  EXPECT_TRUE(Ctl<ui::Button>("install_btn")->IsEnabled());
  EXPECT_TRUE(GConfig::Instance().authorized);
  EXPECT_EQ(Ctl<ui::Button>("install_btn")->GetTextColor(), 0xFFFFFFFFu);
  ASSERT_TRUE(Click("authorize_option"));
  EXPECT_FALSE(Ctl<ui::Button>("install_btn")->IsEnabled());
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck install_start_card authorize_option enable"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck install_start_card authorize_option disable"));
  ASSERT_TRUE(Click("agreement_label"));
  ASSERT_TRUE(Click("policy_label"));
  EXPECT_TRUE(Has(g_rec.Calls(), "open " + UserAgreementUrl()));
  EXPECT_TRUE(Has(g_rec.Calls(), "open " + PrivacyPolicyUrl()));
}

// Too little space turns the free-space text red; only the special-cased apps also keep the
// install button disabled.
TEST_F(WindowTest, ShortSpaceHoldsTheButtonOnlyForTheSpecialCasedApps) {
  const std::pair<const char*, bool> cases[] = {{"com.example.game", true}, {"com.vovavodi.game.starfall", false}};
  for (const auto& [app, enabled] : cases) {
    GConfig::Instance().install_params.app_id = app;
    GConfig::Instance().disk_space_required = 1ull << 60;
    Open();
    EXPECT_FALSE(window_->free_space_sufficient());
    EXPECT_EQ(Ctl<ui::Label>("left_space_label")->GetTextColor(), 0xFFFF5F5Du);
    EXPECT_EQ(Text("left_space_label").rfind("剩余", 0), 0u) << Text("left_space_label");
    ASSERT_TRUE(Click("authorize_option"));
    EXPECT_EQ(Ctl<ui::Button>("install_btn")->IsEnabled(), enabled) << app;
  }
}

// The custom card's height by the required space and the engine flag; toggling back always
// restores 480, and each way reports the custom card.
TEST_F(WindowTest, CustomCardHeightsAndTheWayBack) {
  struct Case {
    uint64_t required;
    uint32_t flags;
    int height;
    bool options;
  };
  const Case cases[] = {{1024, 0, 596, true}, {0, 0, 580, true}, {1024, 2, 580, false}, {0, 2, 564, false}};
  for (const Case& k : cases) {
    GConfig::Instance().disk_space_required = k.required;
    GConfig::Instance().ctrl_flags = k.flags;
    InstallWindow& w = Open();
    ASSERT_TRUE(Click("expand_btn"));
    EXPECT_EQ(w.current_card(), "custom_install_card");
    EXPECT_EQ(w.GetHeight(), k.height) << k.required << " " << k.flags;
    EXPECT_EQ(Visible("options_panel"), k.options);
    EXPECT_EQ(Ctl<ui::Button>("expand_btn")->GetNormalImage(), "img/expand_up_btn_normal.png");
    ASSERT_TRUE(Click("expand_label"));
    EXPECT_EQ(w.current_card(), "install_start_card");
    EXPECT_EQ(w.GetHeight(), 480);
    EXPECT_FALSE(Visible("custom_install_card"));
    w.ShowCard("install_start_card", "install_start_card");  // nothing
    EXPECT_EQ(w.GetHeight(), 480);
  }
  const auto events = g_rec.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "dt_clck install_start_card expand_btn"), 8);
  EXPECT_EQ(std::count(events.begin(), events.end(), "dt_imp custom_install_card browse_btn"), 4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "dt_imp_end custom_install_card browse_btn"), 4);
}

TEST_F(WindowTest, FolderChoiceAddsTheProductFolderAndStartSetsTheDataFolders) {
  platform::CreateDirectories("C:\\Games");
  Open();
  ASSERT_TRUE(Click("expand_btn"));
  headless::ScriptFolder(std::string("C:\\Games"));
  ASSERT_TRUE(Click("browse_btn"));
  EXPECT_EQ(Text("install_path_edit"), "C:\\Games\\Morvane");
  EXPECT_EQ(window_->chosen_install_folder(), "C:\\Games\\Morvane");
  headless::ScriptFolder(std::nullopt);  // cancelled: nothing changes
  ASSERT_TRUE(Click("browse_btn"));
  EXPECT_EQ(Text("install_path_edit"), "C:\\Games\\Morvane");
  // A lower-case path is no drive letter the check accepts: refused with the advice box.
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  headless::ScriptFolder(std::string("c:\\Games"));
  ASSERT_TRUE(Click("browse_btn"));
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].texts["title_label"], "安装建议");
  EXPECT_NE(boxes[0].texts["content_label"].find("该目录所在的c盘不是 NTFS 格式分区"), std::string::npos);
  EXPECT_EQ(Text("install_path_edit"), "C:\\Games\\Morvane");
  ASSERT_TRUE(Click("desktop_link_option"));  // off
  EXPECT_TRUE(GConfig::Instance().desktop_link_touched);
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck custom_install_card desktop_link_option disable"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck custom_install_card browse_btn"));
}

TEST_F(WindowTest, InstallButtonLeavesForTheInstallingCardWithTheCarousel) {
  InstallWindow& w = Open();
  ASSERT_TRUE(Click("authorize_option"));
  ASSERT_TRUE(Click("expand_btn"));
  // Without a job the window shows the finished installation and completes at once.
  ASSERT_TRUE(Click("install_btn"));
  EXPECT_TRUE(Visible("installing_card"));
  EXPECT_FALSE(Visible("custom_install_card"));
  EXPECT_EQ(w.GetHeight(), 480);
  EXPECT_EQ(Ctl("display_card")->GetBkImage(), "img/carousel_0.png");
  EXPECT_EQ(Text("installing_precent_label"), "正在安装拾光盒组件，请稍候...");
  EXPECT_EQ(Progress(), 100);
  EXPECT_TRUE(Closed());  // complete, no app: the store is launched and the window leaves
  EXPECT_TRUE(Has(g_rec.Events(), "dt_imp installing_card feedback_icon"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_imp_end install_start_card install_btn"));
}

TEST_F(WindowTest, CarouselTimerAndDotsCycleThroughTheSkinPictures) {
  InstallWindow& w = Open(false);
  w.ShowCard("install_start_card", "installing_card");
  ASSERT_TRUE(window_->HasTimer(Ctl("installing_card"), kCarouselTimerId));
  for (uint32_t i = 1; i <= 5; ++i) {
    clock_->Advance(5000);
    headless::RunPending();
    EXPECT_EQ(w.carousel_index(), i & 3);
    EXPECT_EQ(Ctl("display_card")->GetBkImage(), "img/carousel_" + std::to_string(i & 3) + ".png");
    EXPECT_EQ(Ctl<ui::Button>("carousel_" + std::to_string(i & 3) + "_btn")->GetNormalImage(),
              "img/carousel_enable_btn.png");
  }
  ASSERT_TRUE(Click("carousel_3_btn"));
  EXPECT_EQ(w.carousel_index(), 3u);
  EXPECT_EQ(Ctl<ui::Button>("carousel_1_btn")->GetNormalImage(), "img/carousel_disable_btn.png");
}

// ------------------------------------------------------------------ job notices

struct NoticeCase {
  int32_t state;
  std::optional<double> percent;
  std::optional<int32_t> type;
  uint32_t flags;
  const char* text;
  int progress;
};

TEST_F(WindowTest, ProgressNoticesSetTextAndBarByTheScale) {
  const NoticeCase cases[] = {
      {kStateDownloading, 50, std::nullopt, 4, "9.00% 正在下载拾光盒组件，请稍候...", 9},
      {kStateDownloading, 50, 2, 0, "50.00% 正在下载虚拟化组件，请稍候...", 50},
      {kStateDownloading, std::nullopt, 3, 0, "0.00% 正在下载Android子系统，请稍候...", 0},
      {kStateInstalling, std::nullopt, std::nullopt, 4, "正在安装拾光盒组件，请稍候...", 18},
      {kStateInstalling, 30, 5, 0, "正在安装云游戏组件，请稍候...", 100},
  };
  for (const NoticeCase& k : cases) {
    GConfig::Instance().ctrl_flags = k.flags;
    Open(false);
    InstallStateInfo info(k.state);
    info.percent = k.percent;
    info.component_type = k.type;
    Notice(info);
    EXPECT_EQ(Text("installing_precent_label"), k.text);
    EXPECT_EQ(Progress(), k.progress) << k.text;
  }
}

TEST_F(WindowTest, CloseIsLockedWhileInstallingUntilTheTimerOrTheInstalledNotice) {
  auto job_window = std::make_shared<InstallWindow>();
  window_ = job_window;
  auto job = std::make_unique<Install>(job_window);
  const data::Component component{.size = 0, .type = 0, .name = *data::ComponentName::Parse("MorvaneStore"), .url = "", .md5 = "", .version = ""};
  job->set_components({component, component});
  job_window->SetJob(std::move(job));
  ASSERT_TRUE(window_->Create(0, "installer", {}));
  window_->ShowStartUI();
  Notice(kStateInstallStart);
  EXPECT_FALSE(Ctl("close_btn")->IsOwnVisible());
  EXPECT_TRUE(window_->close_disabled());
  EXPECT_FALSE(headless::CloseBySystem(window_->GetHWND()) && Closed());
  headless::RunPending();
  EXPECT_FALSE(Closed());
  EXPECT_TRUE(headless::ModalHistory().empty());  // not even asked
  // Two components: the close button comes back after 40 s.
  clock_->Advance(39999);
  headless::RunPending();
  EXPECT_FALSE(Ctl("close_btn")->IsOwnVisible());
  clock_->Advance(1);
  headless::RunPending();
  EXPECT_TRUE(Ctl("close_btn")->IsOwnVisible());
  EXPECT_FALSE(window_->close_disabled());
  EXPECT_FALSE(window_->HasTimer(Ctl("close_btn"), kCloseButtonTimerId));
  // A later lock does not start the timer again; state 7 lifts it.
  Notice(kStateInstallStart);
  EXPECT_FALSE(window_->HasTimer(Ctl("close_btn"), kCloseButtonTimerId));
  Notice(kStateInstalled);
  EXPECT_TRUE(Ctl("close_btn")->IsOwnVisible());
  EXPECT_FALSE(window_->close_disabled());
}

TEST_F(WindowTest, ExitClosesTheWindowEvenWhileTheCloseButtonIsLocked) {
  Open();
  Notice(kStateInstallStart);
  ASSERT_TRUE(window_->close_disabled());
  window_->Exit();
  headless::RunPending();
  EXPECT_TRUE(Closed());
  EXPECT_EQ(*window_->GetCloseCode(), 1u);
  EXPECT_TRUE(Has(g_rec.Events(), "dt_imp_end install_start_card install_btn"));
  EXPECT_TRUE(headless::ModalHistory().empty());
}

TEST_F(WindowTest, QuitQuestionDeclinedKeepsTheWindowConfirmedUninstallsAFreshInstall) {
  GConfig::Instance().ctrl_flags = 8;
  Open();
  headless::ScriptModalClick("morvane_install_messagebox", "cancel_btn");
  ASSERT_TRUE(Click("close_btn"));
  EXPECT_FALSE(Closed());
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].texts["title_label"], "退出安装");
  EXPECT_EQ(boxes[0].texts["content_label"], "确定要退出安装维创拾光盒程序吗？");
  EXPECT_EQ(boxes[0].owner, window_->GetHWND());
  EXPECT_FALSE(Has(g_rec.Calls(), "uninstall"));

  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  ASSERT_TRUE(Click("close_btn"));
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(Has(g_rec.Calls(), "uninstall"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck install_start_card close_btn"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck quit_install_card confirm_btn"));
}

TEST_F(WindowTest, QuitWhileTheStoreInstallsTheAppHandsItToTheStoreOnceMore) {
  GConfig::Instance().install_params.app_id = "com.example.game";
  Open(false);
  window_->ShowCard("install_start_card", "installing_card");
  AppState("app_downloading", "0.5");
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  ASSERT_TRUE(Click("close_btn"));
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(Has(g_rec.Calls(), "market_install 0"));
}

struct FailureCase {
  int32_t install_ui;
  int32_t error_code;
  const char* text;
};

TEST_F(WindowTest, FailureShowsItsTextInRedAndKeepsTheWindow) {
  const FailureCase cases[] = {{0, 5, "安装失败，请重试"},
                               {0, 2, "网络下载失败，请检查网络后重新安装"},
                               {0, 1, "网络下载失败，请检查网络后重新安装"},
                               {0, 6, "网络下载失败，请检查网络后重新安装"},
                               {1, 2, "安装失败，请重新尝试下载"}};
  for (const FailureCase& k : cases) {
    GConfig::Instance().install_ui = k.install_ui;
    GConfig::Instance().error_code = k.error_code;
    Open();
    Notice(kStateInstallStart);
    Notice(k.error_code == 5 ? kStateCancelled : kStateError);
    EXPECT_EQ(Text("installing_precent_label"), k.text);
    EXPECT_EQ(Ctl<ui::Label>("installing_precent_label")->GetTextColor(), 0xFFFF0055u);
    EXPECT_TRUE(Ctl("close_btn")->IsOwnVisible());
    EXPECT_FALSE(Closed());
  }
}

TEST_F(WindowTest, FailureWithUninstallFlagShowsTheBoxUninstallsAndExits) {
  GConfig::Instance().ctrl_flags = 8;
  GConfig::Instance().install_params.display_name = "星河";
  Open();
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  Notice(kStateError);
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "星河");
  EXPECT_EQ(boxes[0].texts["content_label"], "请重新安装");
  EXPECT_EQ(boxes[0].texts["confirm_btn"], "取消安装");
  EXPECT_FALSE(Has(boxes[0].visible, "cancel_btn"));
  EXPECT_EQ(Ctl("confirm_btn") ? 0 : 1, 1);  // the box's controls are its own
  EXPECT_TRUE(Has(g_rec.Calls(), "uninstall"));
  EXPECT_TRUE(Closed());
}

TEST_F(WindowTest, OtherInstallerAndHandOverEndTheWindow) {
  Open();
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  Notice(kStateOtherInstaller);
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, 0u);
  EXPECT_EQ(boxes[0].texts["title_label"], "下载提示");
  EXPECT_EQ(boxes[0].texts["content_label"], "检测到有另一安装进程运行中。");
  EXPECT_TRUE(Closed());
  Open();
  Notice(kStateHandedOver);
  EXPECT_TRUE(Closed());
}

TEST_F(WindowTest, OnlyTheFirstEnvironmentResultOfARequestedCheckCounts) {
  GConfig::Instance().ctrl_flags = 1;
  GConfig::Instance().install_params.app_id = "com.example.game";
  Open(false);
  window_->ShowCard("install_start_card", "installing_card");
  {
    std::lock_guard lk(g_rec.mu);
    g_rec.store_running = true;  // the store-wait thread polls until the store is gone
  }
  Notice(kStateEnvCheckPassed);
  EXPECT_TRUE(Has(g_rec.Calls(), "market_install 0"));
  Notice(kStateEnvNotSupported);  // discarded
  EXPECT_TRUE(headless::ModalHistory().empty());
  EXPECT_FALSE(Closed());
  // The store-wait thread: 5 s, then every 5 s until the store is gone, then the hand-over.
  {
    std::lock_guard lk(g_rec.mu);
    g_rec.store_running = false;
  }
  for (int i = 0; i < 400 && !Closed(); ++i) {
    headless::RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(Has(g_rec.Events(), "dt_imp install_complete_card complete_btn"));
  const auto calls = g_rec.Calls();
  EXPECT_GE(std::count(calls.begin(), calls.end(), "sleep 5000"), 2);
}

TEST_F(WindowTest, EnvironmentResultWithoutARequestIsDiscarded) {
  Open();
  Notice(kStateEnvCheckCancelled);
  EXPECT_FALSE(Closed());
}

TEST_F(WindowTest, EnvironmentNotSupportedShowsItsMessageUninstallsAFreshInstallAndExits) {
  GConfig::Instance().ctrl_flags = 1 | 8;
  Open();
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  InstallStateInfo info(kStateEnvNotSupported);
  info.message = "显卡不支持";
  Notice(info);
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].texts["title_label"], "显卡不支持");
  EXPECT_EQ(boxes[0].texts["content_label"], "当前设备无法运行软件，期待您再次回来");
  EXPECT_TRUE(Has(g_rec.Calls(), "uninstall"));
  EXPECT_TRUE(Closed());
}

// ------------------------------------------------------------------ store's app states

struct AppCase {
  const char* state;
  const char* progress;
  uint32_t flags;
  const char* text;
  int bar;
  bool close_visible;
};

TEST_F(WindowTest, AppStatesMoveTextBarAndCloseButton) {
  const AppCase cases[] = {
      {"app_downloading", "0.5", 4, "59.00% 正在下载，请稍候...", 59, true},
      {"app_downloading", "0.95", 4, "95.90% 正在下载，请稍候...", 95, false},
      {"app_downloading", "0.3", 0, "100.00% 正在下载，请稍候...", 100, true},
      {"app_download_complete", "", 0, "100.00% 正在下载，请稍候...", 0, false},
      {"app_installing", "", 4, "正在安装，请稍候...", 100, false},
  };
  for (const AppCase& k : cases) {
    GConfig::Instance().ctrl_flags = k.flags;
    GConfig::Instance().install_params.app_id = "com.example.game";
    Open(false);
    AppState(k.state, k.progress);
    EXPECT_EQ(Text("installing_precent_label"), k.text) << k.state;
    EXPECT_EQ(Progress(), k.bar) << k.state;
    EXPECT_EQ(Ctl("close_btn")->IsOwnVisible(), k.close_visible) << k.state;
  }
}

TEST_F(WindowTest, AppStatesOfAnotherAppOrUnreadableProgressChangeNothing) {
  GConfig::Instance().install_params.app_id = "com.example.game";
  Open(false);
  InstallerAppInstallState other;
  other.app_id = "com.example.other";
  other.state = "app_download_pause";
  window_->OnAppInstallState(other);
  headless::RunPending();
  for (const char* text : {"not a number", "1e999", "inf", "-inf", "nan", "NaN", "infinity", ""}) {
    AppState("app_downloading", text);
    EXPECT_EQ(Progress(), 0) << text;
  }
  EXPECT_TRUE(testing_support::WaitFor([] { return Log().find("app progress not a number: nan") != std::string::npos; }));
  EXPECT_EQ(Text("installing_precent_label"), "0.00% 正在下载，请稍候...");
  AppState("app_download_pause");  // before the store took the app: only logged
  EXPECT_FALSE(Closed());
  // Once the store has the app, a pause closes the window through the quit question.
  AppState("app_downloading", "0.2");
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  AppState("app_download_pause");
  EXPECT_TRUE(Closed());
  EXPECT_EQ(headless::ModalHistory().size(), 1u);
}

TEST_F(WindowTest, AppErrorShowsItsCodeWithTheUninstallFlagElseCompletes) {
  GConfig::Instance().install_params.app_id = "com.example.game";
  GConfig::Instance().ctrl_flags = 8;
  Open(false);
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  AppState("app_install_error");
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].texts["content_label"], "请重新安装，错误码0");
  EXPECT_TRUE(Has(g_rec.Calls(), "uninstall"));
  EXPECT_TRUE(Closed());

  GConfig::Instance().ctrl_flags = 0;
  Open(false);
  window_->ShowCard("install_start_card", "installing_card");
  AppState("app_download_error", "", 7);
  EXPECT_TRUE(Has(g_rec.Events(), "dt_imp install_complete_card complete_btn"));
  EXPECT_TRUE(Closed());
}

TEST_F(WindowTest, AppInstallCompleteLaunchesTheStoreAndExits) {
  GConfig::Instance().install_params.app_id = "com.example.game";
  Open(false);
  AppState("app_install_complete");
  EXPECT_TRUE(Closed());
}

// ------------------------------------------------------------------ completion and hand-over

TEST_F(WindowTest, CompletionWithProgressAndEnvCheckSavesTheTaskAndOpensTheDeviceCheck) {
  GConfig& c = GConfig::Instance();
  c.install_params.app_id = "com.example.game";
  c.ctrl_flags = 1 | 4;
  Open(false);
  Notice(kStateComplete);
  EXPECT_FALSE(Closed());
  const auto calls = g_rec.Calls();
  bool found = false;
  for (const auto& call : calls) {
    if (call == "market_ex morvane://client/openDeviceCheck?isSdk=false&source=installer&pkgname=com.example.game"
                "&silent=1&report_info=" +
                    base::UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})"))
      found = true;
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(calls);
  EXPECT_EQ(Count("env_watcher 0"), 1u);  // the store did not run
}

// The Run value starts the installer at the next logon only for a task it can find: it is
// registered with a saved task and never beside a save refused at the limit.
TEST_F(WindowTest, TheRunValueComesOnlyWithASavedTask) {
  namespace aci = auto_continue_install;
  constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  GConfig& c = GConfig::Instance();
  for (uint32_t continued : {0u, 1u, 2u}) {
    SCOPED_TRACE(continued);
    platform::RegDeleteValue(platform::RegHive::kCurrentUser, kRunKey, "MorvaneInstaller");
    platform::DeleteFileAt(aci::ContinueInstallTaskPath());
    c.install_params.app_id = "com.example.game";
    c.install_params.auto_start_market = 0;  // the store does not start by itself at logon
    c.ctrl_flags = 1 | 4;
    c.continue_count = continued;
    Open(false);
    Notice(kStateComplete);
    const bool saved = continued < 2;
    const auto task = aci::TryGetContinueInstallTaskInfo();
    EXPECT_EQ(task.has_value(), saved);
    if (task) {
      EXPECT_EQ(task->count, static_cast<int32_t>(continued + 1));
    }
    EXPECT_EQ(base::ReadRegString(platform::RegHive::kCurrentUser, kRunKey, "MorvaneInstaller").empty(), !saved);
    window_.reset();
  }
}

// "%XX" back to its byte.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The device check goes to the running store (its stand-in) over messaging with the app id
// as one encoded value, whatever the id holds: characters of the URL's own syntax, a blank,
// non-ASCII text, bytes that are not UTF-8 (which the continue-install task, written as
// JSON before, takes with their replacement).
TEST_F(WindowTest, TheDeviceCheckCarriesTheAppIdAsOneEncodedValueWhateverItHolds) {
  ipc::InitIpcOnce(ipc::Installer);
  WindowServices services = RecordingServices();
  services.launch_market_ex = DefaultWindowServices().launch_market_ex;
  SetWindowServices(services);
  auto store = StartStore(nlohmann::json::object());
  for (const std::string app_id : {std::string("com.example.game&pkgname=evil=1#frag x 游戏"), std::string("\xFF\xFE")}) {
    SCOPED_TRACE(nlohmann::json(app_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    GConfig& c = GConfig::Instance();
    c.install_params.app_id = app_id;
    c.ctrl_flags = 1 | 4;
    c.continue_count = 0;
    Open(false);
    Notice(kStateComplete);
    std::optional<nlohmann::json> packet;
    while ((packet = store->WaitEvent("packet")) && (*packet)["packet"]["msg_id"] != 10003) {
    }
    ASSERT_TRUE(packet) << store->raw();
    const nlohmann::json& data = (*packet)["packet"]["data"];
    const std::string url =
        (data.is_string() ? nlohmann::json::parse(data.get<std::string>()) : data).value("content", "");
    const size_t query = url.find('?');
    ASSERT_EQ(url.substr(0, query), "morvane://client/openDeviceCheck");
    std::vector<std::string> pkgnames;
    std::stringstream pairs(url.substr(query + 1));
    for (std::string pair; std::getline(pairs, pair, '&');)
      if (pair.rfind("pkgname=", 0) == 0) pkgnames.push_back(PercentDecoded(pair.substr(8)));
    EXPECT_EQ(pkgnames, std::vector<std::string>{app_id}) << url;
    EXPECT_EQ(url.find('#'), std::string::npos) << url;
    EXPECT_EQ(url.find(' '), std::string::npos) << url;
    // The continue-install task was saved with the app's parameters.
    const auto task = auto_continue_install::TryGetContinueInstallTaskInfo();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->count, 1);
    EXPECT_EQ(nlohmann::json::parse(task->installer_param).value("app_id", ""),
              app_id[0] == '\xFF' ? "\uFFFD\uFFFD" : app_id);
    window_->Exit();
    headless::RunPending();
    window_.reset();
  }
  store->Write("exit");
  store->Wait();
  ipc::IpcShutdown(false);
}

TEST_F(WindowTest, ImagesLeftByAnOlderInstallersHandOverAreTheOnesShown) {
  GConfig& c = GConfig::Instance();
  c.install_params.app_id = "com.example.game";
  ReleaseResourceForSelfUpdate();  // as the older installer leaves them
  c.use_outer_resource = true;
  Open();
  auto outer = [](const char* name) { return BuildInstallerResPath("com.example.game", name); };
  EXPECT_EQ(Ctl("app_label")->GetBkImage(), outer("img/app_logo.png"));
  auto* install = Ctl<ui::Button>("install_btn");
  EXPECT_EQ(install->GetNormalImage(), outer("img/main_app_btn_normal.png"));
  EXPECT_EQ(install->GetHotImage(), outer("img/main_app_btn_hover.png"));
  EXPECT_EQ(install->GetDisabledImage(), outer("img/main_app_btn_disable.png"));
}

// ------------------------------------------------------------------ environment-check watcher

TEST_F(WindowTest, WatcherFollowsTheStoresCheckAndStopsAtItsFirstResult) {
  ipc::InitIpcOnce(ipc::Installer);
  SetWindowServices(ServicesWithWatcher());
  GConfig& c = GConfig::Instance();
  c.install_params.app_id = "com.example.game";
  c.ctrl_flags = 1 | 4;
  auto store = StartStore({{"state", true}, {"webview_loaded", true}});
  Open(false);
  window_->ShowCard("install_start_card", "installing_card");
  // The store's check sends its heartbeat; the watcher's passes succeed while it is fresh.
  SendCheckResult(*store, 1);
  ASSERT_TRUE(testing_support::WaitFor([] { return EnvCheckHeartbeatTime.load() != 0; }));
  Notice(kStateComplete);
  ASSERT_EQ(Count("env_watcher 0"), 1u);  // started before the store was seen: web view first
  ASSERT_TRUE(testing_support::WaitFor([&] {
    SendCheckResult(*store, 1);
    return Log().find("check env working success") != std::string::npos;
  }));
  // The check passes: the first result stops the watcher and the store takes the app.
  SendCheckResult(*store, 3);
  ASSERT_TRUE(PumpUntil([] { return Count("market_install 0") == 1; }));
  const size_t passes = Count("watch_sleep 2000");
  // The store-wait thread finds no store process (as the window asks) and completes.
  ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
  EXPECT_EQ(Count("watch_sleep 2000"), passes);  // joined: no pass after the result
  EXPECT_TRUE(headless::ModalHistory().empty());
  store->Write("exit");
  EXPECT_EQ(store->Wait(), 0);
  ipc::IpcShutdown(false);
  FileLogger::Instance().Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("app store process exist"), std::string::npos);
  EXPECT_NE(log.find("check environ thread stoped"), std::string::npos);
  EXPECT_EQ(log.find("notify time out"), std::string::npos);
}

TEST_F(WindowTest, ACheckThatNeverReportsEndsTheWindowWithTheWatchersTimeOut) {
  ipc::InitIpcOnce(ipc::Installer);
  SetWindowServices(ServicesWithWatcher());
  GConfig& c = GConfig::Instance();
  c.install_params.app_id = "com.example.game";
  c.ctrl_flags = 1 | 4 | 8;
  {
    std::lock_guard lk(g_rec.mu);
    g_rec.store_running = true;
  }
  // The store answers that its check runs, but no heartbeat ever comes.
  auto store = StartStore({{"state", true}, {"webview_loaded", true}});
  Open(false);
  window_->ShowCard("install_start_card", "installing_card");
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  Notice(kStateComplete);
  ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
  EXPECT_EQ(Count("env_watcher 1"), 1u);
  // 16 failed passes, 2 s apart, then the notice {11}: the box, the uninstall, the exit.
  EXPECT_EQ(Count("watch_sleep 2000"), 15u);
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].texts["title_label"], "环境检测不支持");
  EXPECT_EQ(boxes[0].texts["content_label"], "当前设备无法运行软件，期待您再次回来");
  EXPECT_TRUE(Has(g_rec.Calls(), "uninstall"));
  EXPECT_FALSE(Has(g_rec.Calls(), "market_install 0"));
  store->Write("exit");
  EXPECT_EQ(store->Wait(), 0);
  ipc::IpcShutdown(false);
  FileLogger::Instance().Stop();
  const std::string log = Log();
  EXPECT_EQ(log.find("app store process exist"), std::string::npos);  // the web-view phase was skipped
  EXPECT_NE(log.find("query store state failed. timestamp not match"), std::string::npos);
  EXPECT_NE(log.find("check env working failed to many times. notify time out"), std::string::npos);
}

TEST_F(WindowTest, CompletionWithProgressButNoCheckHandsTheAppToTheStore) {
  GConfig& c = GConfig::Instance();
  c.install_params.app_id = "com.example.game";
  c.ctrl_flags = 4;
  Open(false);
  Notice(kStateComplete);
  EXPECT_TRUE(Has(g_rec.Calls(), "market_install 0"));
  EXPECT_FALSE(Closed());
}

// The store-wait thread polls for as long as the store runs; the window that goes stops it
// and joins it, so nothing of the window runs after it.
TEST_F(WindowTest, AWindowThatGoesStopsItsStoreWaitWhileTheStoreRuns) {
  GConfig& c = GConfig::Instance();
  c.install_params.app_id = "com.example.game";
  c.ctrl_flags = 4;
  {
    std::lock_guard lk(g_rec.mu);
    g_rec.store_running = true;
  }
  Open(false);
  Notice(kStateComplete);
  ASSERT_TRUE(Has(g_rec.Calls(), "market_install 0"));
  // Only the store wait is left running, and it polls.
  ASSERT_TRUE(testing_support::WaitFor([] { return RunningWindowWorkers() == 1 && Count("sleep 5000") >= 3; }));
  window_.reset();
  EXPECT_EQ(RunningWindowWorkers(), 0);
  EXPECT_FALSE(Has(g_rec.Events(), "dt_imp install_complete_card complete_btn"));
}

TEST_F(WindowTest, ChildInstallerMessageIsTakenOnceAndNeedsAJob) {
  Open();
  window_->SendMessage(kChildInstallerMsg);
  EXPECT_FALSE(Closed());  // no job: ignored

  auto job_window = std::make_shared<InstallWindow>();
  window_ = job_window;
  job_window->SetJob(std::make_unique<Install>(job_window));
  ASSERT_TRUE(window_->Create(0, "installer", {}));
  window_->SendMessage(kChildInstallerMsg);
  headless::RunPending();
  EXPECT_TRUE(Closed());
  window_->SendMessage(kChildInstallerMsg);  // a second one changes nothing
  const auto calls = g_rec.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "sleep 1000"), 1);
}

TEST_F(WindowTest, NoticesPostedToAClosedWindowAreReleased) {
  Open();
  window_->Exit();
  headless::RunPending();
  ASSERT_TRUE(Closed());
  // The window is gone: the copies are dropped, not leaked (the leak checker watches).
  window_->OnInstallState(InstallStateInfo(kStateDownloading));
  InstallerAppInstallState s;
  window_->OnAppInstallState(s);
  headless::RunPending();
}

TEST_F(WindowTest, FeedbackCfgReadyComesAfterTheWindowIsReady) {
  // The fetch may finish before or after the window exists; the window is ready first in
  // either case and the group it shows is the fetched one.
  Open();
  for (int i = 0; i < 200 && window_->GroupConfig().kvx_number != "123456789"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(window_->GroupConfig().kvx_number, "123456789");
  headless::RunPending();
}

// ------------------------------------------------------------------ boxes

TEST_F(WindowTest, MessageBoxButtonsByTheirTexts) {
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  EXPECT_EQ(ShowTinyMessageBox(0, "c", "none_card", "T", "X", DefaultKvxGroupConfig(), "好", ""), kBoxConfirm);
  headless::ScriptModal("morvane_install_messagebox", [](ui::WindowImplBase& box) {
    EXPECT_EQ(box.FindControl("confirm_btn")->GetPadding(), (ui::Rect{196, 0, 0, 0}));
    headless::Click(box.GetHWND(), "close_btn");
  });
  EXPECT_EQ(ShowTinyMessageBox(0, "c", "none_card", "T", "X", DefaultKvxGroupConfig(), "好", ""), kBoxClose);
  headless::ScriptModalClick("morvane_install_messagebox", "cancel_btn");
  EXPECT_EQ(ShowTinyMessageBox(0, "c", "none_card", "T", "X", DefaultKvxGroupConfig(), "", "不"), kBoxSecond);
  // The feedback link opens the group with diagnosis and leaves the box open.
  headless::ScriptModal("morvane_install_messagebox", [](ui::WindowImplBase& box) {
    headless::Click(box.GetHWND(), "feedback_label");
    EXPECT_FALSE(box.GetCloseCode());
    headless::Click(box.GetHWND(), "cancel_btn");
  });
  EXPECT_EQ(ShowTinyMessageBox(0, "c", "none_card", "T", "X", {"1", "https://g.example/j"}, "是", "否"), kBoxSecond);
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].title, "维创拾光盒");
  EXPECT_TRUE(Has(boxes[0].visible, "confirm_btn"));
  EXPECT_FALSE(Has(boxes[0].visible, "cancel_btn"));
  EXPECT_FALSE(Has(boxes[2].visible, "confirm_btn"));
  EXPECT_TRUE(Has(boxes[2].visible, "cancel_btn"));
  EXPECT_TRUE(Has(g_rec.Calls(), "open_diag https://g.example/j 1"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck c feedback_label"));
}

TEST_F(WindowTest, FeedbackBoxActsWithDiagnosisUntilItIsCleared) {
  headless::ScriptModalClick("morvane_install_feedback_box", "forum_btn");
  EXPECT_EQ(ShowFeedbackTipBox(0, "installing_card", {"1", "https://g.example/j"}), kBoxSecond);
  headless::ScriptModal("morvane_install_feedback_box", [](ui::WindowImplBase& box) {
    headless::Click(box.GetHWND(), "diagnosis_option");
    headless::Click(box.GetHWND(), "joinkvx_btn");
  });
  EXPECT_EQ(ShowFeedbackTipBox(0, "installing_card", {"1", "https://g.example/j"}), kBoxConfirm);
  EXPECT_TRUE(Has(g_rec.Calls(), "feedback_page 1"));
  // Cleared: the group's link opens all the same, without the diagnosis.
  EXPECT_TRUE(Has(g_rec.Calls(), "open_diag https://g.example/j 0"));
  EXPECT_FALSE(Has(g_rec.Calls(), "open_diag https://g.example/j 1"));
  headless::ScriptModalClick("morvane_install_feedback_box", "joinkvx_btn");
  EXPECT_EQ(ShowFeedbackTipBox(0, "installing_card", {"1", "https://g.example/j"}), kBoxConfirm);
  EXPECT_TRUE(Has(g_rec.Calls(), "open_diag https://g.example/j 1"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck install_feedback_tip_card forum_btn enable"));
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck install_feedback_tip_card joinkvx_btn disable"));
}

TEST_F(WindowTest, FeedbackLinkOnTheInstallingCardOpensTheFeedbackBox) {
  Open(false);
  window_->ShowCard("install_start_card", "installing_card");
  headless::ScriptModalClick("morvane_install_feedback_box", "close_btn");
  ASSERT_TRUE(Click("feedback_icon"));
  auto boxes = headless::ModalHistory();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].texts["title_label"], "问题反馈或建议");
  EXPECT_TRUE(Has(g_rec.Events(), "dt_clck installing_card feedback_icon"));
}


// ------------------------------------------------------------------ analytics, key by key

// The events the builders handed to the reporter, by name and card.
std::vector<morvane_report::ReportParams> EventsOf(const std::string& name, const std::string& card) {
  std::vector<morvane_report::ReportParams> out;
  for (const auto& e : g_rec.reports->Events())
    if (e.name == name && e.params.count("card_id") && e.params.at("card_id") == card) out.push_back(e.params);
  return out;
}
std::vector<std::string> ElementsOf(const std::string& name, const std::string& card) {
  std::vector<std::string> out;
  for (const auto& p : EventsOf(name, card)) out.push_back(p.count("element_id") ? p.at("element_id") : "-");
  return out;
}
std::string Key(const morvane_report::ReportParams& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? "<absent>" : it->second;
}
using Elements = std::vector<std::string>;

// A whole road through the window (start card, agreement, custom card, install, completion)
// as the report service gets it: one event per element of each card, the page of the run on
// every card and click event, the common keys, "legacy" and "setup" where the builders put
// them, "error_code" and "duration_time" only where the installing card is hidden.
TEST_F(WindowTest, CardAndClickEventsCarryTheBuildersKeysOnTheNormalAndTheSdkPage) {
  for (const int32_t install_ui : {0, 1}) {
    SCOPED_TRACE(install_ui);
    g_rec.reports = std::make_unique<testing_support::ReportRecorder>();
    GConfig::Instance().install_ui = install_ui;
    GConfig::Instance().error_code = 0;
    GConfig::Instance().authorized = false;
    const std::string page = install_ui == 1 ? "popup_sdk_install" : "popup_install";
    Open();
    ASSERT_TRUE(Click("authorize_option"));
    ASSERT_TRUE(Click("expand_btn"));
    ASSERT_TRUE(Click("install_btn"));  // no job: the installing card, completion, exit
    ASSERT_TRUE(Closed());

    for (const auto& e : g_rec.reports->Events()) {
      if (e.name != "dt_imp" && e.name != "dt_imp_end" && e.name != "dt_clck") continue;
      SCOPED_TRACE(e.name + " " + Key(e.params, "card_id") + " " + Key(e.params, "element_id"));
      EXPECT_EQ(Key(e.params, "page_id"), page);
      EXPECT_NE(Key(e.params, "element_id"), "<absent>");
      EXPECT_EQ(Key(e.params, "brand_code"), "0");
      EXPECT_EQ(Key(e.params, "disk_strategy"), "-1");
      EXPECT_NE(Key(e.params, "channel_id"), "<absent>");
      EXPECT_NE(Key(e.params, "installer_version"), "<absent>");
    }
    const Elements start = {"close_btn", "mini_btn", "install_btn", "authorize_option", "terms_label", "expand_btn"};
    const Elements custom = {"browse_btn", "start_menu_option", "desktop_link_option", "auto_start_option"};
    EXPECT_EQ(ElementsOf("dt_imp", "install_start_card"), start);
    EXPECT_EQ(ElementsOf("dt_imp", "custom_install_card"), custom);
    EXPECT_EQ(ElementsOf("dt_imp_end", "install_start_card"), start);
    EXPECT_EQ(ElementsOf("dt_imp_end", "custom_install_card"), custom);
    EXPECT_EQ(ElementsOf("dt_imp", "installing_card"), (Elements{"close_btn", "mini_btn", "feedback_icon", "feedback_label"}));
    for (const auto& p : EventsOf("dt_imp", "install_start_card")) EXPECT_EQ(Key(p, "legacy"), "0");
    // "setup" of the agreement: cleared when the card was shown, ticked when it was left.
    EXPECT_EQ(Key(EventsOf("dt_imp", "install_start_card")[3], "setup"), "disable");
    EXPECT_EQ(Key(EventsOf("dt_imp_end", "install_start_card")[3], "setup"), "enable");
    EXPECT_EQ(Key(EventsOf("dt_imp", "custom_install_card")[1], "setup"), "enable");  // start menu link
    for (const auto& p : EventsOf("dt_imp", "installing_card")) {
      EXPECT_EQ(Key(p, "error_code"), "<absent>");
      EXPECT_EQ(Key(p, "duration_time"), "<absent>");
    }
    // The window leaves from the installing card: hidden with the result code and duration,
    // by the page's own reporter.
    const Elements installing_hidden = install_ui == 1
                                           ? Elements{"none_element", "close_btn"}
                                           : Elements{"close_btn", "mini_btn", "feedback_icon", "feedback_label"};
    EXPECT_EQ(ElementsOf("dt_imp_end", "installing_card"), installing_hidden);
    for (const auto& p : EventsOf("dt_imp_end", "installing_card")) {
      EXPECT_EQ(Key(p, "error_code"), "0");
      EXPECT_EQ(Key(p, "duration_time"), "0");
    }
    // Clicks: the card that holds the control and the element, with the extra keys (without a
    // job the install button starts nothing, and reports nothing).
    const auto clicks = EventsOf("dt_clck", "install_start_card");
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(Key(clicks[0], "element_id"), "authorize_option");
    EXPECT_EQ(Key(clicks[0], "setup"), "enable");
    EXPECT_EQ(Key(clicks[1], "element_id"), "expand_btn");
    window_.reset();
  }
}

// Leaving the window reports the card on show hidden, by the page's reporter: the SDK page has
// its own start card and none for the custom card.
TEST_F(WindowTest, ExitReportsTheCurrentCardHiddenByThePagesReporter) {
  const struct {
    int32_t install_ui;
    bool custom;
    const char* card;
    Elements elements;
  } cases[] = {
      {0, false, "install_start_card", {"close_btn", "mini_btn", "install_btn", "authorize_option", "terms_label", "expand_btn"}},
      {0, true, "custom_install_card", {"browse_btn", "start_menu_option", "desktop_link_option", "auto_start_option"}},
      {1, false, "install_start_card", {"install_btn", "cancel_btn", "authorize_option", "terms_label", "close_btn"}},
      {1, true, "custom_install_card", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.card) + " " + std::to_string(k.install_ui));
    GConfig::Instance().install_ui = k.install_ui;
    Open();
    if (k.custom) ASSERT_TRUE(Click("expand_btn"));
    g_rec.reports = std::make_unique<testing_support::ReportRecorder>();
    window_->Exit();
    headless::RunPending();
    EXPECT_EQ(ElementsOf("dt_imp_end", k.card), k.elements);
    for (const auto& p : EventsOf("dt_imp_end", k.card)) EXPECT_EQ(Key(p, "error_code"), "<absent>");
    window_.reset();
  }
}

// The quit box: its five elements shown and hidden with the source card and the result code;
// the decline without, the confirm with "duration_time".
TEST_F(WindowTest, QuitBoxEventsCarryTheSourceCardAndTheResultCode) {
  GConfig::Instance().error_code = 7;
  Open();
  headless::ScriptModalClick("morvane_install_messagebox", "cancel_btn");
  ASSERT_TRUE(Click("close_btn"));
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  ASSERT_TRUE(Click("close_btn"));
  ASSERT_TRUE(Closed());
  const Elements box = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"};
  Elements twice = box;
  twice.insert(twice.end(), box.begin(), box.end());
  EXPECT_EQ(ElementsOf("dt_imp", "quit_install_card"), twice);
  EXPECT_EQ(ElementsOf("dt_imp_end", "quit_install_card"), twice);
  for (const auto& p : EventsOf("dt_imp", "quit_install_card")) {
    EXPECT_EQ(Key(p, "source_card_id"), "install_start_card");
    EXPECT_EQ(Key(p, "error_code"), "7");
    EXPECT_EQ(Key(p, "page_id"), "popup_install");
  }
  const auto clicks = EventsOf("dt_clck", "quit_install_card");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(Key(clicks[0], "element_id"), "cancel_btn");
  EXPECT_EQ(Key(clicks[0], "duration_time"), "<absent>");
  EXPECT_EQ(Key(clicks[1], "element_id"), "confirm_btn");
  EXPECT_EQ(Key(clicks[1], "duration_time"), "0");
  EXPECT_EQ(Key(clicks[1], "source_card_id"), "install_start_card");
  EXPECT_EQ(Key(clicks[1], "error_code"), "7");
  // The window's own close click, on its card.
  const auto closes = EventsOf("dt_clck", "install_start_card");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(Key(closes[0], "element_id"), "close_btn");
}

// ------------------------------------------------------------------ the back end's app card and pictures

// The window against the back-end service: the app card through FetchAppDetailCached and the
// pictures through the project's transports (the settings' CA and resolver override, the call
// monitor, WinHTTP after libcurl).
class WindowBackendTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    files_ = machine_.host() + "/served";
    std::filesystem::create_directories(files_);
    testing_support::BackendPeer::Options options;
    options.archives = files_;
    peer_ = std::make_unique<testing_support::BackendPeer>(machine_.host() + "/backend", options);
    ASSERT_TRUE(peer_->ok());
    peer_->Configure();
    WindowServices s = RecordingServices();
    const WindowServices installer = DefaultWindowServices();
    s.fetch_app_detail = installer.fetch_app_detail;
    s.download = installer.download;
    SetWindowServices(s);
  }
  void TearDown() override {
    WindowTest::TearDown();  // the window's workers end first
    peer_.reset();
  }
  void Serve(const std::string& name, const std::string& bytes) {
    std::ofstream(files_ + "/" + name, std::ios::binary) << bytes;
  }
  static std::string FileText(const std::string& path) {
    std::string bytes;
    platform::ReadFileBytes(path, bytes);
    return bytes;
  }
  // The calls the monitor reported for URLs ending in `tail`, with their results.
  static std::vector<std::string> MonitoredResults(const std::string& tail) {
    std::vector<std::string> out;
    for (const auto& p : g_rec.reports->Of("cgi_monitor")) {
      const std::string url = Key(p, "cgi_request_url");
      if (url.size() >= tail.size() && url.compare(url.size() - tail.size(), tail.size(), tail) == 0)
        out.push_back(Key(p, "cgi_request_result"));
    }
    return out;
  }
  bool WorkersDone() {
    return PumpUntil([] { return RunningWindowWorkers() == 0; });
  }
  // Opens the window with a carousel of the served `paths` ("/files/..."), lets the downloads
  // end and shows the installing card; the folder the pictures went to.
  std::string OpenWithCarousel(const std::vector<std::string>& paths) {
    GConfig& c = GConfig::Instance();
    c.install_params.app_id = "";
    c.install_params.channel_id = 2000;
    c.carousel_images.clear();
    for (const auto& path : paths) {
      CarouselImage image;
      image.url = peer_->files_base() + path;
      c.carousel_images.push_back(image);
    }
    Open(false);
    EXPECT_TRUE(WorkersDone());
    window_->ShowCard("install_start_card", "installing_card");
    return platform::JoinPath(ProductEnv::Instance().GetTempSubdir(2), "2000_Morvane");
  }

  std::string files_;
  std::unique_ptr<testing_support::BackendPeer> peer_;
};

// An app from the caller: the window shows the back end's name ("data"."apps"."<pkg>") as its
// title and on the start card, the served icon, and takes the verb of its texts from the
// app's type even though the details arrive after the window was made.
TEST_F(WindowBackendTest, AppFromTheCallerShowsTheBackEndsNameTitleIconAndVerb) {
  Serve("downloader_icon.png", "icon bytes");
  const struct {
    const char* pkg;
    int32_t install_ui;
    int32_t game_type;
    const char* verb;
  } cases[] = {{"com.example.card.one", 0, 2, "安装"}, {"com.example.card.two", 1, 2, "运行"},
               {"com.example.card.three", 1, 1, "安装"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pkg);
    g_rec.reports = std::make_unique<testing_support::ReportRecorder>();
    peer_->SetAnswer("app_detail", {{"code", 0},
                                    {"data",
                                     {{"apps",
                                       {{k.pkg,
                                         {{"pkg_name", k.pkg},
                                          {"app_name", std::string("Card ") + k.pkg},
                                          {"icon", peer_->files_base() + "/files/icon.png"},
                                          {"downloader_icon", peer_->files_base() + "/files/downloader_icon.png"},
                                          {"game_type", k.game_type}}}}}}}});
    GConfig& c = GConfig::Instance();
    c.app_from_caller = true;
    c.install_ui = k.install_ui;
    c.install_params.app_id = k.pkg;
    c.install_params.app_type.reset();
    c.install_params.display_name.reset();
    Open();
    const std::string name = std::string("Card ") + k.pkg;
    ASSERT_TRUE(PumpUntil([&] { return window_->GetTitle() == name; })) << Log();
    EXPECT_EQ(Text("app_install_name_label"), name);
    EXPECT_EQ(Text("app_install_tips_label"), "安装" + name + "，在电脑端使用维创拾光盒");
    EXPECT_TRUE(Visible("app_logo_card"));
    const std::string icon = platform::JoinPath(ProductEnv::Instance().GetTempSubdir(2), std::string(k.pkg) + ".png");
    EXPECT_EQ(Ctl("app_label")->GetBkImage(), icon);
    EXPECT_EQ(FileText(icon), "icon bytes");
    EXPECT_EQ(c.install_params.display_name, name);
    EXPECT_EQ(c.install_params.app_type, k.game_type);
    EXPECT_EQ(MonitoredResults("/files/downloader_icon.png"), (std::vector<std::string>{"0"}));
    Notice(kStateInstalling);
    EXPECT_EQ(Text("installing_precent_label"), std::string("正在") + k.verb + "拾光盒组件，请稍候...");
    ASSERT_TRUE(WorkersDone());
    window_.reset();
  }
  EXPECT_EQ(peer_->Requests("app_detail").size(), 3u);
}

// Without an answer the layout's name, the product's title and the store's logo stay; an icon
// that does not come leaves the store's logo beside the back end's name.
TEST_F(WindowBackendTest, WithoutTheBackEndsCardOrIconTheWindowKeepsItsOwn) {
  GConfig& c = GConfig::Instance();
  c.app_from_caller = true;
  c.install_params.app_id = "com.example.card.unanswered";
  peer_->SetRawAnswer("app_detail", "{\"code\":0,\"data\":{\"apps\":{}}}");
  Open();
  ASSERT_TRUE(WorkersDone());
  ASSERT_EQ(peer_->Requests("app_detail").size(), 1u);
  EXPECT_EQ(window_->GetTitle(), "installer");  // as made
  EXPECT_EQ(Text("app_install_name_label"), "维创拾光盒");
  EXPECT_EQ(Ctl("app_label")->GetBkImage(), "img/sdk_ovk.png");
  window_.reset();

  // A card without its icon on the service (404 on both transports).
  c.install_params.app_id = "com.example.card.iconless";
  peer_->Reset();
  Open();
  ASSERT_TRUE(PumpUntil([&] { return window_->GetTitle() == "App com.example.card.iconless"; }));
  ASSERT_TRUE(WorkersDone());
  EXPECT_EQ(Ctl("app_label")->GetBkImage(), "img/sdk_ovk.png");
  EXPECT_EQ(MonitoredResults("/files/downloader_icon.png"), (std::vector<std::string>{"-1", "-1"}));
  EXPECT_EQ(peer_->Requests("files").size(), 2u);  // libcurl, then WinHTTP
}

// A served icon the kit refuses for its sides counts as not downloaded: the store's logo stays
// beside the back end's name.
TEST_F(WindowBackendTest, IconTooLargeLeavesTheStoresLogo) {
  Serve("downloader_icon.png", testing_support::Bmp(40000, 1, 0x00C040));
  GConfig& c = GConfig::Instance();
  c.app_from_caller = true;
  c.install_params.app_id = "com.example.card.wide";
  Open();
  ASSERT_TRUE(PumpUntil([&] { return window_->GetTitle() == "App com.example.card.wide"; }));
  ASSERT_TRUE(WorkersDone());
  headless::RunPending();
  EXPECT_EQ(Ctl("app_label")->GetBkImage(), "img/sdk_ovk.png");
  EXPECT_TRUE(headless::PixelAt(*window_, 332, 200).has_value());
  EXPECT_EQ(MonitoredResults("/files/downloader_icon.png"), (std::vector<std::string>{"0"}));
  EXPECT_NE(Log().find("FetchAppDetail get icon failed."), std::string::npos);
}

// The carousel shows the served pictures, in turn; when one of them cannot be had, the skin's
// own four.
TEST_F(WindowBackendTest, CarouselShowsTheServedPicturesAndTheSkinsWhenOneFails) {
  for (int i = 0; i < 4; ++i) Serve(fmt::format("carousel_{}.png", i), fmt::format("picture {}", i));
  const struct {
    int count;
    bool one_missing;
  } cases[] = {{4, false}, {3, false}, {4, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.count, k.one_missing));
    std::vector<std::string> paths;
    for (int i = 0; i < k.count; ++i)
      paths.push_back(k.one_missing && i == 2 ? "/files/missing.png" : fmt::format("/files/carousel_{}.png", i));
    const std::string folder = OpenWithCarousel(paths);
    for (uint32_t step = 0; step < 5; ++step) {
      const uint32_t b = step & 3;
      const bool served = !k.one_missing && b < static_cast<uint32_t>(k.count);
      const std::string expected =
          served ? platform::JoinPath(folder, fmt::format("carousel_{}.png", b)) : fmt::format("img/carousel_{}.png", b);
      EXPECT_EQ(Ctl("display_card")->GetBkImage(), expected) << step;
      if (served) EXPECT_EQ(FileText(expected), fmt::format("picture {}", b));
      clock_->Advance(5000);
      headless::RunPending();
    }
    window_.reset();
  }
  // Each picture by libcurl through the monitor; the missing one also by WinHTTP, monitored
  // as well.
  EXPECT_EQ(MonitoredResults("/files/missing.png"), (std::vector<std::string>{"-1", "-1"}));
  size_t missing = 0;
  for (const auto& r : peer_->Requests("files")) missing += r.value("path", "") == "/files/missing.png";
  EXPECT_EQ(missing, 2u);
}

// A served picture the kit refuses for its sides (wide, tall, or small on disk but of many
// pixels) counts as not downloaded: the carousel shows the skin's own four, as when one cannot
// be had. Served pictures within the bounds, one for a 4K screen of 24 MiB among them, fill
// the card at their size.
TEST_F(WindowBackendTest, CarouselKeepsTheSkinsPicturesWhenAServedOneIsTooLarge) {
  const uint32_t colours[4] = {0x2050C0, 0xC02050, 0x20C050, 0xC0C020};
  const struct {
    const char* name;
    std::string second;  // the bytes served as the second picture; empty: like the others
    bool shown;
  } cases[] = {{"all within the bounds", "", true},
               {"a 4K PNG stored without compression", testing_support::StoredPng(3840, 2160, colours[1]), true},
               {"a wide BMP", testing_support::Bmp(40000, 1, colours[1]), false},
               {"a tall BMP", testing_support::Bmp(1, 40000, colours[1]), false},
               {"a GIF of 400 megapixels", testing_support::Gif(20000, 20000), false},
               {"a PNG of 100 megapixels", testing_support::WhitePng(10000, 10000), false},
               {"a PNG of 900 megapixels", testing_support::WhitePng(30000, 30000), false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (int i = 0; i < 4; ++i)
      Serve(fmt::format("carousel_{}.png", i),
            i == 1 && !k.second.empty() ? k.second : testing_support::RunLengthBmp(664, 355, colours[i], true));
    const std::string folder = OpenWithCarousel(
        {"/files/carousel_0.png", "/files/carousel_1.png", "/files/carousel_2.png", "/files/carousel_3.png"});
    for (uint32_t b = 0; b < 4; ++b) {
      SCOPED_TRACE(b);
      const bool served = k.shown;
      EXPECT_EQ(Ctl("display_card")->GetBkImage(),
                served ? platform::JoinPath(folder, fmt::format("carousel_{}.png", b)) : fmt::format("img/carousel_{}.png", b));
      const std::optional<uint32_t> pixel = headless::PixelAt(*window_, 500, 150);
      ASSERT_TRUE(pixel.has_value());
      if (served) EXPECT_EQ(*pixel, 0xFF000000u | colours[b]) << std::hex << *pixel;
      else EXPECT_NE(*pixel & 0xFFFFFFu, colours[b]) << std::hex << *pixel;
      clock_->Advance(5000);
      headless::RunPending();
    }
    window_.reset();
  }
  EXPECT_NE(Log().find("carousel picture 1 too large to show"), std::string::npos);
}

// No picture the window shows is larger than ui::kMaxPictureBytes. A served second picture
// past it, announced by its length or without a length and without an end, ends its download
// there in libcurl and, when libcurl failed otherwise, in WinHTTP: it counts as not
// downloaded, so the carousel shows the skin's own four, and its file is gone. libcurl's
// answer past the bound is not asked for again by WinHTTP. A picture of exactly that many
// bytes is shown.
TEST_F(WindowBackendTest, APictureAnswerPastTheByteBoundEndsItsDownloadAndIsNotKept) {
  constexpr uint64_t kBound = ui::kMaxPictureBytes;
  const uint32_t colours[4] = {0x2050C0, 0xC02050, 0x20C050, 0xC0C020};
  // A picture followed by bytes up to `size`, which its reader never reaches.
  auto padded = [&](uint64_t size) {
    std::string bytes = testing_support::StoredPng(664, 355, colours[1]);
    bytes.resize(size, '\0');
    return bytes;
  };
  const nlohmann::json endless = {{"endpoint", "files"}, {"kind", "endless"}, {"skip", 1}, {"count", 1}};
  nlohmann::json endless_by_winhttp = endless;
  endless_by_winhttp["transport"] = "winhttp";
  endless_by_winhttp.erase("skip");
  const struct {
    const char* name;
    uint64_t size;                 // of the served second picture
    std::vector<nlohmann::json> faults;
    bool shown;
    std::vector<std::string> monitored;  // results of its downloads, libcurl's first
  } cases[] = {
      {"on the bound", kBound, {}, true, {"0"}},
      {"one byte past it", kBound + 1, {}, false, {"-1"}},
      {"without a length or an end, by libcurl", kBound, {endless}, false, {"-1"}},
      {"without a length or an end, by WinHTTP after libcurl failed",
       kBound,
       {{{"endpoint", "files"}, {"kind", "status"}, {"status", 403}, {"transport", "curl"}, {"skip", 1}, {"count", 1}},
        endless_by_winhttp},
       false,
       {"-1", "-1"}},
  };
  int refused = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    peer_->Reset();
    g_rec.reports = std::make_unique<testing_support::ReportRecorder>();
    for (int i = 0; i < 4; ++i)
      Serve(fmt::format("carousel_{}.png", i), i == 1 ? padded(k.size) : testing_support::RunLengthBmp(664, 355, colours[i], true));
    for (const auto& fault : k.faults) peer_->SetFault(fault);
    const std::string folder = OpenWithCarousel(
        {"/files/carousel_0.png", "/files/carousel_1.png", "/files/carousel_2.png", "/files/carousel_3.png"});
    const std::string second = platform::JoinPath(folder, "carousel_1.png");
    EXPECT_EQ(platform::PathExists(second), k.shown);
    EXPECT_EQ(MonitoredResults("/files/carousel_1.png"), k.monitored);
    for (uint32_t b = 0; b < 4; ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(Ctl("display_card")->GetBkImage(),
                k.shown ? platform::JoinPath(folder, fmt::format("carousel_{}.png", b)) : fmt::format("img/carousel_{}.png", b));
      const std::optional<uint32_t> pixel = headless::PixelAt(*window_, 500, 150);
      ASSERT_TRUE(pixel.has_value());
      if (k.shown) EXPECT_EQ(*pixel, 0xFF000000u | colours[b]) << std::hex << *pixel;
      else EXPECT_NE(*pixel & 0xFFFFFFu, colours[b]) << std::hex << *pixel;
      clock_->Advance(5000);
      headless::RunPending();
    }
    window_.reset();
    // One line for each picture not kept, in this case and the ones before.
    refused += k.shown ? 0 : 1;
    const std::string log = Log(), line = fmt::format("picture larger than {} bytes, not kept", kBound);
    int lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, refused);
  }
}

// ------------------------------------------------------------------ start, folders, timers

// The chosen folder is where the product goes; its data folder "MorvaneData" and the download
// folder "Component" below it sit beside it. On the SDK page the host hears "start_install"
// (with the window) and, when the install is stopped, no "end_install" and no mark.
TEST_F(WindowTest, StartTakesTheChosenFolderWithItsDataFoldersAndTellsTheSdkHost) {
  ipc::InitIpcOnce(ipc::Installer);
  ipc_test::PeerProcess host({"--type", "20001"});
  ASSERT_TRUE(host.WaitEvent("ready"));
  platform::CreateDirectories("C:\\Games");
  GConfig::Instance().install_ui = 1;
  GConfig::Instance().sdk_product = "";
  auto job_window = std::make_shared<InstallWindow>();
  window_ = job_window;
  auto owned = std::make_unique<WaitingInstall>(job_window);
  WaitingInstall* job = owned.get();
  job_window->SetJob(std::move(owned));
  ASSERT_TRUE(window_->Create(0, "installer", {}));
  window_->ShowStartUI();
  ASSERT_TRUE(Click("authorize_option"));
  ASSERT_TRUE(Click("expand_btn"));
  headless::ScriptFolder(std::string("C:\\Games"));
  ASSERT_TRUE(Click("browse_btn"));
  ASSERT_TRUE(Click("install_btn"));
  GConfig& c = GConfig::Instance();
  EXPECT_EQ(c.install_directory, "C:\\Games\\Morvane");
  EXPECT_EQ(c.data_directory, "C:\\Games\\MorvaneData");
  EXPECT_EQ(c.download_directory, "C:\\Games\\MorvaneData\\Component");
  const auto packet = host.WaitEvent("packet");
  ASSERT_TRUE(packet) << host.raw();
  EXPECT_EQ((*packet)["packet"]["msg_id"], kInstallerStateMessageId);
  const nlohmann::json state = nlohmann::json::parse((*packet)["packet"]["data"].get<std::string>());
  EXPECT_EQ(state["state"], "start_install");
  EXPECT_EQ(state["product_id"], "");
  EXPECT_EQ(state["hwnd"], static_cast<int32_t>(window_->GetHWND()));
  // The start's events: the install button with the three choices, the drive.
  const auto clicks = EventsOf("dt_clck", "install_start_card");
  ASSERT_FALSE(clicks.empty());
  EXPECT_EQ(Key(clicks.back(), "element_id"), "install_btn");
  EXPECT_EQ(Key(clicks.back(), "page_id"), "popup_sdk_install");
  EXPECT_EQ(Key(clicks.back(), "setup_create_start_menu_link"), c.install_params.create_start_menu_link == 1 ? "enable" : "disable");
  EXPECT_EQ(Key(clicks.back(), "setup_create_desktop_link"), c.install_params.create_desktop_link == 1 ? "enable" : "disable");
  EXPECT_EQ(Key(clicks.back(), "setup_auto_start_market"), c.install_params.auto_start_market == 1 ? "enable" : "disable");
  const auto disk = g_rec.reports->Of("install_to_disk_event");
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(Key(disk[0], "drive_letter").substr(0, 1), "C");
  EXPECT_EQ(Key(disk[0], "page_id"), "<absent>");
  // Stopped during the download: no end of the install for the host, no mark.
  ASSERT_TRUE(PumpUntil([&] { return job->downloading(); })) << Log();
  window_->Exit();
  EXPECT_EQ(GConfig::Instance().error_code.load(), kInstCancelled);
  headless::RunPending();
  EXPECT_FALSE(base::RegistryMark("zezuv.sdk.mark").IsSet()) << Log();
  for (const auto& seen : host.seen()) {
    if (seen.value("event", "") != "packet") continue;
    EXPECT_EQ(seen["packet"]["data"].get<std::string>().find("end_install"), std::string::npos);
  }
  host.Write("exit");
  host.Wait();
  ipc::IpcShutdown(false);
}

// The SDK page's completion: "end_install" to the host and the registry mark, before the
// store is launched.
TEST_F(WindowTest, SdkPageCompletionTellsTheHostAndSetsTheMark) {
  ipc::InitIpcOnce(ipc::Installer);
  ipc_test::PeerProcess host({"--type", "20001"});
  ASSERT_TRUE(host.WaitEvent("ready"));
  GConfig::Instance().install_ui = 1;
  GConfig::Instance().sdk_product = "Kitbay";
  EXPECT_FALSE(base::RegistryMark("zezuv.sdk.mark").IsSet());
  Open();
  ASSERT_TRUE(Click("authorize_option"));
  ASSERT_TRUE(Click("install_btn"));  // no job: completion at once
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(base::RegistryMark("zezuv.sdk.mark").IsSet());
  std::vector<std::string> states;
  while (auto packet = host.WaitEvent("packet", std::chrono::milliseconds(states.empty() ? 30000 : 300))) {
    if ((*packet)["packet"]["msg_id"] != kInstallerStateMessageId) continue;
    states.push_back(nlohmann::json::parse((*packet)["packet"]["data"].get<std::string>())["state"]);
  }
  // Sent in both namespaces; a host that listens in one gets it once.
  ASSERT_FALSE(states.empty());
  for (const auto& s : states) EXPECT_EQ(s, "end_install");
  host.Write("exit");
  host.Wait();
  ipc::IpcShutdown(false);
}

// The free space is measured again every 3 s of the window's clock: not before, and then the
// disk list and the label follow the disk as it is.
TEST_F(WindowTest, FreeSpaceIsMeasuredAgainEveryThreeSecondsOfTheClock) {
  GConfig& c = GConfig::Instance();
  c.app_detail = "{}";  // the app's space is known: only the disks are measured
  c.disk_space_required = 1024;
  DiskInfo full;
  full.root = "C:\\";
  full.free_bytes = 10;
  c.disk_info_list = {full};
  Open();
  ASSERT_TRUE(Click("expand_btn"));  // the label shows on the custom card
  EXPECT_EQ(Text("left_space_label"), "剩余10.00 B");
  ASSERT_TRUE(PumpUntil([] { return RunningWindowWorkers() == 0; }));
  clock_->Advance(2999);
  headless::RunPending();
  ASSERT_TRUE(PumpUntil([] { return RunningWindowWorkers() == 0; }));
  headless::RunPending();
  EXPECT_EQ(Text("left_space_label"), "剩余10.00 B");
  EXPECT_EQ(c.disk_info_list.size(), 1u);
  clock_->Advance(1);
  ASSERT_TRUE(PumpUntil([&] { return Text("left_space_label").rfind("可用空间", 0) == 0; })) << Text("left_space_label");
  EXPECT_EQ(Ctl<ui::Label>("left_space_label")->GetTextColor(), 0xFF888888u);
  EXPECT_TRUE(window_->free_space_sufficient());
  ASSERT_TRUE(PumpUntil([] { return RunningWindowWorkers() == 0; }));
  c.app_detail.clear();
}

// A window that cannot be made ends the run with a failure code, nothing started.
TEST_F(WindowTest, AWindowThatCannotBeCreatedEndsTheRunWithAFailureCode) {
  ui::ResetSkin();
  auto w = std::make_shared<InstallWindow>();
  window_ = w;
  w->Exec();
  EXPECT_EQ(GConfig::Instance().error_code.load(), kInstWindowNotCreated);
  EXPECT_TRUE(w->finished());
  GConfig::Instance().error_code = 0;
}

// Message 1042 comes once, to a window that is ready, whether the group's configuration was
// fetched before the window existed or after.
TEST_F(WindowTest, GroupConfigReadyMessageComesOnceToAReadyWindow) {
  struct Probe : InstallWindow {
    void OnCustomMessage(uint32_t msg, uintptr_t w, intptr_t l, bool& handled) override {
      if (msg == kFeedbackCfgReadyMsg) ready_at_message.push_back(window_ready());
      InstallWindow::OnCustomMessage(msg, w, l, handled);
    }
    std::vector<bool> ready_at_message;
  };
  for (const bool fetched_first : {true, false}) {
    SCOPED_TRACE(fetched_first);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    WindowServices s = RecordingServices();
    s.fetch_kvx_group = [released] {
      released.wait();
      return KvxGroupConfig{"987", "https://group.example/join?g=2"};
    };
    SetWindowServices(s);
    auto probe = std::make_shared<Probe>();
    window_ = probe;
    if (fetched_first) {
      release->set_value();
      ASSERT_TRUE(PumpUntil([] { return RunningWindowWorkers() == 0; }));
    }
    ASSERT_TRUE(window_->Create(0, "installer", {}));
    window_->ShowStartUI();
    headless::RunPending();
    if (!fetched_first) {
      EXPECT_TRUE(probe->ready_at_message.empty());
      release->set_value();
    }
    ASSERT_TRUE(PumpUntil([&] { return !probe->ready_at_message.empty(); }));
    ASSERT_TRUE(PumpUntil([] { return RunningWindowWorkers() == 0; }));
    headless::RunPending();
    EXPECT_EQ(probe->ready_at_message, std::vector<bool>{true});
    EXPECT_EQ(window_->GroupConfig().kvx_number, "987");
    window_.reset();
  }
}

// The product as a finished install leaves it: versions and the main client's programs.
void InstallProduct(const std::string& version) {
  using platform::RegHive;
  base::WriteRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane\\Morvane", "Version", version);
  base::WriteRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane", "Version", version);
  const std::string dir = "C:\\Program Files\\Veltrix\\Morvane\\Application\\" + version;
  platform::CreateDirectories(dir);
  platform::WriteFileBytes(platform::JoinPath(dir, "MorvaneStore.exe"), "store");
  platform::WriteFileBytes(platform::JoinPath(dir, "Morvane.exe"), "main");
}

// Nothing to install on an installed product: the lite client ("ClientType" 1) is refused with
// its box and the window leaves without completing; another client type completes and hands
// over to the store.
TEST_F(WindowTest, AnInstalledLiteClientIsRefusedWithItsBoxOthersComplete) {
  for (const int64_t client_type : {1, 0}) {
    SCOPED_TRACE(client_type);
    InstallProduct("3.0.91.0");
    ASSERT_TRUE(WriteClientType(client_type));
    ResetInstallStateForTesting();
    ASSERT_TRUE(IsInstalled());
    headless::ResetScripts();
    headless::ScriptModalClick("morvane_install_messagebox", "close_btn");
    Open();
    ASSERT_TRUE(Click("authorize_option"));
    ASSERT_TRUE(Click("install_btn"));
    EXPECT_TRUE(Closed());
    auto boxes = headless::ModalHistory();
    if (client_type == 1) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].texts["title_label"], "环境检测不支持");
      EXPECT_EQ(boxes[0].texts["content_label"], "当前设备无法运行软件，期待您再次回来");
      EXPECT_FALSE(Has(boxes[0].visible, "confirm_btn"));
      EXPECT_FALSE(Has(boxes[0].visible, "cancel_btn"));
      EXPECT_EQ(ElementsOf("dt_imp", "lite_version_refuse_card").size(), 5u);
      EXPECT_NE(Text("installing_precent_label"), "正在安装拾光盒组件，请稍候...");
    } else {
      EXPECT_TRUE(boxes.empty());
      EXPECT_EQ(Text("installing_precent_label"), "正在安装拾光盒组件，请稍候...");
    }
    window_.reset();
  }
  ResetInstallStateForTesting();
}

// ------------------------------------------------------------------ Exec

TEST_F(WindowTest, ExecRunsTheStartCardUntilTheUserQuits) {
  auto w = std::make_shared<InstallWindow>();
  window_ = w;
  headless::ScriptModal("morvane_install", [](ui::WindowImplBase& win) {
    auto& iw = static_cast<InstallWindow&>(win);
    EXPECT_EQ(iw.current_card(), "install_start_card");
    EXPECT_EQ(iw.GetTitle(), "维创拾光盒");
    EXPECT_GE(iw.FrontCount(), 1);
    headless::Click(win.GetHWND(), "close_btn");
  });
  headless::ScriptModalClick("morvane_install_messagebox", "confirm_btn");
  w->Exec();
  EXPECT_EQ(*w->GetCloseCode(), 1u);
}

TEST_F(WindowTest, ExecWithInstallModeOneStartsAtOnce) {
  GConfig::Instance().install_params.install_mode = 1;
  auto w = std::make_shared<InstallWindow>();
  window_ = w;
  w->Exec();  // no job: installing text, completion, store, exit
  EXPECT_EQ(*w->GetCloseCode(), 1u);
  EXPECT_TRUE(Has(g_rec.Events(), "dt_imp installing_card feedback_icon"));
}


// The window's job hands over to a newer installer that ends at once, or hangs and is
// stopped; the job takes the installation back. When that installer's message comes after
// that, late, the window stays and the job goes on: nobody would install otherwise.
class LateChildInstallerTest : public WindowBackendTest {
 protected:
  class HandOverJob : public Install {
   public:
    using Install::HandleSelfUpdate;
    using Install::Install;
  };
};

TEST_F(LateChildInstallerTest, AMessageAfterTheJobWasTakenBackLeavesTheWindowToTheJob) {
  namespace fs = std::filesystem;
  const std::string newer = machine_.host() + "/newer/MorvaneInstaller.exe";
  fs::create_directories(fs::path(newer).parent_path());
  fs::copy_file(testing_support::BinaryDir() + "/peers/product_stub/product_stub", newer);
  peer_.reset();
  testing_support::BackendPeer::Options options;
  options.archives = files_;
  options.installer = newer;
  peer_ = std::make_unique<testing_support::BackendPeer>(machine_.host() + "/backend", options);
  ASSERT_TRUE(peer_->ok());
  peer_->Configure();
  peer_->SetAnswer("policy", testing_support::NewerInstallerPolicy());
  std::string bytes;
  ASSERT_EQ(platform::ReadFileBytes(platform::WindowsPath(newer), bytes), 0u);
  const std::string folder = platform::HostPath(platform::JoinPath(
      platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "install_update"),
      platform::ToLowerAscii(base::Md5HexOfString(bytes))));
  fs::create_directories(folder);
  ASSERT_TRUE(platform::SetSetting("/self_update/child_answer_wait_ms", 200));
  ASSERT_TRUE(platform::SetSetting("/self_update/child_start_up_bound_ms", 400));
  const std::string never = machine_.host() + "/never";
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"ends at once", {{"exit_code", 3}}},
      {"hangs", {{"wait_file", never}}},
  };
  for (const auto& [label, behaviour] : cases) {
    SCOPED_TRACE(label);
    fs::remove(folder + "/MorvaneInstaller.exe.failed");
    std::ofstream(folder + "/MorvaneInstaller.exe.peer.json") << behaviour.dump();
    Open();
    auto job = std::make_unique<HandOverJob>(window_);
    HandOverJob* taken = job.get();
    window_->SetJob(std::move(job));
    EXPECT_EQ(taken->HandleSelfUpdate(), std::nullopt);
    window_->SendMessage(kChildInstallerMsg);
    headless::RunPending();
    EXPECT_FALSE(Closed());
    EXPECT_EQ(taken->control(), 0);
    EXPECT_EQ(Count("sleep 1000"), 0u);
    base::ReleaseNamedMutex("MorvaneInstaller.exe", true);
    window_.reset();
  }
  EXPECT_NE(Log().find("child installer msg after the job was taken back. ignored"), std::string::npos) << Log();
}

}  // namespace
