// The GTK back end under a private Xvfb: a window of the test skin opens, a synthetic
// pointer click (xdotool) reaches the notification, timers fire, messages from another
// thread and another process arrive, a screenshot is taken, and closing passes the hook.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/core/machine.h"
#include "tests/uikit/child_process.h"
#include "tests/uikit/test_window.h"
#include "uikit/app.h"
#include "uikit/detail.h"
#include "uikit/headless.h"

namespace {

using namespace uikit_test;

// One X server per test process (GTK connects once per process).
Child* g_xvfb = nullptr;

class GtkKitTest : public testing_support::MachineTest {
 protected:
  static void SetUpTestSuite() {
    if (g_xvfb) return;
    g_xvfb = new Child;
    // -displayfd picks a free display number and writes it to our pipe.
    if (!g_xvfb->Start({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                        "1024x768x24"}))
      return;
    std::string display = g_xvfb->ReadLine();
    if (display.empty()) return;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  static void TearDownTestSuite() {
    if (g_xvfb) g_xvfb->Terminate();
    delete g_xvfb;
    g_xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ui::Init(ui::BackendKind::kGtk)) << "GTK did not start on " << std::getenv("DISPLAY");
    ASSERT_FALSE(ui::IsHeadless());
    ASSERT_TRUE(ui::SetSkinZip(TestSkinBytes()));
  }
  void TearDown() override { ui::ResetSkin(); }

  // Runs the GLib loop (and so the kit's queue and timers) until `done` or a watchdog.
  bool PumpUntil(const std::function<bool()>& done, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  GtkWidget* Widget(ui::WindowImplBase& w) { return static_cast<GtkWidget*>(ui::detail::GtkWidgetOf(&w)); }
  bool Mapped(ui::WindowImplBase& w) {
    GtkWidget* g = Widget(w);
    return g && gtk_widget_get_mapped(g) && gtk_widget_get_window(g);
  }
  // Screen position of a point of the window's client area (inside the shadow).
  void ScreenPoint(ui::WindowImplBase& w, int x, int y, int* sx, int* sy) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(Widget(w)), &ox, &oy);
    const int m = ui::detail::GtkClientOffset(&w);
    *sx = ox + m + x;
    *sy = oy + m + y;
  }
  void ClickAt(int sx, int sy) {
    ASSERT_EQ(RunProgram({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(sx), std::to_string(sy)}), 0);
    ASSERT_EQ(RunProgram({"/usr/bin/xdotool", "click", "1"}), 0);
  }
  std::string Peer() { return testing_support::BinaryDir() + "/tests/uikit/uikit_peer"; }
};

uint32_t PixbufPixel(GdkPixbuf* pb, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) +
                    x * gdk_pixbuf_get_n_channels(pb);
  return 0xFF000000u | (p[0] << 16) | (p[1] << 8) | p[2];
}

// A screenshot of the whole screen, taken until `ready` accepts it (the last repaint may
// still be on its way to the server) or a watchdog ends; the caller unrefs it.
GdkPixbuf* ScreenshotUntil(const std::function<bool(GdkPixbuf*)>& ready) {
  GdkPixbuf* shot = nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (shot) g_object_unref(shot);
    GdkWindow* root = gdk_get_default_root_window();
    shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!shot || ready(shot)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return shot;
}

TEST_F(GtkKitTest, ClickTimerMessagesAndScreenshot) {
  TestWindow w;
  w.on_init = [](TestWindow& self) { self.AllowRemoteMessage(1044); };
  ui::CreateParams at;
  at.x = 40;
  at.y = 50;
  ASSERT_TRUE(w.Create(0, "维创测试窗口", at));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w); }));

  // A real pointer click, through the X server, on ok_btn (client 30..150 x 72..112).
  int sx = 0, sy = 0;
  ScreenPoint(w, 90, 92, &sx, &sy);
  ClickAt(sx, sy);
  ASSERT_TRUE(PumpUntil([&] { return w.Count("click", "ok_btn") == 1; }));

  // The option's click comes before its toggle, as with the headless back end.
  ScreenPoint(w, 18, 162, &sx, &sy);
  ClickAt(sx, sy);
  ASSERT_TRUE(PumpUntil([&] { return w.Count("selectchanged", "agree_opt") == 1; }));
  auto click = std::find_if(w.events.begin(), w.events.end(),
                            [](const Event& e) { return e.type == "click" && e.control == "agree_opt"; });
  ASSERT_NE(click, w.events.end());
  EXPECT_FALSE(click->selected_at_event);

  // A window icon from an icon file.
  ASSERT_TRUE(ui::CurrentSkin()->ExtractEntry(
      "img/app_png.ico", platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "app.ico")));
  EXPECT_TRUE(w.SetIconFile(platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "app.ico")));
  EXPECT_TRUE(gtk_window_get_icon(GTK_WINDOW(Widget(w))));

  // A timer on the real clock.
  ASSERT_TRUE(w.SetTimer(w.FindControl("status_label"), 9, 20));
  ASSERT_TRUE(PumpUntil([&] { return w.Count("timer", "status_label") >= 2; }));
  w.KillTimer(w.FindControl("status_label"), 9);

  // A message from another thread, handled on this one.
  std::thread([h = w.GetHWND()] { ui::PostMessage(h, 1041, 5, 6); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !w.messages.empty(); }));
  EXPECT_EQ(w.messages[0].msg, 1041u);
  EXPECT_EQ(w.message_threads[0], std::this_thread::get_id());

  // A message from another process.
  EXPECT_EQ(RunProgram({Peer(), "post", std::to_string(w.GetHWND()), "1044", "11", "12"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return w.messages.size() == 2; }));
  EXPECT_EQ(w.messages[1].msg, 1044u);
  EXPECT_EQ(w.messages[1].w, 11u);

  // Screenshot of the screen; the window's painting is in it (taken again until the last
  // repaint has reached the server).
  w.Find<ui::Progress>("progress")->SetValue(60);
  int ox = 0, oy = 0;
  ScreenPoint(w, 0, 0, &ox, &oy);
  struct Probe {
    int x, y;
    uint32_t color;
  } probes[] = {{200, 60, kCardBlue}, {315, 55, kFloatRed}, {12, 156, kOptSelected},
                {228, 190, kProgressFore}, {5, 100, kBkg}, {2, 2, kTitleBar}};
  GdkPixbuf* shot = ScreenshotUntil([&](GdkPixbuf* s) {
    for (const auto& p : probes)
      if (PixbufPixel(s, ox + p.x, oy + p.y) != p.color) return false;
    return true;
  });
  ASSERT_TRUE(shot);
  gchar* buf = nullptr;
  gsize len = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(shot, &buf, &len, "png", nullptr, nullptr));
  EXPECT_EQ(platform::WriteFileBytes(
                platform::WindowsPath(testing_support::BinaryDir() + "/tests/uikit/gtk_screenshot.png"),
                std::string(buf, len)),
            0u);
  g_free(buf);
  for (const auto& p : probes)
    EXPECT_EQ(PixbufPixel(shot, ox + p.x, oy + p.y), p.color) << p.x << "," << p.y;
  uint32_t button = PixbufPixel(shot, ox + 33, oy + 75);
  EXPECT_TRUE(button == kBtnNormal || button == kBtnHot) << std::hex << button;
  g_object_unref(shot);
}

TEST_F(GtkKitTest, FrameWithoutACompositorAndAnOptionClickedOnItsText) {
  // Xvfb has no compositor: the window is shaped to its rounded outline, the shadow is
  // painted over white and the transparent background shows white.
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  TestWindow w("uikit_test_frame", "test_frame.xml");
  ui::CreateParams at;
  at.x = 100;
  at.y = 120;
  ASSERT_TRUE(w.Create(0, "frame", at));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w) && w.PaintCount() > 0; }));
  EXPECT_EQ(ui::detail::GtkClientOffset(&w), 3);
  int ox = 0, oy = 0;
  ScreenPoint(w, 0, 0, &ox, &oy);
  EXPECT_EQ(ox, 100);
  EXPECT_EQ(oy, 120);
  auto near = [](uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
      if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 3) return false;
    return true;
  };
  struct Probe {
    int x, y;  // client coordinates
    uint32_t color;
  } probes[] = {
      {75, 5, kFloatRed},       // c1
      {5, 5, 0xFFFFFFFF},       // the transparent background, on white
      {-1, 80, 0xFF707070},     // shadow ring 1: 9/16 black over white
      {-3, 80, 0xFFEFEFEF},     // ring 3: 1/16
      {-3, -3, 0xFF000000},     // outside the shape: the screen's own black
  };
  auto all_match = [&](GdkPixbuf* shot) {
    for (const auto& p : probes)
      if (!near(PixbufPixel(shot, ox + p.x, oy + p.y), p.color)) return false;
    return true;
  };
  GdkPixbuf* shot = ScreenshotUntil(all_match);
  ASSERT_TRUE(shot);
  for (const auto& p : probes)
    EXPECT_TRUE(near(PixbufPixel(shot, ox + p.x, oy + p.y), p.color))
        << p.x << "," << p.y << " " << std::hex << PixbufPixel(shot, ox + p.x, oy + p.y);
  // The client's cut corner shows the shadow beneath it.
  uint32_t tip = PixbufPixel(shot, ox + 199, oy + 159);
  EXPECT_TRUE(tip != 0xFFFFFFFF && tip != 0xFF000000) << std::hex << tip;
  g_object_unref(shot);

  // A click in the shadow reaches nothing; a click on the option's text toggles it.
  ClickAt(ox - 2, oy + 72);
  ClickAt(ox + 120, oy + 72);
  ASSERT_TRUE(PumpUntil([&] { return w.Count("selectchanged", "text_opt") == 1; }));
  EXPECT_EQ(w.events.front().control, "text_opt");
  EXPECT_TRUE(w.Find<ui::Option>("text_opt")->IsSelected());
}

TEST_F(GtkKitTest, InstallerSkinPaintsOnScreenAsItRendersHeadless) {
  std::string zip;
  ASSERT_EQ(platform::ReadFileBytes(platform::WindowsPath(testing_support::BinaryDir() + "/skin/morvane_skin.zip"), zip), 0u);
  ASSERT_TRUE(ui::SetSkinZip(zip));
  TestWindow w("morvane_install", "morvan_install_ui.xml");
  ui::CreateParams hidden;
  hidden.visible = false;
  ASSERT_TRUE(w.Create(0, "维创拾光盒", hidden));
  w.FindControl("title_tag_label")->SetVisible(false);
  w.FindControl("main_logo_tag_label")->SetVisible(false);
  w.FindControl("mini_btn")->SetPadding(ui::Rect{340, 16, 0, 0});
  w.MoveWindow(120, 90);
  EXPECT_EQ(w.PaintCount(), 0);
  EXPECT_EQ(w.first_paints, 0);
  ASSERT_TRUE(ui::BringWindowToFront(w.GetHWND()));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w) && w.first_paints == 1; }));
  // Later paints do not count as the first one.
  w.FindControl("install_btn")->SetText("立即安装 ");
  ASSERT_TRUE(PumpUntil([&] { return w.PaintCount() >= 2; }));
  w.FindControl("install_btn")->SetText("立即安装");
  ASSERT_TRUE(PumpUntil([&] { return w.PaintCount() >= 3; }));
  EXPECT_EQ(w.first_paints, 1);

  // What the screen shows (taken by another process) against the headless picture.
  std::string shot = testing_support::BinaryDir() + "/tests/uikit/skin_cards/gtk_start_card.png";
  platform::CreateDirectories(platform::WindowsPath(testing_support::BinaryDir() + "/tests/uikit/skin_cards"));
  std::string headless_png = platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "start.png");
  ASSERT_TRUE(ui::headless::RenderToPng(w, headless_png));
  GdkPixbuf* want = gdk_pixbuf_new_from_file(platform::HostPath(headless_png).c_str(), nullptr);
  ASSERT_TRUE(want);
  int differing = -1;
  for (int attempt = 0; attempt < 50 && differing != 0; ++attempt) {
    PumpUntil([] { return false; }, 0);
    ASSERT_EQ(RunProgram({Peer(), "screenshot", shot, "120", "90", "664", "480"}), 0);
    GdkPixbuf* got = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    ASSERT_TRUE(got);
    differing = 0;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 664; ++x) {
        if ((x < 4 || x >= 660) && (y < 4 || y >= 476)) continue;  // the cut corners
        uint32_t a = PixbufPixel(got, x, y), b = PixbufPixel(want, x, y);
        for (int s = 0; s < 24; s += 8)
          if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 8) {
            ++differing;
            break;
          }
      }
    }
    g_object_unref(got);
    if (differing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(want);
  EXPECT_EQ(differing, 0);
}

// Finds the open folder dialog among the toplevels.
GtkDialog* OpenFolderDialog() {
  GList* list = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = list; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_DIALOG(l->data);
  g_list_free(list);
  return found;
}

TEST_F(GtkKitTest, FolderDialogKeepsTheKitRunningAndGivesAWindowsPath) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "folder"));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w); }));
  std::string desktop = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  // The owner's timer keeps firing inside the dialog's own loop; it answers the dialog.
  int ticks = 0;
  bool accept = true;
  w.on_notify = [&](TestWindow&, ui::Notification& n) {
    if (n.type != "timer" || ++ticks < 2) return;
    GtkDialog* dlg = OpenFolderDialog();
    if (!dlg) return;
    if (accept) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), platform::HostPath(desktop).c_str());
      if (ticks < 6) return;  // let the chooser load the folder
      gtk_dialog_response(dlg, GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(dlg, GTK_RESPONSE_CANCEL);
    }
  };
  ASSERT_TRUE(w.SetTimer(w.FindControl("status_label"), 1, 20));
  auto chosen = ui::BrowseForFolder(w.GetHWND(), "");
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(platform::PathEquals(*chosen, desktop)) << *chosen;
  ticks = 0;
  accept = false;
  EXPECT_EQ(ui::BrowseForFolder(w.GetHWND(), "again"), std::nullopt);
  EXPECT_GE(ticks, 2);
}

TEST_F(GtkKitTest, FolderDialogAnsweredFromTheKeyboard) {
  // How a test drives the dialog with xdotool alone: Ctrl+L opens the location field, the
  // host path of the folder is typed, Return accepts it.
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "folder"));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w); }));
  std::string target = platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kDesktop), "Games");
  ASSERT_EQ(platform::CreateDirectories(target), 0u);
  std::thread typist;
  int ticks = 0;
  w.on_notify = [&](TestWindow&, ui::Notification& n) {
    if (n.type != "timer" || !OpenFolderDialog() || typist.joinable() || ++ticks < 4) return;
    std::string host = platform::HostPath(target);
    typist = std::thread([host] {
      RunProgram({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+l"});
      RunProgram({"/usr/bin/xdotool", "type", "--delay", "10", host + "/"});
      RunProgram({"/usr/bin/xdotool", "key", "Return"});
    });
  };
  ASSERT_TRUE(w.SetTimer(w.FindControl("status_label"), 1, 50));
  auto chosen = ui::BrowseForFolder(w.GetHWND(), "");
  if (typist.joinable()) typist.join();
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(platform::PathEquals(*chosen, target)) << *chosen;
}

TEST_F(GtkKitTest, ClosingPassesTheHookOnTheUiThread) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "close"));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w); }));
  ui::WindowHandle h = w.GetHWND();

  // The system's close (as the window manager sends it) is vetoed by the hook.
  w.veto = true;
  gtk_window_close(GTK_WINDOW(Widget(w)));
  ASSERT_TRUE(PumpUntil([&] { return w.close_requests.size() == 1; }));
  EXPECT_EQ(w.close_requests[0], ui::kCloseBySystem);
  EXPECT_TRUE(w.IsOpen());
  EXPECT_TRUE(Mapped(w));

  // A close from another thread runs the hook on this thread and ends the modal loop.
  w.veto = false;
  std::thread([&] { w.Close(3); }).join();
  EXPECT_EQ(w.ShowModal(), 3u);
  EXPECT_EQ(w.close_threads.back(), std::this_thread::get_id());
  EXPECT_FALSE(ui::IsWindow(h));
}

TEST_F(GtkKitTest, ModalBoxAnsweredByAClickWhileTheOwnerTicks) {
  TestWindow main;
  TestWindow box("uikit_test_box", "test_box.xml");
  ASSERT_TRUE(main.Create(0, "main"));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(main); }));
  ASSERT_TRUE(main.SetTimer(main.FindControl("progress"), 4, 20));
  box.on_notify = [](TestWindow& self, ui::Notification& n) {
    if (n.type == "click" && n.sender->GetName() == "confirm_btn") self.Close(1);
  };
  int ticks_during_box = 0;
  bool clicked = false;
  std::thread clicker;
  // The owner keeps ticking while the box is up; once the box is on screen, its confirm
  // button gets a real click.
  main.on_notify = [&](TestWindow&, ui::Notification& n) {
    if (n.type != "timer" || !box.IsOpen()) return;
    ++ticks_during_box;
    if (clicked || ticks_during_box < 2 || !Mapped(box)) return;
    clicked = true;
    int sx = 0, sy = 0;
    ui::Rect r = box.Find<ui::Button>("confirm_btn")->GetPos();
    ScreenPoint(box, r.left + 5, r.top + 5, &sx, &sy);
    clicker = std::thread([sx, sy] {
      RunProgram({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(sx), std::to_string(sy)});
      RunProgram({"/usr/bin/xdotool", "click", "1"});
    });
  };
  ASSERT_TRUE(box.Create(main.GetHWND(), "box"));
  box.CenterWindow();
  EXPECT_EQ(box.ShowModal(), 1u);
  if (clicker.joinable()) clicker.join();
  EXPECT_GE(ticks_during_box, 2);
  EXPECT_TRUE(main.IsOpen());
  EXPECT_FALSE(main.IsInputDisabled());
}

TEST_F(GtkKitTest, ResizingTheClientAreaResizesTheWindow) {
  // The installer grows its window for the custom-install card and shrinks it back.
  // It is created hidden and appears only once placed.
  ui::CreateParams hidden;
  hidden.visible = false;
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "resize", hidden));
  PumpUntil([] { return false; }, 0);
  EXPECT_FALSE(Mapped(w));
  w.MoveWindow(60, 70);
  EXPECT_TRUE(ui::BringWindowToFront(w.GetHWND()));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w); }));
  int ox = 0, oy = 0;
  ScreenPoint(w, 0, 0, &ox, &oy);
  EXPECT_EQ(ox, 60);
  EXPECT_EQ(oy, 70);
  auto size_is = [&](int cw, int ch) {
    GdkWindow* g = gtk_widget_get_window(Widget(w));
    const int m = ui::detail::GtkClientOffset(&w);
    return gdk_window_get_width(g) == cw + 2 * m && gdk_window_get_height(g) == ch + 2 * m;
  };
  EXPECT_TRUE(PumpUntil([&] { return size_is(400, 300); }, 10));
  w.ResizeClient(400, 416);
  EXPECT_TRUE(PumpUntil([&] { return size_is(400, 416); }, 10));
  EXPECT_EQ(w.FindControl("filler")->GetPos().bottom, 416);
  w.ResizeClient(400, 300);
  EXPECT_TRUE(PumpUntil([&] { return size_is(400, 300); }, 10));
  EXPECT_EQ(w.FindControl("filler")->GetPos().bottom, 300);
}

TEST_F(GtkKitTest, WindowRectIsTheClientAreaOnTheScreenAlsoAfterAMoveOutsideTheKit) {
  ui::CreateParams hidden;
  hidden.visible = false;
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "rect", hidden));
  w.MoveWindow(60, 70);
  ASSERT_TRUE(ui::BringWindowToFront(w.GetHWND()));
  ASSERT_TRUE(PumpUntil([&] { return Mapped(w); }));
  auto rect_elsewhere = [&] {
    ui::Rect r{-1, -1, -1, -1};
    std::thread([&] { ui::GetWindowRect(w.GetHWND(), &r); }).join();
    return r;
  };
  auto on_screen = [&](int x, int y) {
    int sx = 0, sy = 0;
    ScreenPoint(w, 0, 0, &sx, &sy);
    const ui::Rect r = rect_elsewhere();
    return sx == x && sy == y && r == ui::Rect{x, y, x + 400, y + 300};
  };
  EXPECT_TRUE(PumpUntil([&] { return on_screen(60, 70); }, 10));
  // The window system moves it (as a drag by the user would): the rectangle follows.
  const int m = ui::detail::GtkClientOffset(&w);
  gtk_window_move(GTK_WINDOW(Widget(w)), 210 - m, 150 - m);
  EXPECT_TRUE(PumpUntil([&] { return on_screen(210, 150); }, 10)) << rect_elsewhere().left;
}

}  // namespace
