// The real installer with its window under a private Xvfb, driven by xdotool as a user
// would: the start card, the agreement, the custom-install card with a folder chosen in the
// folder dialog, the installing card with its carousel, the failure text of a run without a
// back end, and the quit question. Each card is kept as a screenshot in the build tree
// (tests/integration/window_cards/*.png) and probed for its rendered texts and colours.
//
// Where controls are on the screen comes from the same layout laid out by the kit here
// (headless); the installer is placed at a given position with "window-left"/"window-top".
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "tests/integration/installer_run.h"
#include "tests/support/machine_fixture.h"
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

class WindowRun : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Start({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}));
    const std::string display = xvfb_.ReadLine();
    ASSERT_FALSE(display.empty());
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(ui::Init(ui::BackendKind::kHeadless, std::make_shared<ui::ManualClock>(0)));
    ASSERT_TRUE(ui::SetSkinZip(SkinBytes()));
    ASSERT_TRUE(probe_.Create(0, "probe", {}));
    shots_ = testing_support::BinaryDir() + "/tests/integration/window_cards";
    platform::CreateDirectories(platform::WindowsPath(shots_));
  }
  void TearDown() override {
    if (installer_) installer_.reset();
    xvfb_.Terminate();
  }

  bool WaitLog(const std::string& needle, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (integration::ReadInstallLog().find(needle) != std::string::npos) return true;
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

  Child xvfb_;
  std::unique_ptr<Child> installer_;
  LayoutProbe probe_;
  std::string shots_;
};

TEST_F(WindowRun, FirstInstallFromTheWindowUntilItsFailureAndTheQuitQuestion) {
  const std::string exe = integration::StampInstaller(R"({"install_mode":0,"channel_id":2000})");
  ASSERT_FALSE(exe.empty());
  const std::string games = "C:\\Games";
  ASSERT_EQ(platform::CreateDirectories(games), 0u);
  installer_ = std::make_unique<Child>();
  ASSERT_TRUE(installer_->Start({platform::HostPath(exe), "--window-left", std::to_string(kLeft), "--window-top",
                                 std::to_string(kTop)}));

  // Start card.
  ASSERT_TRUE(WaitLog("window painted. card install_start_card")) << integration::ReadInstallLog();
  std::this_thread::sleep_for(300ms);
  GdkPixbuf* start = Shot("start_card", 480);
  ASSERT_TRUE(start);
  EXPECT_GT(CountFar(start, probe_.Screen("service_notice_label"), Pixel(start, 5, 40)), 20)
      << "no text in the service notice";
  EXPECT_GT(CountFar(start, probe_.Screen("agreement_label"), Pixel(start, 5, 440)), 20) << "no agreement link text";
  g_object_unref(start);

  ClickAt(probe_.Centre("authorize_option"));
  ASSERT_TRUE(WaitLog("click authorize_option")) << integration::ReadInstallLog();
  ClickAt(probe_.Centre("expand_btn"));
  ASSERT_TRUE(WaitLog("click expand_btn"));

  // Custom-install card: the window grows to 596.
  probe_.FindControl("custom_install_card")->SetVisible(true);
  probe_.ResizeClient(664, 596);
  std::this_thread::sleep_for(500ms);
  GdkPixbuf* custom = Shot("custom_install_card", 596);
  ASSERT_TRUE(custom);
  EXPECT_GT(CountFar(custom, probe_.Screen("browse_label"), Pixel(custom, 5, 400)), 20) << "no folder label text";
  g_object_unref(custom);

  // The folder dialog, driven as a user would: Ctrl+L, the folder, Return.
  ClickAt(probe_.Centre("browse_btn"));
  std::this_thread::sleep_for(1500ms);
  RunTool({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+l"});
  RunTool({"/usr/bin/xdotool", "type", "--delay", "10", platform::HostPath(games) + "/"});
  RunTool({"/usr/bin/xdotool", "key", "Return"});
  ASSERT_TRUE(WaitLog("install folder chosen: C:\\Games\\Morvane")) << integration::ReadInstallLog();
  std::this_thread::sleep_for(500ms);
  GdkPixbuf* chosen = Shot("custom_install_card_folder", 596);
  ASSERT_TRUE(chosen);
  g_object_unref(chosen);

  // Installing card: without a back end the component list fails, in red.
  ClickAt(probe_.Centre("install_btn"));
  ASSERT_TRUE(WaitLog("install ended without success")) << integration::ReadInstallLog();
  probe_.FindControl("custom_install_card")->SetVisible(false);
  probe_.FindControl("main_display_card")->SetVisible(false);
  probe_.FindControl("install_start_card")->SetVisible(false);
  probe_.FindControl("installing_display_card")->SetVisible(true);
  probe_.FindControl("installing_card")->SetVisible(true);
  probe_.ResizeClient(664, 480);
  std::this_thread::sleep_for(500ms);
  GdkPixbuf* installing = Shot("installing_card_failed", 480);
  ASSERT_TRUE(installing);
  EXPECT_GT(CountNear(installing, probe_.Screen("installing_precent_label"), 0xFF0055), 20)
      << "no failure text in its red";
  EXPECT_GT(CountFar(installing, probe_.Screen("installing_brand_hint"), Pixel(installing, 5, 470)), 20)
      << "no brand hint";
  g_object_unref(installing);

  // The close button is back after a failure; closing asks the quit question.
  ClickAt(probe_.Centre("close_btn"));
  ASSERT_TRUE(WaitLog("message box quit_install_card")) << integration::ReadInstallLog();
  std::this_thread::sleep_for(800ms);
  GdkPixbuf* screen = nullptr;
  {
    const std::string path = shots_ + "/quit_box.png";
    ASSERT_EQ(RunTool({testing_support::BinaryDir() + "/tests/uikit/uikit_peer", "screenshot", path}), 0);
    screen = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  }
  ASSERT_TRUE(screen);
  g_object_unref(screen);
  // The box is the window of 464 x 220 (without its shadow): find it and confirm.
  const std::string ids = RunOutput({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "维创拾光盒"});
  std::pair<int, int> confirm{-1, -1};
  for (size_t pos = 0; pos < ids.size();) {
    const size_t end = ids.find('\n', pos);
    const std::string id = ids.substr(pos, end - pos);
    pos = end == std::string::npos ? ids.size() : end + 1;
    const std::string geo = RunOutput({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id});
    int x = 0, y = 0, w = 0, h = 0;
    std::sscanf(geo.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &w, &h);
    if (w < 600 && w >= 464) {
      const int m = (w - 464) / 2;
      // confirm_btn: bottom row, right of the feedback link.
      confirm = {x + m + 32 + 17 + 2 + 75 + 86 + 56, y + m + 220 - 12 - 20};
    }
  }
  ASSERT_GE(confirm.first, 0) << ids;
  ClickAt(confirm);
  const std::optional<int> code = installer_->Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the installer did not leave after the quit";
  EXPECT_EQ(*code, 1) << integration::ReadInstallLog();  // the component list's failure code
}

}  // namespace
