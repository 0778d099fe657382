// The real installer with its window under a private Xvfb, driven by xdotool as a user
// would, against the back-end service and the components of the whole first install: the
// start card, the agreement, the custom-install card with a folder chosen in the folder
// dialog, the installing card with its carousel and a progress bar that advances while the
// service paces the archives, completion with the hand-over to the store; the failure text of
// a run whose component list fails, with the quit question; pause, resume and stop sent by a
// stand-in of the store's SDK host. Each card is kept as a screenshot in the build tree
// (tests/integration/window_cards/<test>/*.png) and probed for its rendered texts and colours.
//
// Where controls are on the screen comes from the same layout laid out by the kit here
// (headless); the installer is placed at a given position with "window-left"/"window-top".
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "src/ipc/client_type.h"
#include "tests/integration/first_install_fixture.h"
#include "tests/integration/installer_run.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/wait.h"
#include "tests/uikit/child_process.h"
#include "uikit/app.h"
#include "uikit/headless.h"
#include "uikit/skin.h"
#include "uikit/window.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\nleak:libgdk\n";
}

namespace {

using uikit_test::Child;
using namespace std::chrono_literals;

constexpr int kLeft = 100;
constexpr int kTop = 60;
constexpr const char* kGames = "C:\\Games";

// The installer's layout, laid out here to find where its controls are.
class LayoutProbe : public ui::WindowImplBase {
 public:
  std::string GetWindowClassName() const override { return "layout_probe"; }
  std::string GetSkinFile() override { return "morvan_install_ui.xml"; }
  void InitWindow() override {
    FindControl("title_tag_label")->SetVisible(false);
    FindControl("main_logo_tag_label")->SetVisible(false);
    FindControl("mini_btn")->SetPadding({340, 16, 0, 0});
  }
  // Centre of a control in screen coordinates.
  std::pair<int, int> Centre(const std::string& name) {
    EnsureLayout();
    const ui::Rect r = FindControl(name)->GetPos();
    return {kLeft + (r.left + r.right) / 2, kTop + (r.top + r.bottom) / 2};
  }
  ui::Rect Screen(const std::string& name) {
    EnsureLayout();
    ui::Rect r = FindControl(name)->GetPos();
    return {kLeft + r.left, kTop + r.top, kLeft + r.right, kTop + r.bottom};
  }
};

// Folders of links, below drive C.
constexpr const char* kDesktop = "/Users/user/Desktop";
constexpr const char* kCommonStartMenu = "/ProgramData/Microsoft/Windows/Start Menu";
constexpr const char* kUserStartMenu = "/Users/user/AppData/Roaming/Microsoft/Windows/Start Menu";

// The links (.lnk files) in `folder` (below drive C) and its subfolders, as host paths.
std::vector<std::string> Links(const std::string& machine_host, const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(machine_host + "/drives/C" + folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".lnk") out.push_back(it->path().string());
  return out;
}

std::string SkinBytes() {
  std::string bytes;
  platform::ReadFileBytes(platform::WindowsPath(testing_support::BinaryDir() + "/skin/morvane_skin.zip"), bytes);
  return bytes;
}

int RunTool(const std::vector<std::string>& argv) {
  Child c;
  if (!c.Start(argv)) return -1;
  return c.Wait(30s).value_or(-1);
}

std::string RunOutput(const std::vector<std::string>& argv) {
  Child c;
  if (!c.Start(argv)) return "";
  std::string out, line;
  while (!(line = c.ReadLine()).empty()) out += line + "\n";
  c.Wait(30s);
  return out;
}

// The whole first install's service and components, and a private display for the window.
// The stamp of the whole first install, for the window.
std::string WindowStamp() {
  nlohmann::json stamp = nlohmann::json::parse(integration::kFirstInstallStamp);
  stamp["install_mode"] = 0;
  return stamp.dump();
}

// Archive bytes per second and connection that make the downloads take about `seconds` (one
// connection per archive of this size).
int Pace(const std::string& archives, int seconds) {
  const auto size = [&](const char* name) { return std::filesystem::file_size(archives + "/" + name); };
  return std::max<int>(2048, static_cast<int>((size("MorvaneStore.7z") + size("MorvaneEngine.7z")) / seconds));
}

class WindowRun : public integration::FirstInstall {
 protected:
  void SetUp() override {
    // The folder the user picks in the folder dialog; the store's setup puts its programs there.
    install_root_ = std::string(kGames) + "\\Morvane";
    StartService();
    ASSERT_EQ(platform::CreateDirectories(kGames), 0u);
    ASSERT_TRUE(xvfb_.Start({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}));
    const std::string display = xvfb_.ReadLine();
    ASSERT_FALSE(display.empty());
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(ui::Init(ui::BackendKind::kHeadless, std::make_shared<ui::ManualClock>(0)));
    ASSERT_TRUE(ui::SetSkinZip(SkinBytes()));
    ASSERT_TRUE(probe_.Create(0, "probe", {}));
    // One folder per test: the tests run side by side.
    shots_ = testing_support::BinaryDir() + "/tests/integration/window_cards/" +
             testing::UnitTest::GetInstance()->current_test_info()->name();
    platform::CreateDirectories(platform::WindowsPath(shots_));
  }
  // The service and the collector; a fixture whose service offers more starts them otherwise.
  virtual void StartService() { Start({}); }
  void TearDown() override {
    if (installer_) installer_.reset();
    xvfb_.Terminate();
    FirstInstall::TearDown();
  }

  // Starts a copy stamped with `stamp`, for the engine too, placed where the probe expects it.
  // A stamp that names an app shows the app's logo card in place of the product's.
  void StartInstaller(const std::string& stamp, const std::vector<std::string>& extra = {}) {
    const bool app = nlohmann::json::parse(stamp).contains("app_id");
    probe_.FindControl("main_logo_card")->SetVisible(!app);
    probe_.FindControl("app_logo_card")->SetVisible(app);
    const std::string exe = integration::StampInstaller(stamp);
    ASSERT_FALSE(exe.empty());
    installer_ = std::make_unique<Child>();
    std::vector<std::string> argv = {platform::HostPath(exe), "--engine-type", "1", "--window-left",
                                     std::to_string(kLeft), "--window-top", std::to_string(kTop)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(installer_->Start(argv));
  }
  // The service sends each connection's archive bytes at this pace.
  void PaceArchives(int bytes_per_second) {
    peer_->Throttle("archives", bytes_per_second);
  }

  // Waits until the log holds `needle` on `times` lines.
  bool WaitLog(const std::string& needle, std::chrono::seconds limit = 30s, size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (integration::LogLines(integration::ReadInstallLog(), needle).size() >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void ClickAt(std::pair<int, int> p) {
    ASSERT_EQ(RunTool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(p.first), std::to_string(p.second)}), 0);
    ASSERT_EQ(RunTool({"/usr/bin/xdotool", "click", "1"}), 0);
  }
  // Screenshot of the installer's client area (664 x h), kept under `name`.
  GdkPixbuf* Shot(const std::string& name, int height) {
    const std::string path = shots_ + "/" + name + ".png";
    if (RunTool({testing_support::BinaryDir() + "/tests/uikit/uikit_peer", "screenshot", path, std::to_string(kLeft),
             std::to_string(kTop), "664", std::to_string(height)}) != 0)
      return nullptr;
    return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  }
  // Pixels of a screen rectangle (in the shot of the client area) whose colour is far from
  // `background`, and those near `colour`.
  static int CountFar(GdkPixbuf* pb, ui::Rect r, uint32_t background) {
    int n = 0;
    for (int y = r.top - kTop; y < r.bottom - kTop; ++y)
      for (int x = r.left - kLeft; x < r.right - kLeft; ++x)
        if (Distance(Pixel(pb, x, y), background) > 120) ++n;
    return n;
  }
  static int CountNear(GdkPixbuf* pb, ui::Rect r, uint32_t colour) {
    int n = 0;
    for (int y = r.top - kTop; y < r.bottom - kTop; ++y)
      for (int x = r.left - kLeft; x < r.right - kLeft; ++x)
        if (Distance(Pixel(pb, x, y), colour) < 60) ++n;
    return n;
  }
  static uint32_t Pixel(GdkPixbuf* pb, int x, int y) {
    if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pb) || y >= gdk_pixbuf_get_height(pb)) return 0;
    const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }
  static int Distance(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s = 0; s < 24; s += 8) d += std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF));
    return d;
  }

  // The start card once painted: its service notice and agreement link carry text.
  // `times`: the run's count of windows, the log being the machine's.
  void ExpectStartCard(size_t times = 1) {
    ASSERT_TRUE(WaitLog("window painted. card install_start_card", 30s, times)) << integration::ReadInstallLog();
    std::this_thread::sleep_for(300ms);
    GdkPixbuf* start = Shot("start_card", 480);
    ASSERT_TRUE(start);
    EXPECT_GT(CountFar(start, probe_.Screen("service_notice_label"), Pixel(start, 5, 40)), 20)
        << "no text in the service notice";
    EXPECT_GT(CountFar(start, probe_.Screen("agreement_label"), Pixel(start, 5, 440)), 20) << "no agreement link text";
    g_object_unref(start);
  }
  void Agree() {
    ClickAt(probe_.Centre("authorize_option"));
    ASSERT_TRUE(WaitLog("click authorize_option")) << integration::ReadInstallLog();
  }
  // The custom-install card, and the games folder chosen in its folder dialog.
  // The custom-install card, opened from the start card.
  void OpenTheCustomCard() {
    ClickAt(probe_.Centre("expand_btn"));
    ASSERT_TRUE(WaitLog("click expand_btn"));
    // The window grows to 596.
    probe_.FindControl("custom_install_card")->SetVisible(true);
    probe_.ResizeClient(664, 596);
    std::this_thread::sleep_for(500ms);
  }
  void ChooseFolderOnTheCustomCard() {
    ASSERT_NO_FATAL_FAILURE(OpenTheCustomCard());
    GdkPixbuf* custom = Shot("custom_install_card", 596);
    ASSERT_TRUE(custom);
    EXPECT_GT(CountFar(custom, probe_.Screen("browse_label"), Pixel(custom, 5, 400)), 20) << "no folder label text";
    g_object_unref(custom);

    // The folder dialog, driven as a user would: Ctrl+L, the folder, Return.
    ClickAt(probe_.Centre("browse_btn"));
    std::this_thread::sleep_for(1500ms);
    RunTool({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+l"});
    RunTool({"/usr/bin/xdotool", "type", "--delay", "10", platform::HostPath(kGames) + "/"});
    RunTool({"/usr/bin/xdotool", "key", "Return"});
    ASSERT_TRUE(WaitLog("install folder chosen: C:\\Games\\Morvane")) << integration::ReadInstallLog();
    std::this_thread::sleep_for(500ms);
    GdkPixbuf* chosen = Shot("custom_install_card_folder", 596);
    ASSERT_TRUE(chosen);
    g_object_unref(chosen);
  }
  // The probe's layout as the installing card shows it.
  void ProbeInstallingCard() {
    probe_.FindControl("custom_install_card")->SetVisible(false);
    probe_.FindControl("main_display_card")->SetVisible(false);
    probe_.FindControl("install_start_card")->SetVisible(false);
    probe_.FindControl("installing_display_card")->SetVisible(true);
    probe_.FindControl("installing_card")->SetVisible(true);
    probe_.ResizeClient(664, 480);
  }
  // Filled part of the progress bar in a shot of the installing card, in pixels: those of its
  // middle row unlike its right end, which stays empty until the bar is full.
  int BarFill(GdkPixbuf* pb) {
    const ui::Rect r = probe_.Screen("installing_progress");
    const int y = (r.top + r.bottom) / 2 - kTop;
    const uint32_t empty = Pixel(pb, r.right - 4 - kLeft, y);
    int n = 0;
    for (int x = r.left - kLeft; x < r.right - kLeft; ++x) n += Distance(Pixel(pb, x, y), empty) > 40;
    return n;
  }
  // Shots of the installing card (the last kept as `name`) until `done` holds for one.
  template <typename Done>
  bool ShotWhen(const std::string& name, Done done, std::chrono::seconds limit = 40s) {
    return testing_support::WaitFor(
        [&] {
          GdkPixbuf* pb = Shot(name, 480);
          if (!pb) return false;
          const bool ok = done(pb);
          g_object_unref(pb);
          return ok;
        },
        limit);
  }
  // The same until the bar's fill satisfies `done`; that fill, or -1 when it never did.
  template <typename Done>
  int ShotUntil(const std::string& name, Done done, std::chrono::seconds limit = 40s) {
    int fill = -1;
    return ShotWhen(name, [&](GdkPixbuf* pb) { return done(fill = BarFill(pb)); }, limit) ? fill : -1;
  }
  // Colour at the centre of carousel button `i`.
  uint32_t DotColour(GdkPixbuf* pb, int i) {
    const auto [x, y] = probe_.Centre(fmt::format("carousel_{}_btn", i));
    return Pixel(pb, x - kLeft, y - kTop);
  }
  // The carousel button that is lit: the one whose colour stands apart from the other three,
  // which agree; -1 when no button stands apart.
  int LitDot(GdkPixbuf* pb) {
    uint32_t colour[4];
    for (int i = 0; i < 4; ++i) colour[i] = DotColour(pb, i);
    for (int lit = 0; lit < 4; ++lit) {
      bool apart = true;
      for (int i = 0; i < 4 && apart; ++i) {
        if (i == lit) continue;
        apart = Distance(colour[i], colour[lit]) > 60;
        for (int j = 0; j < 4 && apart; ++j)
          if (j != lit) apart = Distance(colour[i], colour[j]) < 40;
      }
      if (apart) return lit;
    }
    return -1;
  }
  // The carousel's four buttons show on its card.
  void ExpectCarousel(const std::string& name) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_file((shots_ + "/" + name + ".png").c_str(), nullptr);
    ASSERT_TRUE(pb);
    const ui::Rect dots = probe_.Screen("carousel_card");
    const ui::Rect first = probe_.Screen("carousel_0_btn");
    EXPECT_GT(CountFar(pb, dots, Pixel(pb, first.left - kLeft - 20, (first.top + first.bottom) / 2 - kTop)), 40)
        << "no carousel buttons";
    g_object_unref(pb);
  }

  // Closes the window and answers the quit question (the `times`th of the run), its screen
  // kept as `shot`.
  void AnswerQuitQuestion(const std::string& shot, bool quit, size_t times = 1,
                          const std::string& caption = "维创拾光盒") {
    ClickAt(probe_.Centre("close_btn"));
    ASSERT_TRUE(WaitLog("message box quit_install_card", 30s, times)) << integration::ReadInstallLog();
    std::this_thread::sleep_for(800ms);
    const std::string path = shots_ + "/" + shot + ".png";
    ASSERT_EQ(RunTool({testing_support::BinaryDir() + "/tests/uikit/uikit_peer", "screenshot", path}), 0);
    GdkPixbuf* screen = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    ASSERT_TRUE(screen);
    g_object_unref(screen);
    // The box is the window of 464 x 220 (without its shadow): find it and answer.
    const std::string ids = RunOutput({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", caption});
    std::pair<int, int> button{-1, -1};
    for (size_t pos = 0; pos < ids.size();) {
      const size_t end = ids.find('\n', pos);
      const std::string id = ids.substr(pos, end - pos);
      pos = end == std::string::npos ? ids.size() : end + 1;
      const std::string geo = RunOutput({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id});
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(geo.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &w, &h);
      if (w < 600 && w >= 464) {
        const int m = (w - 464) / 2;
        // The bottom row: the feedback link, confirm_btn, cancel_btn.
        const int confirm = 32 + 17 + 2 + 75 + 86 + 56;
        button = {x + m + (quit ? confirm : confirm + 120), y + m + 220 - 12 - 20};
      }
    }
    ASSERT_GE(button.first, 0) << ids;
    ClickAt(button);
  }

  // Starts an install from the start card whose downloads would take far longer than the run
  // (it ends before they would) and waits until the bar shows less than 1/`part` of its width.
  void StartSlowInstall(int part) {
    PaceArchives(Pace(archives_, 20));
    StartInstaller(WindowStamp());
    ExpectStartCard();
    Agree();
    ClickAt(probe_.Centre("install_btn"));
    ASSERT_TRUE(WaitLog("start download MorvaneStore")) << integration::ReadInstallLog();
    ProbeInstallingCard();
    const int width = probe_.Screen("installing_progress").right - probe_.Screen("installing_progress").left;
    ASSERT_GT(ShotUntil("installing_card_download", [&](int fill) { return fill > 0 && fill < width / part; }), 0)
        << integration::ReadInstallLog();
  }

  Child xvfb_;
  std::unique_ptr<Child> installer_;
  LayoutProbe probe_;
  std::string shots_;
};

TEST_F(WindowRun, AWholeFirstInstallFromTheCustomCardShowsItsProgressAndHandsOverToTheStore) {
  PaceArchives(Pace(archives_, 10));
  StartInstaller(WindowStamp());
  ExpectStartCard();
  Agree();
  ChooseFolderOnTheCustomCard();

  // Installing card with the carousel; the bar advances while the archives arrive.
  ClickAt(probe_.Centre("install_btn"));
  ASSERT_TRUE(WaitLog("start download MorvaneStore")) << integration::ReadInstallLog();
  ProbeInstallingCard();
  const int width = probe_.Screen("installing_progress").right - probe_.Screen("installing_progress").left;
  const int early = ShotUntil("installing_card_early", [&](int fill) { return fill > 0 && fill < width - 60; });
  ASSERT_GT(early, 0) << "the bar never showed a part of the download\n" << integration::ReadInstallLog();
  ExpectCarousel("installing_card_early");
  const int later = ShotUntil("installing_card_later", [&](int fill) { return fill >= early + 30; });
  EXPECT_GT(later, early) << "the bar did not advance\n" << integration::ReadInstallLog();
  int lit = -1;
  {
    GdkPixbuf* pb = gdk_pixbuf_new_from_file((shots_ + "/installing_card_early.png").c_str(), nullptr);
    ASSERT_TRUE(pb);
    EXPECT_GT(CountFar(pb, probe_.Screen("installing_precent_label"), Pixel(pb, 5, 470)), 20) << "no progress text";
    lit = LitDot(pb);
    g_object_unref(pb);
  }
  // One carousel button is lit (the first one, unless the card has been up for more than one
  // turn by now), and the carousel turns to the next picture while the download goes on
  // (every 5 s).
  if (lit < 0) {
    ASSERT_TRUE(ShotWhen("installing_card_lit", [&](GdkPixbuf* pb) { return (lit = LitDot(pb)) >= 0; }))
        << "no carousel button is lit";
  }
  EXPECT_TRUE(ShotWhen("installing_card_turned", [&](GdkPixbuf* pb) {
    const int now = LitDot(pb);
    return now >= 0 && now != lit;
  })) << "the carousel did not turn\n" << integration::ReadInstallLog();

  // Completion: the window hands over to the store and leaves with success.
  const std::optional<int> code = installer_->Wait(60s);
  ASSERT_TRUE(code.has_value()) << "the installer did not leave after the install\n" << integration::ReadInstallLog();
  const std::string log = integration::ReadInstallLog();
  EXPECT_EQ(*code, 0) << log;
  std::string missing;
  EXPECT_TRUE(integration::InOrder(log,
                                   {"install folder chosen: C:\\Games\\Morvane", "start download MorvaneStore",
                                    "download success MorvaneEngine", "install comps success",
                                    "set post registery success"},
                                   &missing))
      << "missing in order: " << missing << "\n" << log;
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
  EXPECT_EQ(base::ReadRegString(platform::RegHive::kCurrentUser, integration::kProductKey, "Version"),
            integration::kProductVersion);
  // The store runs on its own: its record may come after the installer's exit.
  const auto stores = WaitStarts("MorvaneStore.exe", 1);
  ASSERT_EQ(stores.size(), 1u) << log;
  const nlohmann::json argv = stores[0]["argv"];
  ASSERT_EQ(argv.size(), 4u) << argv;
  EXPECT_EQ(argv[2], "--pseudo-protocol");
  EXPECT_EQ(argv[3].get<std::string>().rfind(
                "morvane://app/callAppAutoAdaptiveEnv?ovk_downloader_channel_id=4242&pkgname=com.example.game&", 0),
            0u)
      << argv;
  // The product's folder is the one the user chose (its setups read it; the store was found
  // there).
  EXPECT_EQ(base::ReadRegString(platform::RegHive::kLocalMachine, integration::kProductKey, "InstallPath"),
            install_root_);
}

TEST_F(WindowRun, AFailingComponentListShowsItsTextInRedAndTheQuitQuestionEndsTheRun) {
  peer_->SetFault({{"endpoint", "client_update"}, {"kind", "status"}, {"status", 500}});
  StartInstaller(R"({"install_mode":0,"channel_id":2000})");
  ExpectStartCard();
  Agree();
  ChooseFolderOnTheCustomCard();

  // Installing card: the component list fails, in red.
  ClickAt(probe_.Centre("install_btn"));
  // (after the request's retries, which take their time on a loaded machine)
  ASSERT_TRUE(WaitLog("install ended without success", 120s)) << integration::ReadInstallLog();
  ProbeInstallingCard();
  std::this_thread::sleep_for(500ms);
  GdkPixbuf* installing = Shot("installing_card_failed", 480);
  ASSERT_TRUE(installing);
  EXPECT_GT(CountNear(installing, probe_.Screen("installing_precent_label"), 0xFF0055), 20)
      << "no failure text in its red";
  EXPECT_GT(CountFar(installing, probe_.Screen("installing_brand_hint"), Pixel(installing, 5, 470)), 20)
      << "no brand hint";
  g_object_unref(installing);

  // The close button is back after a failure; closing asks the quit question.
  AnswerQuitQuestion("quit_box", true);
  const std::optional<int> code = installer_->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the installer did not leave after the quit";
  EXPECT_EQ(*code, 1) << integration::ReadInstallLog();  // the component list's failure code
  EXPECT_TRUE(Starts("Setup.exe").empty());
  // Nothing of a product is left looking made: no link on the desktop or in the Start menu,
  // no mark and nothing else under the product key.
  for (const char* folder : {kDesktop, kCommonStartMenu, kUserStartMenu})
    EXPECT_EQ(Links(machine_.host(), folder), std::vector<std::string>{}) << folder;
  EXPECT_EQ(base::ReadRegDword(platform::RegHive::kCurrentUser,
                               std::string(integration::kProductKey) + "\\Mark", "zezuv.sdk.desktop_link.mark", 0),
            0u);
  EXPECT_EQ(base::ReadRegString(platform::RegHive::kCurrentUser, std::string(integration::kProductKey) + "\\Morvane",
                                "Version"),
            "");
}

// Closing the window while the archives arrive asks the quit question: declined, the install
// goes on; confirmed, the window's run ends with the cancel code and nothing is set up.
TEST_F(WindowRun, TheQuitQuestionDuringTheDownloadGoesOnWhenDeclinedAndCancelsWhenConfirmed) {
  StartSlowInstall(3);

  AnswerQuitQuestion("quit_box_declined", false);
  const int declined = ShotUntil("installing_card_declined", [](int fill) { return fill > 0; });
  EXPECT_GT(ShotUntil("installing_card_goes_on", [&](int fill) { return fill >= declined + 20; }), declined)
      << "the install did not go on after the declined quit\n" << integration::ReadInstallLog();
  // The archives crawl from here on, so that the quit lands during the download however long
  // the test takes to answer it.
  PaceArchives(2048);

  AnswerQuitQuestion("quit_box_confirmed", true, 2);
  const std::optional<int> code = installer_->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the confirmed quit did not end the run\n" << integration::ReadInstallLog();
  EXPECT_EQ(*code, 102) << integration::ReadInstallLog();
  EXPECT_TRUE(Starts("Setup.exe").empty());
  EXPECT_TRUE(Starts("MorvaneStore.exe").empty());
}

// The store's SDK host pauses, resumes and stops the install: the bar stands while paused, goes
// on after the resume, and the stop ends the window's run with the cancel code.
TEST_F(WindowRun, PauseResumeAndStopFromTheStoresSdkHostDriveTheWindowsInstall) {
  ipc_test::PeerProcess sdk_host({"--type", "20001"});
  ASSERT_TRUE(sdk_host.WaitEvent("ready"));
  const auto send = [&](int code) {
    sdk_host.Write(fmt::format(R"(send {} 50002 {{"app_id":"com.example.game","code":{}}})",
                               static_cast<int>(ipc::Installer), code));
    const auto sent = sdk_host.WaitEvent("sent");
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << code;
  };
  StartSlowInstall(4);

  send(1);
  ASSERT_TRUE(WaitLog("[user-ctrl] pause")) << integration::ReadInstallLog();
  std::this_thread::sleep_for(500ms);  // a notice already on its way
  const int paused = ShotUntil("installing_card_paused", [](int fill) { return fill > 0; });
  // About a thirteenth of the bar would pass in this time at the pace; paused, nothing does.
  std::this_thread::sleep_for(1500ms);
  const int still = ShotUntil("installing_card_paused", [](int fill) { return fill > 0; });
  EXPECT_LE(std::abs(still - paused), 6) << "the bar went on while paused";

  send(0);
  ASSERT_TRUE(WaitLog("[user-ctrl] resume")) << integration::ReadInstallLog();
  EXPECT_GT(ShotUntil("installing_card_resumed", [&](int fill) { return fill >= still + 20; }), still)
      << "the bar did not go on after the resume\n" << integration::ReadInstallLog();

  PaceArchives(2048);  // the stop lands during the download however long the test takes
  send(2);
  const std::optional<int> code = installer_->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the stop did not end the window's run\n" << integration::ReadInstallLog();
  const std::string log = integration::ReadInstallLog();
  EXPECT_EQ(*code, 102) << log;  // cancelled, the job having ended within the exit wait
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_TRUE(Starts("MorvaneStore.exe").empty());
  sdk_host.Write("exit");
  EXPECT_EQ(sdk_host.Wait(), 0);
}

// A PNG of one colour, for the pictures the service serves.
void WritePng(const std::string& host_path, uint32_t rgb, int size) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
  gdk_pixbuf_fill(pb, (rgb << 8) | 0xFF);
  gdk_pixbuf_save(pb, host_path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

std::vector<nlohmann::json> EventsOn(const std::vector<nlohmann::json>& run, const std::string& code,
                                     const std::string& card) {
  std::vector<nlohmann::json> out;
  for (const auto& e : run)
    if (e["event_code"] == code && e["params"].value("card_id", "") == card) out.push_back(e["params"]);
  return out;
}
std::vector<std::string> ElementIds(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& p : events) out.push_back(p.value("element_id", "-"));
  return out;
}

// The store launches the installer for an app ("--from-source" with its id): the window shows
// the back end's name as its title and the served icon; the user quits from the start card.
// Then the same on the SDK page. At the report collector, each card's elements, the clicks and
// the quit box arrive with the keys of the events, page by page.
TEST_F(WindowRun, AnAppFromTheCallerShowsTheBackEndsCardAndTheWindowsEventsReachTheCollector) {
  WritePng(archives_ + "/downloader_icon.png", 0x00C040, 64);
  StartInstaller(WindowStamp(), {"--from-source", R"({"app_id":"com.example.game"})"});
  ExpectStartCard();
  ASSERT_TRUE(WaitLog("FetchAppDetail display_name:App com.example.game")) << integration::ReadInstallLog();
  // The title as the window system has it.
  EXPECT_TRUE(testing_support::WaitFor([] {
    return !RunOutput({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^App com.example.game$"}).empty();
  })) << integration::ReadInstallLog();
  // The icon on the start card.
  EXPECT_TRUE(testing_support::WaitFor([&] {
    GdkPixbuf* pb = Shot("start_card_app", 480);
    if (!pb) return false;
    const int green = CountNear(pb, probe_.Screen("app_label"), 0x00C040);
    g_object_unref(pb);
    return green > 200;
  })) << "the served icon is not on the start card\n" << integration::ReadInstallLog();
  AnswerQuitQuestion("quit_box_app", true, 1, "App com.example.game");
  ASSERT_TRUE(installer_->Wait(30s).has_value()) << integration::ReadInstallLog();

  // The SDK page, the quit from its start card.
  StartInstaller(WindowStamp(), {"--install-ui", "1"});
  ExpectStartCard(2);
  AnswerQuitQuestion("quit_box_sdk", true, 2);
  ASSERT_TRUE(installer_->Wait(30s).has_value()) << integration::ReadInstallLog();

  const auto runs = WaitRunEvents(2);
  ASSERT_EQ(runs.size(), 2u) << "the runs' events did not all reach the collector";
  const std::vector<std::string> start = {"close_btn", "mini_btn", "install_btn", "authorize_option", "terms_label",
                                          "expand_btn"};
  const std::vector<std::string> box = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"};
  const struct {
    const char* page;
    std::vector<std::string> start_hidden;
  } pages[] = {{"popup_install", start},
               {"popup_sdk_install", {"install_btn", "cancel_btn", "authorize_option", "terms_label", "close_btn"}}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(pages[i].page);
    const auto& run = runs[i];
    for (const auto& e : run) {
      const std::string code = e["event_code"];
      if (code != "dt_imp" && code != "dt_imp_end" && code != "dt_clck") continue;
      const nlohmann::json& p = e["params"];
      EXPECT_EQ(p.value("page_id", ""), pages[i].page) << e.dump();
      EXPECT_TRUE(p.contains("element_id")) << e.dump();
      EXPECT_EQ(p.value("appid", ""), "com.example.game") << e.dump();
      EXPECT_EQ(p.value("channel_id", ""), "4242") << e.dump();
      EXPECT_EQ(p.value("brand_code", ""), "0") << e.dump();
      EXPECT_EQ(p.value("disk_strategy", ""), "-1") << e.dump();
    }
    const auto shown = EventsOn(run, "dt_imp", "install_start_card");
    EXPECT_EQ(ElementIds(shown), start);
    for (const auto& p : shown) EXPECT_EQ(p.value("legacy", ""), "0");
    ASSERT_EQ(shown.size(), start.size());
    EXPECT_EQ(shown[3].value("setup", ""), "disable");
    EXPECT_EQ(ElementIds(EventsOn(run, "dt_imp_end", "install_start_card")), pages[i].start_hidden);
    const auto clicks = EventsOn(run, "dt_clck", "install_start_card");
    EXPECT_EQ(ElementIds(clicks), std::vector<std::string>{"close_btn"});
    EXPECT_EQ(ElementIds(EventsOn(run, "dt_imp", "quit_install_card")), box);
    EXPECT_EQ(ElementIds(EventsOn(run, "dt_imp_end", "quit_install_card")), box);
    for (const auto& p : EventsOn(run, "dt_imp", "quit_install_card")) {
      EXPECT_EQ(p.value("source_card_id", ""), "install_start_card");
      EXPECT_EQ(p.value("error_code", ""), "0");
    }
    const auto confirm = EventsOn(run, "dt_clck", "quit_install_card");
    ASSERT_EQ(ElementIds(confirm), std::vector<std::string>{"confirm_btn"});
    EXPECT_EQ(confirm[0].value("source_card_id", ""), "install_start_card");
    EXPECT_EQ(confirm[0].value("error_code", ""), "0");
    EXPECT_EQ(confirm[0].value("duration_time", ""), "0");
  }
}

// The service offers a newer installer: the built one, which it serves.
class WindowRunWithANewerInstaller : public WindowRun {
 protected:
  void StartService() override {
    // No folder is chosen: the product goes to the default one.
    install_root_ = "C:\\Program Files\\Veltrix\\Morvane";
    const std::string newer = machine_.host() + "/newer/MorvaneInstaller.exe";
    std::filesystem::create_directories(std::filesystem::path(newer).parent_path());
    std::filesystem::copy_file(integration::BuiltInstaller(), newer);
    Start({.installer = newer});
    if (peer_ && peer_->ok()) peer_->SetAnswer("policy", testing_support::NewerInstallerPolicy());
  }
};

// The run was started with the options that tick the desktop-link, start-menu-link and
// auto-start boxes; the user unticks all three on the custom card and installs. The newer
// installer the run hands over to does the install as the user chose: no desktop link, no
// Start-menu link, the setups told not to start the store with the machine.
TEST_F(WindowRunWithANewerInstaller, TheBoxesTheUserUntickedWinOverTheRunsOptionsAfterTheHandOver) {
  StartInstaller(WindowStamp(),
                 {"--create-desktop-link", "1", "--create-start-menu-link", "1", "--auto-start-market", "1"});
  ExpectStartCard();
  Agree();
  ASSERT_NO_FATAL_FAILURE(OpenTheCustomCard());
  for (const char* box : {"desktop_link_option", "start_menu_option", "auto_start_option"}) {
    ClickAt(probe_.Centre(box));
    ASSERT_TRUE(WaitLog(fmt::format("click {} on custom_install_card", box))) << integration::ReadInstallLog();
  }
  std::this_thread::sleep_for(300ms);
  GdkPixbuf* unticked = Shot("custom_install_card_unticked", 596);
  ASSERT_TRUE(unticked);
  g_object_unref(unticked);
  ClickAt(probe_.Centre("install_btn"));

  // This run hands over and ends with 105; the newer installer installs at once and ends.
  const std::optional<int> code = installer_->Wait(60s);
  ASSERT_TRUE(code.has_value()) << "the installer did not leave after the hand-over\n" << integration::ReadInstallLog();
  EXPECT_EQ(*code, 105) << integration::ReadInstallLog();
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return base::ReadRegString(platform::RegHive::kCurrentUser, integration::kProductKey, "Version") ==
                   integration::kProductVersion &&
               Starts("MorvaneStore.exe").size() == 1;
      },
      120s))
      << "the newer installer did not install\n" << integration::ReadInstallLog();
  ASSERT_TRUE(testing_support::WaitFor([&] { return !integration::ProgramRunsFrom(machine_.host()); }, 60s))
      << integration::ReadInstallLog();
  const std::string log = integration::ReadInstallLog();
  EXPECT_FALSE(integration::LogLines(log, "need self update").empty()) << log;
  EXPECT_FALSE(integration::LogLines(log, "recieve child installer msg. delay exit").empty()) << log;

  for (const char* folder : {kDesktop, kCommonStartMenu, kUserStartMenu})
    EXPECT_EQ(Links(machine_.host(), folder), std::vector<std::string>{}) << folder << "\n" << log;
  const auto setups = Starts("Setup.exe");
  EXPECT_EQ(setups.size(), 2u) << log;
  for (const auto& setup : setups) {
    const nlohmann::json& argv = setup["argv"];
    EXPECT_TRUE(std::find(argv.begin(), argv.end(), "--no-create-service") != argv.end()) << argv;
  }
}

// The service offers a newer installer that never takes the installation, the product's
// stand-in: the run starts it and, its message being due, waits for it as for one that is
// still starting, up to a start-up bound far longer than the test.
class WindowRunWithAStartingNewerInstaller : public WindowRun {
 protected:
  void StartService() override {
    install_root_ = "C:\\Program Files\\Veltrix\\Morvane";
    folder_ = StartWithAStartingNewerInstaller();
    ASSERT_FALSE(folder_.empty());
  }
  std::string folder_;
};

// Quitting while the newer installer starts ends the wait at once: the newer installer, which
// has not taken the job, is ended with the run, which ends as a cancelled one within the exit
// wait; the newer installer is not remembered as failed.
TEST_F(WindowRunWithAStartingNewerInstaller, TheQuitQuestionEndsTheNewerInstallerWithTheRunWhichEndsAsCancelled) {
  StartInstaller(WindowStamp());
  ExpectStartCard();
  Agree();
  ClickAt(probe_.Centre("install_btn"));
  ASSERT_TRUE(WaitLog("newer installer still starting. wait up to 30000 ms")) << integration::ReadInstallLog();
  ASSERT_EQ(Starts("MorvaneInstaller.exe").size(), 1u);
  ASSERT_TRUE(integration::ProgramRunsFrom(folder_));
  ProbeInstallingCard();

  AnswerQuitQuestion("quit_box_newer_installer_starting", true);
  const std::optional<int> code = installer_->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the confirmed quit did not end the run\n" << integration::ReadInstallLog();
  const std::string log = integration::ReadInstallLog();
  EXPECT_EQ(*code, 102) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_FALSE(integration::ProgramRunsFrom(folder_));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/MorvaneInstaller.exe"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/MorvaneInstaller.exe.failed"));
  EXPECT_TRUE(Starts("Setup.exe").empty());
}

}  // namespace
