// The self-update hand-over inside the process: the back-end service serves the policy and
// a newer installer (a stand-in that records how it was started), the front end's window is
// a headless kit window, and the newer installer's images come out of the kit's skin.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/named_mutex.h"
#include "platform/core/machine.h"
#include "platform/process/process.h"
#include "platform/mutex/held_mutex.h"
#include "platform/resources/resources.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "src/impl/install.h"
#include "src/impl/install_interface.h"
#include "src/impl/self_update_handover.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/http/http_timings.h"
#include "src/product_env/product_env.h"
#include "src/tool/self_update/self_update.h"
#include "tests/backend_requests/backend_fixture.h"
#include "tests/support/wait.h"
#include "uikit/app.h"
#include "uikit/headless.h"
#include "uikit/skin.h"
#include "uikit/window.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\n";
}

namespace {

// An .ico file read back against the program's icon group 101 and its icon resources: the
// group's header, then per image its 12 bytes of fields, its size and offset, and the image's
// bytes where the offset says, each image right after the one before, nothing more.
void ExpectIconOfTheGroup(const std::string& ico) {
  const auto group = platform::FindResource("14", 101);
  ASSERT_TRUE(group);
  ASSERT_GE(group->size(), 6u);
  auto le = [](std::string_view bytes, size_t at, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v * 256 + static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  ASSERT_GE(ico.size(), 6u) << "an icon of " << ico.size() << " bytes";
  EXPECT_EQ(ico.substr(0, 6), group->substr(0, 6));
  const uint32_t count = le(*group, 4, 2);
  ASSERT_GT(count, 0u);
  ASSERT_GE(ico.size(), 6u + 16u * count) << "an icon of " << ico.size() << " bytes";
  size_t offset = 6 + 16 * count;
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(fmt::format("image {}", i));
    const size_t entry = 6 + 16 * i, in_group = 6 + 14 * i;
    const auto image = platform::FindResource("3", static_cast<int>(le(*group, in_group + 12, 2)));
    ASSERT_TRUE(image);
    EXPECT_EQ(ico.substr(entry, 12), group->substr(in_group, 12));
    EXPECT_EQ(le(ico, entry + 8, 4), image->size());
    EXPECT_EQ(le(ico, entry + 12, 4), offset);
    EXPECT_EQ(ico.substr(offset, image->size()), *image);
    offset += image->size();
  }
  EXPECT_EQ(ico.size(), offset);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApp = "com.example.game";
const char* const kImages[] = {"img/app_logo.png", "img/main_app_btn_normal.png", "img/main_app_btn_hover.png",
                               "img/main_app_btn_disable.png"};

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string InstallerSkin() { return ReadHost(testing_support::BinaryDir() + "/skin/morvane_skin.zip"); }

// A zip of the entries, in memory.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  size_t total = 1024;
  for (const auto& [name, data] : entries) total += name.size() + data.size() + 1024;
  std::string buffer(total, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

// The front end of the job: its window (0 for none) and the notices it got.
class FrontEnd : public IInstallNotify {
 public:
  explicit FrontEnd(ui::WindowHandle window) : window_(window) {}
  ~FrontEnd() override { DetachFromMessaging(); }
  void* GetWindowHandle() override { return reinterpret_cast<void*>(static_cast<uintptr_t>(window_)); }
  void OnInstallState(const InstallStateInfo& info) override {
    std::lock_guard lk(mu_);
    states_.push_back(info.state);
  }
  void OnAppInstallState(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallStateInfo&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
  std::vector<int32_t> states() {
    std::lock_guard lk(mu_);
    return states_;
  }

 private:
  const ui::WindowHandle window_;
  std::mutex mu_;
  std::vector<int32_t> states_;
};

class HandOverJob : public Install {
 public:
  using Install::HandleSelfUpdate;
  using Install::Install;
};

class PlacedWindow : public ui::WindowImplBase {
 public:
  std::string GetWindowClassName() const override { return "self_update_test"; }
  std::string GetSkinFile() override { return "morvan_install_messagebox.xml"; }
};

class SelfUpdateHandOverTest : public backend_test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The process log starts afresh in this case's machine root.
    FileLogger::Instance().ResetForTesting();
    FileLogger::Instance().Start("morvane_install", std::ios::app);
    ASSERT_TRUE(ui::Init(ui::BackendKind::kHeadless, std::make_shared<ui::ManualClock>(0)));
    ASSERT_TRUE(ui::SetSkinZip(InstallerSkin())) << "no skin zip in the build tree";
    GConfig& c = GConfig::Instance();
    c.install_params.app_id = kApp;
    c.install_params.install_mode = 0;
    c.app_from_caller = false;
    c.disable_self_update = false;
    c.sdk_product.clear();
    c.error_code = 0;
  }
  void TearDown() override {
    ui::ResetSkin();
    FileLogger::Instance().Stop();
    BackendTest::TearDown();
  }

  // The service's newer installer is the stand-in; where the download lands, it records its
  // starts and behaves as `behaviour` says (product_stub's settings).
  void ServeNewerInstaller() {
    const std::string stub = testing_support::BinaryDir() + "/peers/product_stub/product_stub";
    const std::string newer = HostFile("MorvaneInstaller.exe");
    fs::copy_file(stub, newer, fs::copy_options::overwrite_existing);
    testing_support::BackendPeer::Options options;
    options.installer = newer;
    RestartPeer(options);
    peer_->SetAnswer("policy", testing_support::NewerInstallerPolicy());
    md5_ = platform::ToLowerAscii(base::Md5HexOfString(ReadHost(stub)));
    folder_ = platform::HostPath(
        platform::JoinPath(platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "install_update"), md5_));
    fs::create_directories(folder_);
    record_ = HostFile("starts.jsonl");
    NewerInstallerBehaves(Working());
  }
  // A newer installer that works: it takes the single-instance mutex and runs until `gate`
  // exists.
  nlohmann::json Working() {
    gate_ = HostFile("gate" + std::to_string(++gates_));
    return {{"hold_mutex", "Global\\MorvaneInstaller.exe"}, {"wait_file", gate_}};
  }
  void NewerInstallerBehaves(nlohmann::json behaviour) {
    behaviour["record"] = record_;
    std::ofstream(folder_ + "/MorvaneInstaller.exe.peer.json") << behaviour.dump();
  }
  // This installer's window, hidden, for the newer installer to be placed by.
  static void CreateHidden(PlacedWindow& window) {
    ui::CreateParams at;
    at.visible = false;
    ASSERT_TRUE(window.Create(0, "installer", at));
  }
  // Lets the working newer installers end.
  void OpenGate() const { std::ofstream(gate_) << ""; }
  std::vector<nlohmann::json> Starts() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static std::string ResourceFile(const std::string& name) {
    return platform::HostPath(BuildInstallerResPath(kApp, name));
  }
  static std::string StopAndReadLog() {
    FileLogger::Instance().Stop();
    return ReadHost(platform::HostPath(FileLogger::Instance().log_path()));
  }

  // Lines of the process log so far that hold `needle`, while the logger runs.
  static std::vector<std::string> LogLines(const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(LogSoFar());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
  }
  // The process log so far, while the logger runs.
  static std::string LogSoFar() { return ReadHost(platform::HostPath(FileLogger::Instance().log_path())); }
  // The options a recorded start was given, by name.
  static std::map<std::string, std::string> OptionsOf(const nlohmann::json& start) {
    const nlohmann::json argv = start["argv"];
    std::map<std::string, std::string> options;
    EXPECT_EQ(argv.size() % 2, 0u) << argv;
    for (size_t i = 0; i + 1 < argv.size(); i += 2) {
      const std::string key = argv[i];
      EXPECT_EQ(key.rfind("--", 0), 0u) << argv;
      options[key.substr(2)] = argv[i + 1];
    }
    return options;
  }

  std::string record_, md5_, folder_, gate_;
  int gates_ = 0;
};

// The configuration's command line as a run given `args` has it, for one case.
class GivenOptions {
 public:
  explicit GivenOptions(std::vector<std::string> args) {
    args.insert(args.begin(), "MorvaneInstaller.exe");
    GConfig::Instance().parser = std::move(GConfig(args).parser);
  }
  ~GivenOptions() { GConfig::Instance().parser = std::move(GConfig({"MorvaneInstaller.exe"}).parser); }
};

TEST_F(SelfUpdateHandOverTest, TheNewerInstallerStartsWhereThisWindowStandsWithTheSkinImagesLeftForIt) {
  ServeNewerInstaller();
  PlacedWindow window;
  ui::CreateParams at;
  at.x = -1200;  // on a screen left of the primary one
  at.y = 45;
  at.visible = false;
  ASSERT_TRUE(window.Create(0, "installer", at));

  struct Case {
    ui::WindowHandle window;
    int32_t install_mode;
    std::map<std::string, std::string> placement;  // the window options expected
  };
  const Case cases[] = {
      {window.GetHWND(),
       0,
       {{"window-left", "-1200"},
        {"window-top", "45"},
        {"parent-installer-window-handle", std::to_string(window.GetHWND())}}},
      {0, 2, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.window);
    GConfig::Instance().install_params.install_mode = k.install_mode;
    NewerInstallerBehaves(Working());
    const size_t starts_before = Starts().size();
    auto front_end = std::make_shared<FrontEnd>(k.window);
    HandOverJob job(front_end);
    auto result = std::async(std::launch::async, [&] { return job.HandleSelfUpdate(); });
    ASSERT_TRUE(testing_support::WaitFor([&] { return Starts().size() == starts_before + 1; }));
    // The newer installer's message (1044 at the window) releases a waiting hand-over.
    if (k.window) job.OnChildInstallerMsg();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::optional<int32_t>(105));
    EXPECT_EQ(front_end->states(), k.window ? std::vector<int32_t>{} : std::vector<int32_t>{kStateHandedOver});

    const nlohmann::json argv = Starts().back()["argv"];
    std::map<std::string, std::string> options;
    ASSERT_EQ(argv.size() % 2, 0u) << argv;
    for (size_t i = 0; i < argv.size(); i += 2) {
      const std::string key = argv[i];
      ASSERT_EQ(key.rfind("--", 0), 0u) << argv;
      options[key.substr(2)] = argv[i + 1];
    }
    std::map<std::string, std::string> expected = {
        {"disable-self-update", "1"},
        {"use-outer-resource", "1"},
        {"mode", k.install_mode == 2 ? "2" : "1"},
        {"from-source", InstallParamsToJson(GConfig::Instance().install_params).dump()}};
    expected.insert(k.placement.begin(), k.placement.end());
    EXPECT_EQ(options, expected);
    OpenGate();
  }

  // What the newer installer reads back with "use-outer-resource": the skin's own images and
  // the installer's icon.
  const auto skin = ui::CurrentSkin();
  for (const char* image : kImages) EXPECT_EQ(ReadHost(ResourceFile(image)), *skin->ReadEntry(image)) << image;
  ExpectIconOfTheGroup(ReadHost(ResourceFile("app.ico")));
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("success release icon"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("success release img/app_logo.png to {}", BuildInstallerResPath(kApp, "img/app_logo.png"))),
            std::string::npos)
      << log;
}

// A newer installer that ends before it answers, or still runs without the installation past
// its start-up bound, does not get the job: it is stopped, its file removed and remembered as
// failed, and this installer goes on (holding the single-instance mutex again). One that
// holds the installation but whose window message never comes keeps it. One that ends
// because another installer holds the installation is no failed installer: it is kept, and
// this run ends as one that finds another installer running.
TEST_F(SelfUpdateHandOverTest, ANewerInstallerThatEndsOrHangsIsStoppedAndNotHandedToAgain) {
  ServeNewerInstaller();
  PlacedWindow window;
  ASSERT_NO_FATAL_FAILURE(CreateHidden(window));
  const std::string never = HostFile("never");
  const nlohmann::json yields = {{"hold_mutex", "Global\\MorvaneInstaller.exe"}, {"yield_to_holder", true}};
  struct Case {
    const char* label;
    ui::WindowHandle window;
    int32_t install_mode;
    nlohmann::json behaviour;
    bool other_installer;  // another installer holds the installation all along
    std::optional<int32_t> result;
    std::vector<int32_t> states;
    bool marked;  // remembered as failed
    const char* log;
    int64_t answer_ms, start_up_ms;  // the watch's waits
  };
  // A newer installer that ends is seen ending at once, so its cases wait long for an answer:
  // on a loaded machine it may take a while to get there. Those that hang wait briefly.
  constexpr int64_t kEnds = 5000, kHangs = 300;
  const Case cases[] = {
      {"ends at once, silent", 0, 2, {{"exit_code", 3}}, false, std::nullopt, {}, true,
       "newer installer ended before it answered. exit code: 3", kEnds, kEnds},
      {"ends at once, window", window.GetHWND(), 0, {{"exit_code", 3}}, false, std::nullopt, {}, true,
       "newer installer ended before it answered. exit code: 3", kEnds, kEnds},
      {"ends at once with 0, window", window.GetHWND(), 0, {{"exit_code", 0}}, false, std::nullopt, {}, true,
       "newer installer ended before it answered. exit code: 0", kEnds, kEnds},
      {"hangs, silent", 0, 2, {{"wait_file", never}}, false, std::nullopt, {}, true,
       "newer installer still starting. wait up to 600 ms", kHangs, 2 * kHangs},
      {"hangs, window", window.GetHWND(), 0, {{"wait_file", never}}, false, std::nullopt, {}, true,
       "wait for 5s. but not get msg from child. try work", kHangs, 2 * kHangs},
      {"holds the installation, window without message", window.GetHWND(), 0,
       {{"wait_file", never}, {"hold_mutex", "Global\\MorvaneInstaller.exe"}}, false, 105, {kStateHandedOver}, false,
       "wait for 5s. but not get msg from child. try work", kHangs, 30000},
      {"ends because another installer holds the installation, window", window.GetHWND(), 0, yields, true,
       kInstOtherInstaller, {kStateOtherInstaller}, false, "another installer holds the installation. newer installer kept",
       kEnds, kEnds},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ASSERT_TRUE(platform::SetSetting("/self_update/child_answer_wait_ms", k.answer_ms));
    ASSERT_TRUE(platform::SetSetting("/self_update/child_start_up_bound_ms", k.start_up_ms));
    fs::remove(folder_ + "/MorvaneInstaller.exe.failed");
    NewerInstallerBehaves(k.behaviour);
    GConfig::Instance().install_params.install_mode = k.install_mode;
    GConfig::Instance().error_code = 0;
    const size_t starts_before = Starts().size();
    const size_t downloads_before = peer_->Requests("installer").size();
    platform::HeldMutex other;
    if (k.other_installer) {
      const uint32_t created = other.Create("Global\\MorvaneInstaller.exe");
      ASSERT_TRUE(created == 0 || created == 183) << created;
    }
    auto front_end = std::make_shared<FrontEnd>(k.window);
    {
      HandOverJob job(front_end);
      EXPECT_EQ(job.HandleSelfUpdate(), k.result);
    }
    other.Close();
    EXPECT_EQ(front_end->states(), k.states);
    // A newer installer may take the installation before it records its start.
    ASSERT_TRUE(testing_support::WaitFor([&] { return Starts().size() == starts_before + 1; }));
    const uint32_t pid = Starts().back()["pid"];
    EXPECT_EQ(fs::exists(folder_ + "/MorvaneInstaller.exe"), !k.marked);
    EXPECT_EQ(fs::exists(folder_ + "/MorvaneInstaller.exe.failed"), k.marked);
    if (k.result == 105) {
      EXPECT_EQ(GConfig::Instance().error_code.load(), 105);
      auto child = platform::OpenProcess(pid);
      ASSERT_TRUE(child);
      child->Terminate(1);
      child->Wait(platform::kInfinite);
      continue;
    }
    EXPECT_TRUE(testing_support::WaitFor([&] { return !platform::OpenProcess(pid); }));
    if (!k.marked) {
      // Kept: the next job hands over to it again, without a new download.
      EXPECT_EQ(GConfig::Instance().error_code.load(), kInstOtherInstaller);
      NewerInstallerBehaves(Working());
      {
        auto again = std::make_shared<FrontEnd>(k.window);
        HandOverJob job(again);
        auto result = std::async(std::launch::async, [&] { return job.HandleSelfUpdate(); });
        ASSERT_TRUE(testing_support::WaitFor([&] { return Starts().size() == starts_before + 2; }));
        if (k.window) job.OnChildInstallerMsg();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), std::optional<int32_t>(105));
      }
      EXPECT_EQ(peer_->Requests("installer").size(), downloads_before);
      OpenGate();
      EXPECT_TRUE(testing_support::WaitFor([&] { return !platform::OpenProcess(Starts().back()["pid"].get<uint32_t>()); }));
      continue;
    }
    // Stopped, and this process holds the single-instance mutex again.
    EXPECT_TRUE(platform::HeldMutex::IsHeld("Global\\MorvaneInstaller.exe"));
    EXPECT_EQ(GConfig::Instance().error_code.load(), 0);
    // The next job does not start it again, nor download it.
    const size_t downloads = peer_->Requests("installer").size();
    {
      HandOverJob again(std::make_shared<FrontEnd>(k.window));
      EXPECT_EQ(again.HandleSelfUpdate(), std::nullopt);
    }
    EXPECT_EQ(Starts().size(), starts_before + 1);
    EXPECT_EQ(peer_->Requests("installer").size(), downloads);
    base::ReleaseNamedMutex("MorvaneInstaller.exe", true);
  }
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("installer " + md5_ + " failed before. not used again"), std::string::npos) << log;
  for (const Case& k : cases) EXPECT_NE(log.find(k.log), std::string::npos) << k.log;
}

// A newer installer alive but slow to start (its start-up waits on the back end before it
// takes the installation) is not taken for a hung one when its answer is due: it is watched
// up to its start-up bound and gets the job when it answers within it, by taking the
// installation (silent) or with its window's message.
TEST_F(SelfUpdateHandOverTest, ANewerInstallerSlowToStartGetsTheJobWithinItsStartUpBound) {
  ServeNewerInstaller();
  PlacedWindow window;
  ASSERT_NO_FATAL_FAILURE(CreateHidden(window));
  ASSERT_TRUE(platform::SetSetting("/self_update/child_answer_wait_ms", 200));
  ASSERT_TRUE(platform::SetSetting("/self_update/child_start_up_bound_ms", 60000));
  struct Case {
    ui::WindowHandle window;
    int32_t install_mode;
    std::vector<int32_t> states;
  };
  const Case cases[] = {{0, 2, {kStateHandedOver}}, {window.GetHWND(), 0, {}}};
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.window ? "window" : "silent");
    GConfig::Instance().install_params.install_mode = k.install_mode;
    const std::string started = HostFile("started" + std::to_string(++round));
    nlohmann::json behaviour = Working();
    behaviour["mutex_after_file"] = started;
    NewerInstallerBehaves(behaviour);
    const size_t logged = LogLines("newer installer still starting").size();
    auto front_end = std::make_shared<FrontEnd>(k.window);
    HandOverJob job(front_end);
    auto result = std::async(std::launch::async, [&] { return job.HandleSelfUpdate(); });
    // Its answer was due and it still starts: now its start-up ends.
    ASSERT_TRUE(testing_support::WaitFor([&] { return LogLines("newer installer still starting").size() > logged; }))
        << LogSoFar();
    // A window's answer is its message (1044), here while it still starts: once the newer
    // installer holds the installation, the watch would take it for one running silently.
    if (k.window) job.OnChildInstallerMsg();
    std::ofstream(started) << "";
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::optional<int32_t>(105));
    EXPECT_EQ(front_end->states(), k.states);
    EXPECT_FALSE(fs::exists(folder_ + "/MorvaneInstaller.exe.failed"));
    EXPECT_TRUE(fs::exists(folder_ + "/MorvaneInstaller.exe"));
    OpenGate();
    EXPECT_TRUE(testing_support::WaitFor([&] { return !platform::OpenProcess(Starts().back()["pid"].get<uint32_t>()); }));
  }
  EXPECT_TRUE(LogLines("newer installer still starting. wait up to 60000 ms").size() == 2) << LogSoFar();
}

// A stop (the job's Cancel: the store's stop request, the window's quit) while the hand-over
// waits for the newer installer ends the wait at once, well before its bounds. A newer
// installer that has not taken the job is ended, and the job ends as a cancelled one; a stop
// says nothing against that installer, so it is not remembered as failed. One that has
// answered, or holds the installation, keeps the job: the hand-over stands.
TEST_F(SelfUpdateHandOverTest, AStopWhileTheNewerInstallerIsAwaitedEndsTheWaitAtOnce) {
  ServeNewerInstaller();
  PlacedWindow window;
  ASSERT_NO_FATAL_FAILURE(CreateHidden(window));
  const std::string never = HostFile("never");
  enum class Before { kStillStarting, kMessage, kHoldsInstallation };
  struct Case {
    const char* label;
    ui::WindowHandle window;
    int32_t install_mode;
    Before before;  // what the newer installer did before the stop
    int32_t result;
    std::vector<int32_t> states;
  };
  const Case cases[] = {
      {"still starting, silent", 0, 2, Before::kStillStarting, kInstCancelled, {kStateCancelled}},
      {"still starting, window", window.GetHWND(), 0, Before::kStillStarting, kInstCancelled, {kStateCancelled}},
      {"its message came, window", window.GetHWND(), 0, Before::kMessage, kInstHandedOver, {}},
      {"holds the installation, window without message", window.GetHWND(), 0, Before::kHoldsInstallation,
       kInstHandedOver, {}},
  };
  // The waits are far longer than the test waits for the stop to be heard.
  ASSERT_TRUE(platform::SetSetting("/self_update/child_start_up_bound_ms", 60000));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const bool holds = k.before == Before::kHoldsInstallation;
    ASSERT_TRUE(platform::SetSetting("/self_update/child_answer_wait_ms", holds ? 60000 : 200));
    nlohmann::json behaviour = {{"wait_file", never}};
    if (holds) behaviour["hold_mutex"] = "Global\\MorvaneInstaller.exe";
    NewerInstallerBehaves(behaviour);
    GConfig::Instance().install_params.install_mode = k.install_mode;
    GConfig::Instance().error_code = 0;
    const size_t starts_before = Starts().size();
    const size_t logged = LogLines("newer installer still starting").size();
    auto front_end = std::make_shared<FrontEnd>(k.window);
    HandOverJob job(front_end);
    auto result = std::async(std::launch::async, [&] { return job.HandleSelfUpdate(); });
    ASSERT_TRUE(testing_support::WaitFor([&] { return Starts().size() == starts_before + 1; })) << LogSoFar();
    const uint32_t pid = Starts().back()["pid"];
    switch (k.before) {
      case Before::kStillStarting:
        ASSERT_TRUE(testing_support::WaitFor([&] { return LogLines("newer installer still starting").size() > logged; }))
            << LogSoFar();
        break;
      case Before::kMessage:
        job.OnChildInstallerMsg();
        break;
      case Before::kHoldsInstallation:
        ASSERT_TRUE(testing_support::WaitFor([] { return platform::HeldMutex::IsHeld("Global\\MorvaneInstaller.exe"); }));
        break;
    }
    job.Cancel();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the stop was not heard\n" << LogSoFar();
    EXPECT_EQ(result.get(), std::optional<int32_t>(k.result));
    EXPECT_EQ(GConfig::Instance().error_code.load(), k.result);
    EXPECT_EQ(front_end->states(), k.states);
    // Not remembered as failed: the next run starts it again.
    EXPECT_TRUE(fs::exists(folder_ + "/MorvaneInstaller.exe"));
    EXPECT_FALSE(fs::exists(folder_ + "/MorvaneInstaller.exe.failed"));
    auto child = platform::OpenProcess(pid);
    if (k.result == kInstCancelled) {
      // Ended, and waited for, before the job ended.
      EXPECT_FALSE(child);
      EXPECT_EQ(job.state(), kStateCancelled);
      continue;
    }
    // The hand-over stands: the newer installer goes on.
    ASSERT_TRUE(child);
    child->Terminate(1);
    child->Wait(platform::kInfinite);
  }

  // A stop that came while the newer installer was downloaded: it is not started at all.
  SCOPED_TRACE("stopped before it started");
  GConfig::Instance().install_params.install_mode = 2;
  GConfig::Instance().error_code = 0;
  const size_t starts_before = Starts().size();
  const size_t ended_before = LogLines("newer installer ended").size();
  auto front_end = std::make_shared<FrontEnd>(0);
  HandOverJob job(front_end);
  job.Cancel();
  EXPECT_EQ(job.HandleSelfUpdate(), std::optional<int32_t>(kInstCancelled));
  EXPECT_EQ(job.state(), kStateCancelled);
  EXPECT_EQ(front_end->states(), std::vector<int32_t>{kStateCancelled});
  // Neither started (its start record may never be written by one ended at once) nor ended.
  EXPECT_EQ(Starts().size(), starts_before);
  EXPECT_EQ(LogLines("newer installer ended").size(), ended_before) << LogSoFar();
  EXPECT_FALSE(fs::exists(folder_ + "/MorvaneInstaller.exe.failed"));
}

// How long a starting installer is waited for comes from its own time-outs: the app-detail
// post's bound and the WinHTTP fallback's connect, send and receive time-outs, at most a
// minute. The settings shorten the waits, never lengthen them.
TEST_F(SelfUpdateHandOverTest, TheStartUpBoundComesFromTheInstallersOwnTimeOutsAndIsAtMostAMinute) {
  const morvane_report::HttpTimings saved = morvane_report::GetHttpTimings();
  EXPECT_EQ(NewerInstallerStartUpBound(), 60000ms);
  morvane_report::HttpTimings shorter = saved;
  shorter.app_info_ms = 2000;
  shorter.winhttp = {0, 5000, 3000, 9000};
  morvane_report::SetHttpTimings(shorter);
  EXPECT_EQ(NewerInstallerStartUpBound(), 19000ms);
  EXPECT_EQ(NewerInstallerWaitsFromSettings().answer, 5000ms);
  EXPECT_EQ(NewerInstallerWaitsFromSettings().start_up, 19000ms);
  ASSERT_TRUE(platform::SetSetting("/self_update/child_answer_wait_ms", 9000));
  ASSERT_TRUE(platform::SetSetting("/self_update/child_start_up_bound_ms", 20000));
  EXPECT_EQ(NewerInstallerWaitsFromSettings().answer, 5000ms);
  EXPECT_EQ(NewerInstallerWaitsFromSettings().start_up, 19000ms);
  ASSERT_TRUE(platform::SetSetting("/self_update/child_answer_wait_ms", 100));
  ASSERT_TRUE(platform::SetSetting("/self_update/child_start_up_bound_ms", 700));
  EXPECT_EQ(NewerInstallerWaitsFromSettings().answer, 100ms);
  EXPECT_EQ(NewerInstallerWaitsFromSettings().start_up, 700ms);
  morvane_report::SetHttpTimings(saved);
}

// The newer installer does the job this run was asked to do, with the installer parameters
// as they stand now ("from-source": what the user chose in the window included), so the
// options that carry those parameters are not handed on beside it; nor are the options that
// belong to this one run: the continue-install start (this run has read and removed its task)
// and the window handle and position it was given.
TEST_F(SelfUpdateHandOverTest, TheRunsOwnOptionsAndTheParametersOptionsAreNotHandedOn) {
  ServeNewerInstaller();
  GivenOptions given({"--auto-continue-install", "1", "--from", "9", "--create-desktop-link", "1",
                      "--create-start-menu-link", "1", "--auto-start-market", "1", "--app-id", kApp,
                      "--force-channel", "7", "--window-left", "5", "--window-top", "6",
                      "--parent-installer-window-handle", "77", "--engine-type", "1", "--auto-authorize", "1",
                      "--download-directory", "D:\\packages", "--sdk-product", "Kitbay", "--mode", "0"});
  GConfig& c = GConfig::Instance();
  c.install_params.install_mode = 2;
  c.install_params.channel_id = 7;
  // What the user chose in the window.
  c.install_params.create_desktop_link = 0;
  c.install_params.create_start_menu_link = 0;
  c.install_params.auto_start_market = 0;
  auto front_end = std::make_shared<FrontEnd>(0);
  HandOverJob job(front_end);
  EXPECT_EQ(job.HandleSelfUpdate(), std::optional<int32_t>(105));
  // It may take the installation before it records its start.
  ASSERT_TRUE(testing_support::WaitFor([&] { return Starts().size() == 1u; }));
  const std::map<std::string, std::string> expected = {
      {"disable-self-update", "1"},
      {"use-outer-resource", "1"},
      {"mode", "2"},
      {"from-source", InstallParamsToJson(c.install_params).dump()},
      {"from", "9"},
      {"engine-type", "1"},
      {"auto-authorize", "1"},
      {"download-directory", "D:\\packages"},
  };
  EXPECT_EQ(OptionsOf(Starts().back()), expected);
  const nlohmann::json handed = InstallParamsToJson(c.install_params);
  EXPECT_EQ(handed.value("create_desktop_link", -1), 0);
  OpenGate();
}

TEST_F(SelfUpdateHandOverTest, SkinImagesAreFoundIgnoringCaseAndAMissingOneOnlyLogged) {
  // A skin whose logo entry is spelled in another case and that lacks the hover image.
  ASSERT_TRUE(ui::SetSkinZip(ZipOf({{"IMG/App_Logo.PNG", "logo"},
                                    {"img/main_app_btn_normal.png", "normal"},
                                    {"img/main_app_btn_disable.png", "disabled"}})));
  ReleaseDuiResource();
  EXPECT_EQ(ReadHost(ResourceFile("img/app_logo.png")), "logo");
  EXPECT_EQ(ReadHost(ResourceFile("img/main_app_btn_normal.png")), "normal");
  EXPECT_EQ(ReadHost(ResourceFile("img/main_app_btn_disable.png")), "disabled");
  EXPECT_FALSE(fs::exists(ResourceFile("img/main_app_btn_hover.png")));

  // Without a skin nothing is written.
  ui::ResetSkin();
  fs::remove_all(platform::HostPath(BuildInstallerResPath(kApp, "")));
  ReleaseDuiResource();
  EXPECT_FALSE(fs::exists(platform::HostPath(BuildInstallerResPath(kApp, ""))));

  // An app id that is not a plain name names no folder: nothing is released.
  ASSERT_TRUE(ui::SetSkinZip(InstallerSkin()));
  GConfig::Instance().install_params.app_id = "..\\..\\elsewhere";
  ReleaseResourceForSelfUpdate();
  EXPECT_FALSE(fs::exists(platform::HostPath(BuildInstallerResPath("", "img"))));
  EXPECT_FALSE(fs::exists(platform::HostPath(BuildInstallerResPath("..\\..\\elsewhere", "app.ico"))));

  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("could not find img/main_app_btn_hover.png in zip res"), std::string::npos) << log;
  EXPECT_NE(log.find("success release img/main_app_btn_disable.png"), std::string::npos) << log;
  EXPECT_NE(log.find("get zip res handle failed"), std::string::npos) << log;
  EXPECT_NE(log.find("app id is not a plain name. no resource released"), std::string::npos) << log;
}

}  // namespace
