// The kit driven headless on the test skin: skin access, layout geometry checked on
// rendered pixels, controls and notifications, timers on an injected clock, posted
// messages, closing, nested modal loops, the folder dialog and windows of other processes.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <unistd.h>
#include <mutex>
#include <thread>

#include "platform/core/machine.h"
#include "tests/support/pictures.h"
#include "tests/uikit/child_process.h"
#include "tests/uikit/test_window.h"
#include "uikit/app.h"
#include "uikit/headless.h"

// Fontconfig and pango keep process-wide caches that are alive at exit by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\n";
}
// Pango starts fontconfig on a thread of its own; those libraries are not instrumented.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libfontconfig.so.1\nrace:libfontconfig.so.1\ncalled_from_lib:libpango-1.0.so.0\n";
}

namespace {

using namespace uikit_test;
namespace headless = ui::headless;

std::string fmt_name(int i) { return "x_" + std::to_string(i) + ".bin"; }

class KitTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ui::ManualClock>(1000);
    ASSERT_TRUE(ui::Init(ui::BackendKind::kHeadless, clock_));
    ASSERT_TRUE(ui::IsHeadless());
    headless::ResetScripts();
    ASSERT_TRUE(ui::SetSkinZip(TestSkinBytes()));
  }
  void TearDown() override { ui::ResetSkin(); }

  std::string TempPath(const std::string& name) {
    return platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), name);
  }
  uint32_t Pixel(const ui::WindowImplBase& w, int x, int y) {
    return headless::PixelAt(w, x, y).value_or(0x12345678);
  }

  std::shared_ptr<ui::ManualClock> clock_;
};

// ------------------------------------------------------------------ start

TEST_F(KitTest, NoDisplayMeansHeadless) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(ui::Init(ui::BackendKind::kAuto));
  EXPECT_TRUE(ui::IsHeadless());
  // A display that does not answer also ends headless.
  ::setenv("DISPLAY", ":4093", 1);
  ASSERT_TRUE(ui::Init(ui::BackendKind::kAuto));
  EXPECT_TRUE(ui::IsHeadless());
  ::unsetenv("DISPLAY");
  TestWindow w;
  EXPECT_TRUE(w.Create(0, "t"));
}

// ------------------------------------------------------------------ skin

TEST_F(KitTest, SkinEntriesIgnoreCaseAndSeparators) {
  auto skin = ui::CurrentSkin();
  ASSERT_TRUE(skin);
  for (const char* name : {"img/btn_normal.png", "IMG/BTN_NORMAL.PNG", "img\\btn_normal.png",
                           "img/mixed_case.png", "Test_Main.XML"})
    EXPECT_TRUE(skin->HasEntry(name)) << name;
  for (const char* name : {"img/missing.png", "img", "btn_normal.png", ""})
    EXPECT_FALSE(skin->HasEntry(name)) << name;
  EXPECT_FALSE(skin->ReadEntry("img/missing.png"));
}

TEST_F(KitTest, ExtractsEntriesFromManyThreadsAtOnce) {
  auto skin = ui::CurrentSkin();
  const std::vector<std::string> names = {"img/btn_normal.png", "IMG/BTN_HOT.PNG", "test_box.xml",
                                          "img/icon.png"};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      ok += skin->ExtractEntry(names[i % names.size()], TempPath(fmt_name(i)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
  for (int i = 0; i < 16; ++i) {
    std::string bytes;
    ASSERT_EQ(platform::ReadFileBytes(TempPath(fmt_name(i)), bytes), 0u);
    EXPECT_EQ(bytes, *skin->ReadEntry(names[i % names.size()]));
  }
  EXPECT_FALSE(skin->ExtractEntry("img/missing.png", TempPath("missing.png")));
  EXPECT_FALSE(platform::PathExists(TempPath("missing.png")));
  EXPECT_FALSE(skin->ExtractEntry("img/icon.png", "Q:\\no\\such\\drive\\icon.png"));
}

TEST_F(KitTest, UnreadableZipKeepsThePreviousSkin) {
  auto before = ui::CurrentSkin();
  EXPECT_FALSE(ui::SetSkinZip("not a zip at all"));
  EXPECT_FALSE(ui::SetSkinZip(""));
  EXPECT_EQ(ui::CurrentSkin(), before);
  EXPECT_FALSE(ui::Skin::FromZip(TestSkinBytes().substr(0, 100)));
}

TEST_F(KitTest, LayoutProblemsFailCreate) {
  TestWindow missing("c", "no_such_layout.xml");
  EXPECT_FALSE(missing.Create(0, "t"));
  TestWindow broken("c", "broken.xml");
  EXPECT_FALSE(broken.Create(0, "t"));
  EXPECT_FALSE(broken.init_called);
  ui::ResetSkin();
  TestWindow no_skin;
  EXPECT_FALSE(no_skin.Create(0, "t"));
  EXPECT_EQ(ui::FindWindowByClass("c"), 0u);
}

// ------------------------------------------------------------------ colours, geometry

TEST(ColorParse, AcceptsTheLayoutForms) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"#ff333333", true, 0xFF333333}, {"0xffffffff", true, 0xFFFFFFFF},
      {"ff4d4d4d", true, 0xFF4D4D4D},  {"#FFA9A9A9", true, 0xFFA9A9A9},
      {"123456", true, 0xFF123456},    {"#80000000", true, 0x80000000},
      {"#fff", false, 0},              {"red", false, 0},
      {"0xff33333g", false, 0},        {"", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(ui::ParseColor(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST_F(KitTest, RenderMatchesLayoutGeometry) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "geometry"));
  EXPECT_TRUE(w.init_called);
  EXPECT_EQ(w.GetWidth(), 400);
  EXPECT_EQ(w.GetHeight(), 300);

  // Computed from the layout: title bar 32 high; card_a below a top padding of 10 with
  // 10 on each side; the hidden card takes no space; the row after a padding of 5.
  struct Box {
    const char* name;
    ui::Rect rect;
  } boxes[] = {
      {"title_bar", {0, 0, 400, 32}},     {"card_a", {10, 42, 390, 142}},
      {"ok_btn", {30, 72, 150, 112}},     {"float_label", {310, 52, 370, 92}},
      {"row", {0, 147, 400, 177}},        {"agree_opt", {10, 154, 26, 170}},
      {"agree_label", {30, 147, 130, 177}}, {"path_edit", {130, 147, 330, 177}},
      {"progress", {50, 187, 350, 195}},  {"status_label", {0, 195, 400, 219}},
      {"filler", {0, 219, 400, 300}},     {"close_btn", {376, 8, 392, 24}},
  };
  for (const auto& b : boxes) {
    auto* c = w.FindControl(b.name);
    ASSERT_TRUE(c) << b.name;
    EXPECT_EQ(c->GetPos(), b.rect) << b.name;
  }

  ASSERT_TRUE(headless::RenderToPng(w, TempPath("geometry.png")));
  // A copy in the build tree for people to look at.
  headless::RenderToPng(w, platform::WindowsPath(testing_support::BinaryDir() + "/tests/uikit/headless_render.png"));
  struct Probe {
    int x, y;
    uint32_t color;
  } probes[] = {
      {5, 100, kBkg},           // left of card_a's padding
      {200, 60, kCardBlue},     // card_a outside the button
      {33, 75, kBtnNormal},     // inside ok_btn, off its text
      {147, 109, kBtnNormal},
      {29, 75, kCardBlue},      // one pixel left of the button
      {315, 55, kFloatRed},     // floating child at its fixed position
      {371, 55, kCardBlue},
      {12, 156, kOptNormal},    // option right below the missing hidden card
      {5, 144, kBkg},           // gap of the row's padding, not the hidden card's green
      {52, 190, kProgressFore}, // 25 % of 300 px filled
      {123, 190, kProgressFore},
      {127, 190, kProgressBk},
      {340, 190, kProgressBk},
      {2, 2, kTitleBar},
  };
  for (const auto& p : probes) EXPECT_EQ(Pixel(w, p.x, p.y), p.color) << p.x << "," << p.y;

  // Showing the hidden card pushes the row down by its 40 pixels.
  w.FindControl("card_hidden")->SetVisible(true);
  EXPECT_EQ(w.FindControl("row")->GetPos(), (ui::Rect{0, 187, 400, 217}));
  EXPECT_EQ(Pixel(w, 200, 170), kHiddenGreen);
  // Hiding a card hides what is inside it, in the kit's sense.
  w.FindControl("card_a")->SetVisible(false);
  EXPECT_FALSE(w.FindControl("ok_btn")->IsVisible());
  EXPECT_TRUE(w.FindControl("ok_btn")->IsOwnVisible());
  EXPECT_EQ(w.FindControl("card_hidden")->GetPos().top, 32);

  // Resizing the client area lays the tree out again.
  w.ResizeClient(500, 320);
  EXPECT_EQ(w.FindControl("filler")->GetPos(), (ui::Rect{0, 149, 500, 320}));  // card_a hidden, card_hidden shown
  EXPECT_EQ(Pixel(w, 495, 315), kBkg);
}

TEST_F(KitTest, PaddingTextPaddingAndFloatsCanChangeAtRunTime) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  auto* ok = w.Find<ui::Button>("ok_btn");
  ok->SetPadding(ui::Rect{196, 0, 0, 0});
  EXPECT_EQ(ok->GetPos(), (ui::Rect{206, 42, 326, 82}));
  EXPECT_EQ(Pixel(w, 210, 45), kBtnNormal);
  auto* fl = w.FindControl("float_label");
  fl->SetFloatPos(ui::Rect{0, 0, 10, 10});
  EXPECT_EQ(fl->GetPos(), (ui::Rect{10, 42, 20, 52}));
  auto* edit = w.Find<ui::Edit>("path_edit");
  edit->SetTextPadding(ui::Rect{64, 0, 90, 4});
  EXPECT_EQ(edit->GetTextPadding(), (ui::Rect{64, 0, 90, 4}));
  EXPECT_TRUE(edit->IsReadOnly());
  EXPECT_EQ(edit->GetText(), "C:\\Program Files\\Morvane");
  // A background image by absolute Windows path, outside the skin.
  ASSERT_TRUE(ui::CurrentSkin()->ExtractEntry("img/opt_selected.png", TempPath("outer.png")));
  w.FindControl("filler")->SetBkImage(TempPath("outer.png"));
  EXPECT_EQ(Pixel(w, 200, 260), kOptSelected);
  w.FindControl("filler")->SetBkImage(TempPath("absent.png"));
  EXPECT_EQ(Pixel(w, 200, 260), kBkg);
}

TEST_F(KitTest, TypedLookupGivesNullOnAnotherKind) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  EXPECT_TRUE(w.Find<ui::Button>("ok_btn"));
  EXPECT_TRUE(w.Find<ui::Label>("ok_btn"));  // a button is a label with images
  EXPECT_FALSE(w.Find<ui::Option>("ok_btn"));
  EXPECT_TRUE(w.Find<ui::Option>("agree_opt"));
  EXPECT_TRUE(w.Find<ui::Container>("card_a"));
  EXPECT_TRUE(w.Find<ui::VerticalLayout>("card_a"));
  EXPECT_FALSE(w.Find<ui::HorizontalLayout>("card_a"));
  EXPECT_TRUE(w.Find<ui::HorizontalLayout>("row"));
  EXPECT_FALSE(w.Find<ui::Container>("status_label"));
  EXPECT_TRUE(w.Find<ui::Progress>("progress"));
  EXPECT_FALSE(w.Find<ui::Progress>("path_edit"));
  EXPECT_TRUE(w.Find<ui::Edit>("path_edit"));
  EXPECT_FALSE(w.Find<ui::Button>("missing"));
  EXPECT_FALSE(w.FindControl(""));
  EXPECT_EQ(w.Find<ui::Label>("title_label")->GetFont(), 1);
  ASSERT_EQ(w.Fonts().size(), 2u);
  EXPECT_EQ(w.Fonts()[1].size_px, 18);
  EXPECT_TRUE(w.Fonts()[1].bold);
  EXPECT_EQ(w.Fonts()[0].face, "微软雅黑");
}

// ------------------------------------------------------------------ input and notifications

TEST_F(KitTest, ClicksReachOnlyVisibleEnabledButtons) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  ui::WindowHandle h = w.GetHWND();
  EXPECT_TRUE(headless::Click(h, "ok_btn"));
  EXPECT_EQ(w.Count("click", "ok_btn"), 1);

  w.FindControl("ok_btn")->SetEnabled(false);
  EXPECT_FALSE(headless::Click(h, "ok_btn"));
  w.FindControl("ok_btn")->SetEnabled(true);
  w.FindControl("card_a")->SetVisible(false);  // hidden through its parent
  EXPECT_FALSE(headless::Click(h, "ok_btn"));
  EXPECT_FALSE(headless::Click(h, "hidden_btn"));
  EXPECT_FALSE(headless::Click(h, "status_label"));  // labels take no clicks
  EXPECT_FALSE(headless::Click(h, "missing"));
  EXPECT_EQ(w.Count("click", "ok_btn"), 1);
  EXPECT_EQ(w.Count("click", "hidden_btn"), 0);
}

TEST_F(KitTest, OptionClickArrivesBeforeTheToggle) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  auto* opt = w.Find<ui::Option>("agree_opt");
  ASSERT_FALSE(opt->IsSelected());
  ASSERT_TRUE(headless::Click(w.GetHWND(), "agree_opt"));
  ASSERT_EQ(w.events.size(), 2u);
  EXPECT_EQ(w.events[0].type, "click");
  EXPECT_FALSE(w.events[0].selected_at_event);  // the handler still reads the old state
  EXPECT_EQ(w.events[1].type, "selectchanged");
  EXPECT_TRUE(w.events[1].selected_at_event);
  EXPECT_EQ(Pixel(w, 12, 156), kOptSelected);
  // Selecting from code raises the selection event only on a change.
  opt->Selected(true);
  EXPECT_EQ(w.events.size(), 2u);
  opt->Selected(false);
  EXPECT_EQ(w.Count("selectchanged", "agree_opt"), 2);
  opt->Selected(true, false);
  EXPECT_EQ(w.Count("selectchanged", "agree_opt"), 2);
  EXPECT_TRUE(opt->IsSelected());
}

TEST_F(KitTest, ButtonImagesAndColoursFollowItsState) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  auto* ok = w.Find<ui::Button>("ok_btn");
  EXPECT_EQ(Pixel(w, 33, 75), kBtnNormal);
  w.OnPointerMove(35, 80);
  EXPECT_TRUE(ok->IsHot());
  EXPECT_EQ(Pixel(w, 33, 75), kBtnHot);
  w.OnPointerDown(35, 80);
  EXPECT_EQ(Pixel(w, 33, 75), kBtnPushed);
  w.OnPointerUp(200, 250);  // released elsewhere: no click
  EXPECT_EQ(w.Count("click", "ok_btn"), 0);
  w.OnPointerLeave();
  EXPECT_EQ(Pixel(w, 33, 75), kBtnNormal);
  ok->SetEnabled(false);
  EXPECT_EQ(Pixel(w, 33, 75), kBtnDisabled);
  EXPECT_EQ(ok->CurrentTextColor(), 0xFFA9A9A9u);
  ok->SetEnabled(true);
  EXPECT_EQ(ok->CurrentTextColor(), 0xFFFFFFFFu);
  ok->SetHotTextColor(0xFF00FF00);
  ok->SetHot(true);
  EXPECT_EQ(ok->CurrentTextColor(), 0xFF00FF00u);
  // Images replaced at run time (the installer swaps the main button's look).
  ok->SetNormalImage("img/opt_selected.png");
  ok->SetHot(false);
  EXPECT_EQ(Pixel(w, 33, 75), kOptSelected);
  auto* progress = w.Find<ui::Progress>("progress");
  progress->SetValue(100);
  EXPECT_EQ(Pixel(w, 340, 190), kProgressFore);
  progress->SetValue(0);
  EXPECT_EQ(Pixel(w, 52, 190), kProgressBk);
}

// ------------------------------------------------------------------ timers

TEST_F(KitTest, TimersFollowTheInjectedClock) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  auto* label = w.FindControl("status_label");
  auto* prog = w.FindControl("progress");
  ASSERT_TRUE(w.SetTimer(label, 2, 3000));
  ASSERT_TRUE(w.SetTimer(prog, 1, 5000));
  auto ticks = [&](const char* control) { return w.Count("timer", control); };

  clock_->Advance(2999);
  headless::RunPending();
  EXPECT_EQ(ticks("status_label"), 0);
  clock_->Advance(1);
  headless::RunPending();
  EXPECT_EQ(ticks("status_label"), 1);
  EXPECT_EQ(w.events.back().wparam, 2u);
  clock_->Advance(2000);
  headless::RunPending();
  EXPECT_EQ(ticks("progress"), 1);
  EXPECT_EQ(ticks("status_label"), 1);
  clock_->Advance(1000);
  headless::RunPending();
  EXPECT_EQ(ticks("status_label"), 2);

  // Injected "fire timer": only a timer that is set.
  EXPECT_TRUE(headless::FireTimer(w.GetHWND(), "progress", 1));
  EXPECT_EQ(ticks("progress"), 2);
  EXPECT_FALSE(headless::FireTimer(w.GetHWND(), "progress", 9));
  EXPECT_TRUE(w.KillTimer(prog, 1));
  EXPECT_FALSE(w.KillTimer(prog, 1));
  EXPECT_FALSE(headless::FireTimer(w.GetHWND(), "progress", 1));
  clock_->Advance(10000);
  headless::RunPending();
  EXPECT_EQ(ticks("progress"), 2);
  // Missed periods collapse into one tick.
  EXPECT_EQ(ticks("status_label"), 3);

  // A timer killed from its own tick stops (the close button's one-shot timer).
  w.on_notify = [&](TestWindow& self, ui::Notification& n) {
    if (n.type == "timer") self.KillTimer(n.sender, static_cast<uint32_t>(n.wparam));
  };
  clock_->Advance(3000);
  headless::RunPending();
  EXPECT_EQ(ticks("status_label"), 4);
  EXPECT_FALSE(w.HasTimer(label, 2));

  // A closed window's timers are gone.
  w.SetTimer(label, 3, 10);
  w.Close(1);
  headless::RunPending();
  clock_->Advance(100);
  headless::RunPending();
  EXPECT_EQ(w.Count("timer", "status_label"), 4);
}

// ------------------------------------------------------------------ messages

TEST_F(KitTest, MessagesFromOtherThreadsRunOnTheUiThreadInOrder) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  ui::WindowHandle h = w.GetHWND();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([h, t] {
      for (int i = 0; i < 25; ++i) ui::PostMessage(h, 1040, t, i);
    });
  }
  for (auto& t : threads) t.join();
  headless::RunPending();
  ASSERT_EQ(w.messages.size(), 100u);
  std::vector<intptr_t> last(4, -1);
  for (size_t i = 0; i < w.messages.size(); ++i) {
    EXPECT_EQ(w.message_threads[i], std::this_thread::get_id());
    auto& m = w.messages[i];
    EXPECT_EQ(m.l, last[m.w] + 1);  // each poster's messages keep their order
    last[m.w] = m.l;
  }
}

TEST_F(KitTest, PayloadIsReleasedWhenTheMessageIsNotHandled) {
  struct Payload {
    std::atomic<int>* freed;
    ~Payload() { ++*freed; }
  };
  std::atomic<int> freed{0};
  auto post = [&](ui::WindowHandle h, uint32_t msg) {
    auto* p = new Payload{&freed};
    return ui::PostMessage(h, msg, reinterpret_cast<uintptr_t>(p), 0, [p] { delete p; });
  };
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  // Handled: the handler owns it.
  w.on_message = [](TestWindow&, uint32_t msg, uintptr_t wp, intptr_t) {
    if (msg == 1040) delete reinterpret_cast<Payload*>(wp);
  };
  ASSERT_TRUE(post(w.GetHWND(), 1040));
  EXPECT_EQ(ui::LastPostError(), 0u);
  headless::RunPending();
  EXPECT_EQ(freed, 1);
  // Not handled: the kit releases it.
  ASSERT_TRUE(post(w.GetHWND(), TestWindow::kUnhandledMsg));
  headless::RunPending();
  EXPECT_EQ(freed, 2);
  // Queued for a window that closes before dispatch.
  ui::WindowHandle h = w.GetHWND();
  w.Close(1);
  ASSERT_TRUE(post(h, 1040));
  headless::RunPending();
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(w.messages.size(), 2u);
  // Posted to a window that is gone: false, released.
  EXPECT_FALSE(post(h, 1040));
  EXPECT_EQ(ui::LastPostError(), ui::kErrorInvalidWindowHandle);
  EXPECT_EQ(freed, 4);
  EXPECT_FALSE(post(0, 1040));
  EXPECT_EQ(freed, 5);
  // Another thread posting while the window goes away never leaks.
  TestWindow w2;
  ASSERT_TRUE(w2.Create(0, "t"));
  w2.on_message = w.on_message;
  std::atomic<int> posted{0};
  std::thread poster([&, h2 = w2.GetHWND()] {
    for (int i = 0; i < 200; ++i) post(h2, 1040), ++posted;
  });
  while (posted < 50) std::this_thread::yield();
  headless::RunPending();
  w2.Close(1);
  headless::RunPending();
  poster.join();
  headless::RunPending();
  EXPECT_EQ(freed, 205);
}

TEST_F(KitTest, SendMessageHandlesMinimiseAndCustomMessages) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  w.SendMessage(ui::kWmSysCommand, ui::kScMinimize);
  EXPECT_TRUE(w.IsMinimized());
  w.SendMessage(1042, 3, 4);
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.messages[0].msg, 1042u);
  EXPECT_TRUE(ui::BringWindowToFront(w.GetHWND()));
  EXPECT_FALSE(w.IsMinimized());
  EXPECT_EQ(w.FrontCount(), 1);
}

// ------------------------------------------------------------------ closing

TEST_F(KitTest, EveryClosePassesTheHookAndAVetoKeepsTheWindow) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  ui::WindowHandle h = w.GetHWND();
  w.veto = true;
  w.Close(1);
  headless::RunPending();
  ASSERT_TRUE(headless::CloseBySystem(h));
  headless::RunPending();
  EXPECT_TRUE(w.IsOpen());
  EXPECT_TRUE(ui::IsWindow(h));
  EXPECT_EQ(w.close_requests, (std::vector<uint32_t>{1, ui::kCloseBySystem}));

  // A close asked for on another thread is carried out on the UI thread.
  w.veto = false;
  std::thread([&] { w.Close(7); }).join();
  EXPECT_TRUE(w.IsOpen());  // not before the UI thread runs it
  EXPECT_EQ(w.ShowModal(), 7u);
  EXPECT_FALSE(w.IsOpen());
  EXPECT_EQ(w.close_threads.back(), std::this_thread::get_id());
  EXPECT_EQ(w.GetCloseCode(), 7u);
  EXPECT_FALSE(ui::IsWindow(h));
  EXPECT_EQ(ui::FindWindowByClass("uikit_test_main"), 0u);
  // Closing a closed window does nothing.
  w.Close(1);
  headless::RunPending();
  EXPECT_EQ(w.close_requests.size(), 3u);
}

TEST_F(KitTest, HideAndShowFromAnotherThread) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  EXPECT_TRUE(w.IsWindowVisible());
  std::thread([&] { w.ShowWindow(false); }).join();
  EXPECT_TRUE(w.IsWindowVisible());
  headless::RunPending();
  EXPECT_FALSE(w.IsWindowVisible());
  std::thread([&] { ui::BringWindowToFront(w.GetHWND()); }).join();
  headless::RunPending();
  EXPECT_TRUE(w.IsWindowVisible());
  EXPECT_EQ(w.FrontCount(), 1);
}

// ------------------------------------------------------------------ modal loops

TEST_F(KitTest, NestedModalBoxLetsItsOwnerHandleMessagesAndTimers) {
  TestWindow main;
  TestWindow box("uikit_test_box", "test_box.xml");
  ASSERT_TRUE(main.Create(0, "main"));
  ui::WindowHandle mh = main.GetHWND();
  ASSERT_TRUE(main.SetTimer(main.FindControl("progress"), 7, 100));
  uint32_t box_result = 0;
  bool box_open_at_message = false;
  bool owner_click_refused = false;

  main.on_notify = [&](TestWindow& self, ui::Notification& n) {
    if (n.type == "click" && n.sender->GetName() == "ok_btn") {
      ASSERT_TRUE(box.Create(mh, "box"));
      box.Find<ui::Label>("content_label")->SetText("确定要退出安装吗？");
      box.CenterWindow();
      box_result = box.ShowModal();
      self.Close(5);
    }
    if (n.type == "timer" && box.IsOpen()) {
      // The owner's timer fires while the box is up; then the box is answered.
      headless::Click(box.GetHWND(), "confirm_btn");
    }
  };
  main.on_message = [&](TestWindow&, uint32_t msg, uintptr_t, intptr_t) {
    if (msg == 1041) box_open_at_message = box.IsOpen();
  };
  box.on_notify = [&](TestWindow& self, ui::Notification& n) {
    if (n.type == "click" && n.sender->GetName() == "confirm_btn") self.Close(1);
  };
  headless::ScriptModal("uikit_test_box", [&](ui::WindowImplBase&) {
    owner_click_refused = !headless::Click(mh, "ok_btn");
    std::thread([mh] { ui::PostMessage(mh, 1041); }).join();
    clock_->Advance(100);
  });
  ui::PostTask([mh] { headless::Click(mh, "ok_btn"); });

  EXPECT_EQ(main.ShowModal(), 5u);
  EXPECT_EQ(box_result, 1u);
  EXPECT_TRUE(box_open_at_message);
  EXPECT_TRUE(owner_click_refused);
  EXPECT_EQ(main.Count("click", "ok_btn"), 1);
  EXPECT_GE(main.Count("timer", "progress"), 1);
  EXPECT_FALSE(main.IsInputDisabled());

  auto history = headless::ModalHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].class_name, "uikit_test_main");
  EXPECT_EQ(history[0].result, 5u);
  EXPECT_EQ(history[1].class_name, "uikit_test_box");
  EXPECT_EQ(history[1].owner, mh);
  EXPECT_EQ(history[1].title, "box");
  EXPECT_EQ(history[1].texts["content_label"], "确定要退出安装吗？");
  EXPECT_EQ(history[1].result, 1u);
  // The box was centred over its owner.
  ui::Rect mr = main.GetWindowRect(), br = box.GetWindowRect();
  EXPECT_EQ(br.left - mr.left, (400 - 300) / 2);
  EXPECT_EQ(br.top - mr.top, (300 - 150) / 2);
}

TEST_F(KitTest, ClosingTheOwnerEndsItsOpenBox) {
  // The quit question is up inside the close hook when a stop request closes the window
  // from another thread: the box goes with its owner and its loop returns.
  TestWindow main;
  TestWindow box("uikit_test_box", "test_box.xml");
  ASSERT_TRUE(main.Create(0, "main"));
  uint32_t box_code = 99;
  bool finished = false;
  main.on_notify = [&](TestWindow& self, ui::Notification& n) {
    if (n.type != "click") return;
    ASSERT_TRUE(box.Create(self.GetHWND(), "box"));
    std::thread([&] {
      finished = true;
      main.ShowWindow(false);
      main.Close(1);
    }).join();
    box_code = box.ShowModal();
  };
  ui::PostTask([&] { headless::Click(main.GetHWND(), "ok_btn"); });
  EXPECT_EQ(main.ShowModal(), 1u);
  EXPECT_TRUE(finished);
  EXPECT_EQ(box_code, ui::kCloseBySystem);
  EXPECT_FALSE(box.IsOpen());
  EXPECT_TRUE(box.close_requests.empty());
  EXPECT_FALSE(main.IsWindowVisible());
}

TEST_F(KitTest, ScriptedModalAnswerAndHiddenButtons) {
  // A box with one button hidden, answered by the script; its record shows what was visible.
  TestWindow box("uikit_test_box", "test_box.xml");
  box.on_notify = [](TestWindow& self, ui::Notification& n) {
    if (n.type != "click") return;
    if (n.sender->GetName() == "confirm_btn") self.Close(1);
    if (n.sender->GetName() == "cancel_btn") self.Close(2);
  };
  ASSERT_TRUE(box.Create(0, "提示"));
  box.FindControl("cancel_btn")->SetVisible(false);
  box.FindControl("confirm_btn")->SetPadding(ui::Rect{196, 0, 0, 0});
  headless::ScriptModalClick("uikit_test_box", "cancel_btn");  // hidden: refused
  headless::ScriptModalClick("uikit_test_box", "confirm_btn");
  headless::ScriptModal("uikit_test_box", [](ui::WindowImplBase& w) {
    headless::Click(w.GetHWND(), "confirm_btn");
  });
  ASSERT_TRUE(ui::PostTask([&] { headless::Click(box.GetHWND(), "cancel_btn"); }));
  ASSERT_TRUE(ui::PostTask([&] { headless::Click(box.GetHWND(), "confirm_btn"); }));
  EXPECT_EQ(box.ShowModal(), 1u);
  auto history = headless::ModalHistory();
  ASSERT_EQ(history.size(), 1u);
  auto& visible = history[0].visible;
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "cancel_btn"), 0);
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "confirm_btn"), 1);
  EXPECT_EQ(box.Find<ui::Button>("confirm_btn")->GetPos().left, 196);
  EXPECT_EQ(box.Count("click", "cancel_btn"), 0);
}

TEST_F(KitTest, FolderDialogAnswersComeFromTheScript) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  headless::ScriptFolder(std::string("D:\\Games"));
  headless::ScriptFolder(std::nullopt);
  EXPECT_EQ(ui::BrowseForFolder(w.GetHWND(), ""), std::optional<std::string>("D:\\Games"));
  EXPECT_EQ(ui::BrowseForFolder(w.GetHWND(), "pick"), std::nullopt);
  EXPECT_EQ(ui::BrowseForFolder(w.GetHWND(), "again"), std::nullopt);  // no answer: cancelled
  EXPECT_EQ(headless::FolderDialogs(), (std::vector<std::string>{"", "pick", "again"}));
}

// ------------------------------------------------------------------ window chrome

TEST_F(KitTest, PositionCentringIconAndTitle) {
  TestWindow placed;
  ui::CreateParams at;
  at.x = 30;
  at.y = 40;
  ASSERT_TRUE(placed.Create(0, "placed", at));
  EXPECT_EQ(placed.GetWindowRect(), (ui::Rect{30, 40, 430, 340}));
  placed.CenterWindow();  // on the headless 1920 x 1080 screen
  EXPECT_EQ(placed.GetWindowRect(), (ui::Rect{760, 390, 1160, 690}));

  std::string icon = *ui::CurrentSkin()->ReadEntry("img/icon.png");
  ui::SetIconProvider([&](int id) -> std::optional<std::string> {
    if (id == 101) return icon;
    if (id == 102) return std::string("garbage");
    return std::nullopt;
  });
  EXPECT_TRUE(placed.SetIcon(101));
  EXPECT_EQ(placed.GetIconBytes(), icon);
  EXPECT_FALSE(placed.SetIcon(102));
  EXPECT_FALSE(placed.SetIcon(7));
  EXPECT_EQ(placed.GetIconBytes(), icon);
  // Icon files as a self-update leaves them ("app.ico"), with PNG or bitmap images.
  for (const char* entry : {"img/app_png.ico", "img/app_bmp.ico", "img/btn_hot.png"}) {
    ASSERT_TRUE(ui::CurrentSkin()->ExtractEntry(entry, TempPath("app.ico")));
    EXPECT_TRUE(placed.SetIconFile(TempPath("app.ico"))) << entry;
    EXPECT_EQ(placed.GetIconBytes(), *ui::CurrentSkin()->ReadEntry(entry));
  }
  EXPECT_FALSE(placed.SetIconFile(TempPath("none.ico")));
  ASSERT_EQ(platform::WriteFileBytes(TempPath("bad.ico"), std::string("\0\0\1\0garbage", 11)), 0u);
  EXPECT_FALSE(placed.SetIconFile(TempPath("bad.ico")));
  // An icon file as a control's background.
  placed.FindControl("filler")->SetBkImage(TempPath("app.ico"));
  ASSERT_TRUE(ui::CurrentSkin()->ExtractEntry("img/app_bmp.ico", TempPath("bmp.ico")));
  placed.FindControl("filler")->SetBkImage(TempPath("bmp.ico"));
  EXPECT_EQ(Pixel(placed, 200, 260), 0xFF996633u);
  ui::SetIconProvider(nullptr);

  placed.SetTitle("维创拾光盒");
  EXPECT_EQ(placed.GetTitle(), "维创拾光盒");
  placed.Minimize();
  EXPECT_TRUE(placed.IsMinimized());
}

TEST_F(KitTest, WindowRectByHandleFromAnyThreadFollowsTheWindow) {
  // Another thread (an install job) reads where the window stands on the screen.
  auto rect_elsewhere = [](ui::WindowHandle h) -> std::optional<ui::Rect> {
    std::optional<ui::Rect> out;
    std::thread([&] {
      ui::Rect r{-1, -1, -1, -1};
      if (ui::GetWindowRect(h, &r)) out = r;
    }).join();
    return out;
  };
  TestWindow w;
  ui::CreateParams at;
  at.x = 30;
  at.y = 40;
  ASSERT_TRUE(w.Create(0, "rect", at));
  EXPECT_EQ(rect_elsewhere(w.GetHWND()), (ui::Rect{30, 40, 430, 340}));
  w.MoveWindow(-120, 5);  // left of the primary screen
  w.ResizeClient(400, 416);
  EXPECT_EQ(rect_elsewhere(w.GetHWND()), (ui::Rect{-120, 5, 280, 421}));
  const ui::WindowHandle gone = w.GetHWND();
  w.Close(1);
  headless::RunPending();
  ASSERT_FALSE(w.IsOpen());
  EXPECT_EQ(rect_elsewhere(gone), std::nullopt);
  EXPECT_EQ(rect_elsewhere(0), std::nullopt);
  // A handle of another process is not read (its slot may well be in use here).
  EXPECT_EQ(rect_elsewhere(gone ^ (1u << 20)), std::nullopt);
}

// ------------------------------------------------------------------ the installer window's patterns

TEST_F(KitTest, WindowCreatedHiddenAppearsWhenRaisedOrRunModally) {
  // The installer window is created hidden, placed, and shown only when it is raised; a
  // window that never gets that far is never seen.
  ui::CreateParams hidden;
  hidden.visible = false;
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t", hidden));
  EXPECT_FALSE(w.IsWindowVisible());
  EXPECT_EQ(ui::FindWindowByClass("uikit_test_main"), w.GetHWND());
  w.CenterWindow();
  EXPECT_TRUE(ui::BringWindowToFront(w.GetHWND()));
  EXPECT_TRUE(w.IsWindowVisible());

  TestWindow box("uikit_test_box", "test_box.xml");
  ASSERT_TRUE(box.Create(0, "box", hidden));
  EXPECT_FALSE(box.IsWindowVisible());
  bool visible_in_loop = false;
  ASSERT_TRUE(ui::PostTask([&] {
    visible_in_loop = box.IsWindowVisible();
    box.Close(2);
  }));
  EXPECT_EQ(box.ShowModal(), 2u);
  EXPECT_TRUE(visible_in_loop);
}

TEST_F(KitTest, FindByClassMatchesTheWholeName) {
  // The installer looks for "morvane_install" while its boxes may be open; their classes
  // begin with that name and must not be taken for it.
  TestWindow box("morvane_install_messagebox", "test_box.xml");
  TestWindow feedback("morvane_install_feedback_box", "test_box.xml");
  ASSERT_TRUE(box.Create(0, "box"));
  ASSERT_TRUE(feedback.Create(0, "feedback"));
  EXPECT_EQ(ui::FindWindowByClass("morvane_install"), 0u);
  EXPECT_EQ(ui::FindWindowByClass("morvane_install_messagebox"), box.GetHWND());
  ui::CreateParams hidden;
  hidden.visible = false;
  TestWindow main("Morvane_Install");
  ASSERT_TRUE(main.Create(0, "main", hidden));
  EXPECT_EQ(ui::FindWindowByClass("morvane_install"), main.GetHWND());
  EXPECT_EQ(ui::FindWindowByClass("morvane_install_sdk"), 0u);
  EXPECT_EQ(ui::FindWindowByClass("morvane_instal"), 0u);
}

TEST_F(KitTest, TimersAndPostsStartedFromInitWindowWork) {
  // The free-space timer starts in InitWindow; a background thread posts as soon as
  // InitWindow has marked the window ready, which may be before Create returns.
  TestWindow w;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  ui::WindowHandle target = 0;
  bool post_ok = false;
  std::thread poster([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    post_ok = ui::PostMessage(target, 1042);
  });
  w.on_init = [&](TestWindow& self) {
    EXPECT_NE(self.GetHWND(), 0u);
    EXPECT_TRUE(self.SetTimer(self.FindControl("status_label"), 2, 3000));
    // The carousel timer sits on a container; the same id on another control is another timer.
    EXPECT_TRUE(self.SetTimer(self.FindControl("card_a"), 1, 5000));
    EXPECT_TRUE(self.SetTimer(self.FindControl("close_btn"), 1, 20000));
    {
      std::lock_guard lock(mu);
      ready = true;
      target = self.GetHWND();
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the post race Create
  };
  ASSERT_TRUE(w.Create(0, "t"));
  poster.join();
  EXPECT_TRUE(post_ok);
  headless::RunPending();
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.messages[0].msg, 1042u);

  clock_->Advance(5000);
  headless::RunPending();
  EXPECT_EQ(w.Count("timer", "status_label"), 1);
  EXPECT_EQ(w.Count("timer", "card_a"), 1);
  EXPECT_EQ(w.Count("timer", "close_btn"), 0);
  EXPECT_TRUE(w.KillTimer(w.FindControl("card_a"), 1));
  EXPECT_TRUE(w.HasTimer(w.FindControl("close_btn"), 1));
  clock_->Advance(15000);
  headless::RunPending();
  EXPECT_EQ(w.Count("timer", "card_a"), 1);
  EXPECT_EQ(w.Count("timer", "close_btn"), 1);
}

// The installer's close hook: let through once the stop sequence has started, otherwise the
// quit question decides in a box run modally inside the hook (1 confirm, 2 cancel, 8 close).
class QuitWindow : public TestWindow {
 public:
  void OnClose(uint32_t code, bool& handled) override {
    TestWindow::OnClose(code, handled);
    handled = false;
    if (finished) return;
    TestWindow box("uikit_test_box", "test_box.xml");
    box.on_notify = [](TestWindow& self, ui::Notification& n) {
      if (n.type != "click") return;
      const std::string& name = n.sender->GetName();
      self.Close(name == "confirm_btn" ? 1 : name == "cancel_btn" ? 2 : 8);
      n.sender->SetEnabled(false);
    };
    if (!box.Create(GetHWND(), "退出安装")) {
      handled = true;
      return;
    }
    box.CenterWindow();
    answers.push_back(box.ShowModal());
    if (answers.back() == 1) {
      Exit();
    } else {
      handled = true;
    }
  }
  // Hide, then close with 1: the close request passes this hook again, after the window
  // may already be gone.
  void Exit() {
    ShowWindow(false);
    finished = true;
    Close(1);
  }
  std::atomic<bool> finished{false};
  std::vector<uint32_t> answers;
};

TEST_F(KitTest, CloseHookAsksWithANestedBox) {
  QuitWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  const ui::WindowHandle h = w.GetHWND();
  headless::ScriptModalClick("uikit_test_box", "cancel_btn");
  headless::ScriptModalClick("uikit_test_box", "close_btn");
  headless::ScriptModalClick("uikit_test_box", "confirm_btn");
  w.Close(1);
  headless::RunPending();
  EXPECT_TRUE(w.IsOpen());
  ASSERT_TRUE(headless::CloseBySystem(w.GetHWND()));
  headless::RunPending();
  EXPECT_TRUE(w.IsOpen());
  EXPECT_TRUE(w.IsWindowVisible());
  w.Close(1);
  EXPECT_EQ(w.ShowModal(), 1u);
  EXPECT_EQ(w.answers, (std::vector<uint32_t>{2, 8, 1}));
  EXPECT_FALSE(w.IsWindowVisible());
  // Exit's own close request found the window gone and did not reach the hook.
  EXPECT_EQ(w.close_requests, (std::vector<uint32_t>{1, ui::kCloseBySystem, 1}));
  auto history = headless::ModalHistory();
  ASSERT_EQ(history.size(), 4u);  // three boxes and the window's own loop
  EXPECT_EQ(history[0].title, "退出安装");
  EXPECT_EQ(history[0].owner, h);
}

TEST_F(KitTest, StopRequestWhileTheQuitBoxIsUpClosesTheWindow) {
  // A stop request (another thread) arrives while the hook waits on the quit box: its close
  // passes the hook again, which lets it through; the box goes with its owner and the outer
  // hook's refusal changes nothing.
  QuitWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  headless::ScriptModal("uikit_test_box", [&](ui::WindowImplBase&) {
    std::thread([&] { w.Exit(); }).join();
  });
  w.Close(1);
  EXPECT_EQ(w.ShowModal(), 1u);
  EXPECT_EQ(w.answers, (std::vector<uint32_t>{ui::kCloseBySystem}));
  EXPECT_EQ(w.close_requests, (std::vector<uint32_t>{1, 1}));
  EXPECT_FALSE(w.IsOpen());
  EXPECT_FALSE(w.IsWindowVisible());
  EXPECT_EQ(ui::FindWindowByClass("uikit_test_box"), 0u);
}

TEST_F(KitTest, WindowLeftWithoutItsLoopReleasesWhatWasPostedToIt) {
  // The installer may exit right after creating its window, without running the loop: the
  // close and hide requests and a posted notice are still queued when the object goes.
  std::atomic<int> freed{0};
  ui::WindowHandle h = 0;
  {
    TestWindow w;
    ASSERT_TRUE(w.Create(0, "t"));
    h = w.GetHWND();
    std::thread([&] {
      int* payload = new int(3);
      EXPECT_TRUE(ui::PostMessage(h, 1040, reinterpret_cast<uintptr_t>(payload), 0, [payload, &freed] {
        delete payload;
        ++freed;
      }));
      w.ShowWindow(false);
      w.Close(1);
    }).join();
  }
  EXPECT_EQ(freed, 1);
  EXPECT_FALSE(ui::IsWindow(h));
  headless::RunPending();
  TestWindow again;
  ASSERT_TRUE(again.Create(0, "t"));
  headless::RunPending();
  EXPECT_TRUE(again.IsOpen());
  EXPECT_TRUE(again.messages.empty());
}

TEST_F(KitTest, PicturesFromFilesOfAnyFormatAndRewrittenInPlace) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  auto* filler = w.FindControl("filler");
  // A downloaded carousel picture may be a JPEG whatever its name says.
  auto save = [&](const std::string& path, uint32_t rgb, const char* type) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 32, 24);
    gdk_pixbuf_fill(pb, rgb << 8 | 0xFF);
    gchar* buf = nullptr;
    gsize len = 0;
    bool ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, nullptr, nullptr);
    g_object_unref(pb);
    if (ok) ok = platform::WriteFileBytes(path, std::string(buf, len)) == 0;
    g_free(buf);
    return ok;
  };
  auto near = [](uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
      if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 6) return false;
    return true;
  };
  std::string path = TempPath("carousel_0.png");
  ASSERT_TRUE(save(path, 0x2050C0, "jpeg"));
  filler->SetBkImage(path);
  EXPECT_TRUE(near(Pixel(w, 200, 260), 0xFF2050C0)) << std::hex << Pixel(w, 200, 260);
  // The same path downloaded again shows the new picture.
  ASSERT_TRUE(save(path, 0xC02050, "png"));
  EXPECT_EQ(Pixel(w, 200, 260), 0xFFC02050u);
  // An outer resource path is a folder joined with a skin-style name ("img/app_logo.png").
  std::string outer = TempPath("installer_res\\app");
  ASSERT_EQ(platform::CreateDirectories(outer + "\\img"), 0u);
  ASSERT_TRUE(ui::CurrentSkin()->ExtractEntry("img/opt_selected.png", outer + "\\img\\app_logo.png"));
  filler->SetBkImage(outer + "\\img/app_logo.png");
  EXPECT_EQ(Pixel(w, 200, 260), kOptSelected);
  // A skin name the zip lacks leaves the place empty.
  filler->SetBkImage("img/main_btn_normal.png");
  EXPECT_EQ(Pixel(w, 200, 260), kBkg);
}

// A picture the kit refuses for its sides is painted as nothing, as a missing one is, and the
// same place shows a picture within the bounds afterwards.
TEST_F(KitTest, PictureTooLargeLeavesItsPlaceEmpty) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  auto* filler = w.FindControl("filler");
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {{"wide BMP", testing_support::Bmp(40000, 1, 0x2050C0)},
                 {"tall BMP", testing_support::Bmp(1, 40000, 0x2050C0)},
                 {"many-pixel GIF", testing_support::Gif(20000, 20000)},
                 {"many-pixel PNG", testing_support::WhitePng(10000, 10000)}};
  for (const auto& k : refused) {
    SCOPED_TRACE(k.name);
    const std::string path = TempPath(std::string(k.name) + ".png");
    ASSERT_EQ(platform::WriteFileBytes(path, k.bytes), 0u);
    EXPECT_TRUE(ui::IsPictureTooLarge(path));
    filler->SetBkImage(path);
    EXPECT_EQ(Pixel(w, 200, 260), kBkg);
  }
  const std::string path = TempPath("fits.png");
  ASSERT_EQ(platform::WriteFileBytes(path, testing_support::Bmp(400, 300, 0x2050C0)), 0u);
  EXPECT_FALSE(ui::IsPictureTooLarge(path));
  filler->SetBkImage(path);
  EXPECT_EQ(Pixel(w, 200, 260), 0xFF2050C0u);
}

namespace {
// Bounding box of the pixels inside `r` of the window painted now that `match` accepts;
// empty when none.
ui::Rect InkBox(const ui::WindowImplBase& w, const ui::Rect& r, const std::function<bool(uint32_t)>& match,
                int* count = nullptr) {
  std::string png = platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "ink.png");
  if (count) *count = -1;
  if (!ui::headless::RenderToPng(w, png)) return ui::Rect{};
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(platform::HostPath(png).c_str(), nullptr);
  if (!pb) return ui::Rect{};
  const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* pixels = gdk_pixbuf_get_pixels(pb);
  ui::Rect box{r.right, r.bottom, r.left, r.top};
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (!match(0xFF000000u | p[0] << 16 | p[1] << 8 | p[2])) continue;
      ++n;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  g_object_unref(pb);
  if (count) *count = n;
  return n == 0 ? ui::Rect{} : box;
}
}  // namespace

TEST_F(KitTest, TextColoursFontsAlignmentAndWrapping) {
  TestWindow w;
  ASSERT_TRUE(w.Create(0, "t"));
  auto* label = w.Find<ui::Label>("status_label");  // 0,195 - 400,219, centred, font 0
  ui::Rect r = label->GetPos();
  auto red = [](uint32_t p) {
    int rr = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
    return rr > 200 && g < 150 && rr - g > 80;
  };
  auto dark = [](uint32_t p) { return ((p >> 8) & 0xFF) < 0xC0; };
  // The failure text turns red.
  label->SetText("安装失败，请重试");
  label->SetTextColor(0xFFFF0055);
  int reds = 0;
  ui::Rect ink = InkBox(w, r, red, &reds);
  EXPECT_GT(reds, 10);
  // Centred in the label.
  EXPECT_NEAR((ink.left + ink.right) / 2.0, (r.left + r.right) / 2.0, 4.0);
  label->SetTextColor(0xFF888888);
  InkBox(w, r, red, &reds);
  EXPECT_EQ(reds, 0);
  // A bigger font by index takes more room.
  label->SetTextColor(0xFF000000);
  int small = InkBox(w, r, dark).Width();
  label->SetFont(1);
  int big = InkBox(w, r, dark).Width();
  EXPECT_GT(big, small + 10) << small << " " << big;

  // A word-wrapped, top-aligned text of a box runs over several lines from the top.
  TestWindow box("uikit_test_box", "test_box.xml");
  ASSERT_TRUE(box.Create(0, "box"));
  auto* content = box.Find<ui::Label>("content_label");
  content->SetText("该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区");
  ui::Rect cr = content->GetPos();
  ui::Rect wrapped = InkBox(box, cr, dark);
  EXPECT_LT(wrapped.top - cr.top, 6);
  EXPECT_GT(wrapped.Height(), 24);
  EXPECT_LE(wrapped.right, cr.right);
  ASSERT_TRUE(content->SetAttribute("wordbreak", "false"));
  EXPECT_LT(InkBox(box, cr, dark).Height(), 20);
}

// ------------------------------------------------------------------ frame, placement, images in part

TEST(ImageSpecParse, PlainNamesAndDescriptions) {
  struct Case {
    const char* text;
    bool ok;
    const char* file;
    std::optional<ui::Rect> dest, source;
    ui::Rect corner;
    int fade;
  } cases[] = {
      {"img/a.png", true, "img/a.png", {}, {}, {}, 255},
      {"C:\\Users\\me\\a=b.png", true, "C:\\Users\\me\\a=b.png", {}, {}, {}, 255},  // a path, not a description
      {"", true, "", {}, {}, {}, 255},
      {"file='img/o.png' dest='0,3,16,19'", true, "img/o.png", ui::Rect{0, 3, 16, 19}, {}, {}, 255},
      {" file = \"img/o.png\"  source='16,0,32,16' fade='128' ", true, "img/o.png", {}, ui::Rect{16, 0, 32, 16}, {}, 128},
      {"corner='4,4,4,4' file='img/f.png'", true, "img/f.png", {}, {}, ui::Rect{4, 4, 4, 4}, 255},
      {"file='img/o.png' dset='0,0,1,1'", false, "", {}, {}, {}, 255},  // unknown key
      {"file='img/o.png' dest='0,0,1'", false, "", {}, {}, {}, 255},    // bad rectangle
      {"file='img/o.png' fade='300'", false, "", {}, {}, {}, 255},
      {"file='img/o.png' corner='-1,0,0,0'", false, "", {}, {}, {}, 255},
      {"file='img/o.png", false, "", {}, {}, {}, 255},                  // unclosed quote
      {"dest='0,0,1,1'", false, "", {}, {}, {}, 255},                   // no file
      {"file='img/o.png' dest", false, "", {}, {}, {}, 255},
  };
  for (const auto& c : cases) {
    ui::ImageSpec parsed;
    ASSERT_EQ(ui::ParseImageSpec(c.text, &parsed), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed.file, c.file) << c.text;
    EXPECT_EQ(parsed.dest, c.dest) << c.text;
    EXPECT_EQ(parsed.source, c.source) << c.text;
    EXPECT_EQ(parsed.corner, c.corner) << c.text;
    EXPECT_EQ(parsed.fade, c.fade) << c.text;
  }
}

// Colours of pixels as PixelAt gives them: premultiplied, so a transparent pixel is 0.
uint32_t Alpha(uint32_t argb) { return argb >> 24; }

TEST_F(KitTest, RoundCornersShadowAndTransparentBackgroundArePainted) {
  TestWindow w("uikit_test_frame", "test_frame.xml");
  ASSERT_TRUE(w.Create(0, "frame"));
  const ui::WindowFrame& f = w.GetFrame();
  EXPECT_EQ(f.round_corner, (ui::Size{8, 8}));
  EXPECT_EQ(f.shadow_size, 3);
  EXPECT_EQ(f.shadow_color, 0xFF000000u);
  EXPECT_TRUE(f.transparent);
  EXPECT_EQ(f.min_size, (ui::Size{100, 100}));
  EXPECT_EQ(f.max_size, (ui::Size{300, 200}));

  // Corners cut as quarter circles of radius 4; nothing paints the row's empty part.
  struct Probe {
    int x, y;
    bool opaque;
  } probes[] = {
      {0, 0, false}, {199, 0, false}, {0, 159, false}, {199, 159, false},  // the corners' tips
      {1, 1, false}, {4, 70, true},                                        // inside the arc; the option's box
      {5, 5, false},                                                       // transparent background
      {75, 5, true}, {199, 40, true},                                      // c1, c3 at the right edge
  };
  for (const auto& p : probes) EXPECT_EQ(Alpha(Pixel(w, p.x, p.y)) == 0xFF, p.opaque) << p.x << "," << p.y;
  EXPECT_EQ(Alpha(Pixel(w, 5, 5)), 0u);
  // A picture drawn at half opacity over nothing stays half transparent.
  EXPECT_NEAR(static_cast<int>(Alpha(Pixel(w, 20, 145))), 128, 2);

  // With the shadow: the picture grows by 3 on each side; the rings fade outwards as
  // (4 - d)^2 / 16 of the shadow colour.
  std::string png = TempPath("frame.png");
  ASSERT_TRUE(headless::RenderToPng(w, png, true));
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(platform::HostPath(png).c_str(), nullptr);
  ASSERT_TRUE(pb);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 206);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 166);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pb), 4);
  auto alpha_at = [&](int x, int y) {
    return static_cast<int>(gdk_pixbuf_get_pixels(pb)[y * gdk_pixbuf_get_rowstride(pb) + x * 4 + 3]);
  };
  EXPECT_NEAR(alpha_at(2, 80), 143, 2);  // ring 1
  EXPECT_NEAR(alpha_at(1, 80), 64, 2);   // ring 2
  EXPECT_NEAR(alpha_at(0, 80), 16, 2);   // ring 3
  EXPECT_NEAR(alpha_at(100, 165), 16, 2);
  EXPECT_EQ(alpha_at(0, 0), 0);          // beyond the rounded shadow
  EXPECT_EQ(alpha_at(3 + 75, 3 + 5), 255);  // c1, shifted by the shadow
  g_object_unref(pb);
  headless::RenderToPng(w, platform::WindowsPath(testing_support::BinaryDir() + "/tests/uikit/headless_frame.png"), true);

  // A window without bktrans has a white base inside its corners.
  TestWindow plain;
  ASSERT_TRUE(plain.Create(0, "plain"));
  EXPECT_LT(Alpha(Pixel(plain, 0, 0)), 0xFFu);  // roundcorner="4,4": the tip is cut
  EXPECT_EQ(Pixel(plain, 395, 296), kBkg);
}

TEST_F(KitTest, SizeLimitsBindTheUserNotTheProgram) {
  TestWindow w("uikit_test_frame", "test_frame.xml");
  ASSERT_TRUE(w.Create(0, "frame"));
  // The program sizes its window past the maximum (a card taller than the limit), as a
  // pop-up window of the system may be sized.
  w.ResizeClient(200, 260);
  EXPECT_EQ(w.GetHeight(), 260);
  EXPECT_EQ(w.FindControl("root")->GetPos().bottom, 260);
}

TEST_F(KitTest, RunsOfChildrenAreCentredAlongTheFlow) {
  TestWindow w("uikit_test_frame", "test_frame.xml");
  ASSERT_TRUE(w.Create(0, "frame"));
  struct Box {
    const char* name;
    ui::Rect rect;
  } boxes[] = {
      {"c1", {70, 0, 90, 10}},      // 20 + 10 + 30 wide, centred in 200
      {"c2", {100, 0, 130, 20}},
      {"c3", {160, 30, 200, 50}},   // centred in the column's 40, at its right
      {"text_opt", {0, 60, 200, 84}},
      {"sprite_btn", {0, 84, 40, 104}},
      {"nine", {0, 104, 100, 134}},
      {"plain_btn", {40, 134, 160, 160}},
  };
  for (const auto& b : boxes) EXPECT_EQ(w.FindControl(b.name)->GetPos(), b.rect) << b.name;
  // A child that takes a share turns centring along the flow off.
  w.FindControl("c2")->SetFixedWidth(0);
  EXPECT_EQ(w.FindControl("c1")->GetPos(), (ui::Rect{0, 0, 20, 10}));
  EXPECT_EQ(w.FindControl("c2")->GetPos(), (ui::Rect{30, 0, 200, 20}));
  // A fixed size that does not fit is kept (and clipped when painted).
  w.FindControl("c3")->SetFixedHeight(60);
  EXPECT_EQ(w.FindControl("c3")->GetPos(), (ui::Rect{160, 20, 200, 80}));
}

TEST_F(KitTest, ImagesInPartOfAControl) {
  TestWindow w("uikit_test_frame", "test_frame.xml");
  ASSERT_TRUE(w.Create(0, "frame"));
  auto* opt = w.Find<ui::Option>("text_opt");  // 0,60 - 200,84; its box at 0,64 - 16,80
  EXPECT_EQ(Pixel(w, 8, 72), kOptNormal);
  EXPECT_EQ(Alpha(Pixel(w, 8, 62)), 0u);   // above the box: nothing drawn
  EXPECT_EQ(Alpha(Pixel(w, 18, 72)), 0u);  // right of it
  // A click on the text (the control's middle) toggles it; the box shows the new state.
  ASSERT_TRUE(headless::Click(w.GetHWND(), "text_opt"));
  EXPECT_TRUE(opt->IsSelected());
  EXPECT_EQ(Pixel(w, 8, 72), kOptSelected);
  EXPECT_EQ(w.Count("click", "text_opt"), 1);
  // The text starts after its padding, clear of the box.
  auto dark = [](uint32_t p) { return Alpha(p) == 0xFF && ((p >> 8) & 0xFF) < 0x80; };
  uint32_t leftmost = 200;
  for (int x = 0; x < 200; ++x)
    for (int y = 60; y < 84; ++y)
      if (dark(Pixel(w, x, y)) && (x >= 16 || y < 64 || y >= 80)) leftmost = std::min<uint32_t>(leftmost, x);
  EXPECT_GE(leftmost, 22u);
  EXPECT_LT(leftmost, 30u);

  // A part of a picture: the left half normally, the right half under the pointer.
  EXPECT_EQ(Pixel(w, 20, 94), kFloatRed);
  w.OnPointerMove(20, 94);
  EXPECT_EQ(Pixel(w, 20, 94), kCardBlue);
  EXPECT_EQ(Pixel(w, 39, 103), kCardBlue);

  // Nine parts: the 4-pixel border keeps its width when stretched to 100 x 30.
  constexpr uint32_t kBorder = 0xFF804000, kCentre = 0xFF00FFFF;
  struct Probe {
    int x, y;
    uint32_t color;
  } probes[] = {{1, 105, kBorder}, {50, 106, kBorder}, {50, 108, kCentre}, {4, 119, kCentre},
                {3, 119, kBorder}, {96, 119, kBorder}, {95, 119, kCentre}, {50, 130, kBorder}, {50, 129, kCentre}};
  for (const auto& p : probes) EXPECT_EQ(Pixel(w, p.x, p.y), p.color) << p.x << "," << p.y;

  // Images set from code take descriptions too.
  w.FindControl("nine")->SetBkImage("file='img/sprite.png' source='16,0,32,16' dest='10,10,20,20'");
  EXPECT_EQ(Pixel(w, 15, 119), kCardBlue);
  EXPECT_EQ(Alpha(Pixel(w, 5, 119)), 0u);
}

TEST_F(KitTest, ButtonsCentreTheirTextLabelsStartAtTheLeft) {
  TestWindow w("uikit_test_frame", "test_frame.xml");
  ASSERT_TRUE(w.Create(0, "frame"));
  EXPECT_EQ(w.Find<ui::Button>("plain_btn")->GetAlign(), ui::Align::kCenter);
  EXPECT_EQ(w.Find<ui::Option>("text_opt")->GetAlign(), ui::Align::kStart);  // said so in the layout
  EXPECT_EQ(w.Find<ui::Label>("plain_label")->GetAlign(), ui::Align::kStart);
  auto ink = [&](const char* name) {
    ui::Rect r = w.FindControl(name)->GetPos();
    int left = r.right, right = r.left;
    for (int x = r.left; x < r.right; ++x)
      for (int y = r.top; y < r.bottom; ++y) {
        uint32_t p = Pixel(w, x, y);
        if (Alpha(p) > 0x80 && ((p >> 8) & 0xFF) < 0x80) left = std::min(left, x), right = std::max(right, x + 1);
      }
    return ui::Rect{left, r.top, right, r.bottom};
  };
  ui::Rect btn = w.FindControl("plain_btn")->GetPos(), text = ink("plain_btn");
  EXPECT_NEAR((text.left + text.right) / 2.0, (btn.left + btn.right) / 2.0, 2.0);
  ui::Rect label = w.FindControl("plain_label")->GetPos();
  EXPECT_LT(ink("plain_label").left - label.left, 3);
}

// Collects the kit's log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    ui::SetLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { ui::SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(KitTest, LayoutMistakesAreSkippedAndLoggedOnce) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    TestWindow w("uikit_test_typos", "test_typos.xml");
    ASSERT_TRUE(w.Create(0, "typos"));
    // What was right still applies.
    EXPECT_EQ(w.FindControl("a")->GetText(), "甲");
    EXPECT_EQ(w.Fonts().at(0).face, "微软雅黑");
    EXPECT_EQ(w.Fonts().at(0).size_px, 12);  // the misspelt size is skipped
    EXPECT_FALSE(w.FindControl("c"));        // unknown element
    EXPECT_FALSE(w.FindControl("inside"));   // children of a control that holds none
    EXPECT_EQ(w.GetFrame().shadow_size, 0);
    EXPECT_EQ(w.GetFrame().round_corner, (ui::Size{}));
  }
  struct Expect {
    const char* part;
  } expected[] = {
      {"<Window> attribute roundcorners=\"4,4\""},
      {"<Window> attribute shadowsize=\"-2\""},
      {"<Font> attribute sise=\"14\""},
      {"<Label name=\"a\"> attribute textcolour=\"#FF000000\""},  // once for a and b
      {"<Label name=\"b\"> attribute width=\"wide\""},
      {"element <Lable> is unknown"},
      {"<Button name=\"d\"> attribute normalimage=\"file='img/btn_normal.png' dset='0,0,4,4'\""},
      {"<Label> holds no controls"},
  };
  for (const auto& e : expected) EXPECT_EQ(log.Count(e.part), 1) << e.part;
  EXPECT_EQ(log.Count("textcolour"), 1);
  for (const auto& l : log.Lines()) EXPECT_NE(l.find("\"test_typos.xml\""), std::string::npos) << l;
  EXPECT_EQ(log.Lines().size(), std::size(expected));

  // A layout that is not XML, or lacks the file, says so.
  TestWindow broken("c", "broken.xml");
  EXPECT_FALSE(broken.Create(0, "t"));
  EXPECT_EQ(log.Count("\"broken.xml\" is not well-formed XML"), 1);
  TestWindow missing("c", "nowhere.xml");
  EXPECT_FALSE(missing.Create(0, "t"));
  EXPECT_EQ(log.Count("the skin has no layout \"nowhere.xml\""), 1);
}

// ------------------------------------------------------------------ other processes

class CrossProcessTest : public KitTest {
 protected:
  std::string Peer() { return testing_support::BinaryDir() + "/tests/uikit/uikit_peer"; }
  std::string Zip() { return testing_support::BinaryDir() + "/tests/uikit/test_skin.zip"; }
  // Runs the loop until `done` or a generous watchdog.
  bool PumpUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      headless::RunPending();
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(CrossProcessTest, AnotherProcessPostsOnlyAllowedMessages) {
  TestWindow w("uikit_test_target");
  w.on_init = [](TestWindow& self) { self.AllowRemoteMessage(1044); };
  ASSERT_TRUE(w.Create(0, "t"));
  std::string h = std::to_string(w.GetHWND());
  // 1040 carries a pointer in this process; from outside it must never arrive.
  EXPECT_EQ(RunProgram({Peer(), "post", h, "1040", "12345", "0"}), 0);
  EXPECT_EQ(RunProgram({Peer(), "post", h, "1044", "7", "-9"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return !w.messages.empty(); }));
  headless::RunPending();
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.messages[0].msg, 1044u);
  EXPECT_EQ(w.messages[0].w, 7u);
  EXPECT_EQ(w.messages[0].l, -9);

  std::string found;
  EXPECT_EQ(RunProgram({Peer(), "find", "UIKIT_TEST_TARGET"}, &found), 0);
  EXPECT_EQ(found, h);
  EXPECT_EQ(RunProgram({Peer(), "front", h}), 0);
  ASSERT_TRUE(PumpUntil([&] { return w.FrontCount() == 1; }));

  ui::WindowHandle gone = w.GetHWND();
  w.Close(1);
  headless::RunPending();
  EXPECT_EQ(RunProgram({Peer(), "post", std::to_string(gone), "1044", "1", "0"}), 1);
  EXPECT_EQ(RunProgram({Peer(), "find", "uikit_test_target"}, &found), 0);
  EXPECT_EQ(found, "0");
}

TEST_F(CrossProcessTest, FindsPostsToAndRaisesAnotherProcessWindow) {
  Child peer;
  ASSERT_TRUE(peer.Start({Peer(), "serve", "uikit_peer_window", Zip()}));
  ui::WindowHandle h = static_cast<ui::WindowHandle>(std::stoul(peer.ReadLine()));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(ui::FindWindowByClass("uikit_peer_window"), h);
  EXPECT_TRUE(ui::IsWindow(h));
  EXPECT_TRUE(ui::BringWindowToFront(h));
  // A pointer payload cannot cross; the kit releases it at once.
  int freed = 0;
  EXPECT_TRUE(ui::PostMessage(h, 1044, 42, 0, [&] { ++freed; }));
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(peer.Wait(), 142);
  EXPECT_FALSE(ui::IsWindow(h));
  EXPECT_FALSE(ui::PostMessage(h, 1044, 1));
  EXPECT_EQ(ui::FindWindowByClass("uikit_peer_window"), 0u);
}

// Pictures past the bounds, wide, tall or small on disk but of many pixels, through cairo
// (PNG) and through gdk-pixbuf (BMP, GIF), are refused from their headers in a process of
// their own: it ends, and its memory rises by little. Pictures on the bounds, and those of
// today's screens, decode at their sides.
TEST_F(CrossProcessTest, PicturesPastTheBoundsAreRefusedBeforeTheirPixelsAreDecoded) {
  using namespace testing_support;
  constexpr int kSide = ui::kMaxPictureSide;
  constexpr int kWide = 8192, kHigh = 4096;  // kWide * kHigh == ui::kMaxPicturePixels
  static_assert(int64_t{kWide} * kHigh == ui::kMaxPicturePixels);
  const struct {
    const char* name;
    std::string bytes;
    const char* decoded;  // sides, or "refused"
  } cases[] = {
      {"wide BMP past cairo's side", Bmp(40000, 1, 0x336699), "refused"},
      {"tall BMP past cairo's side", Bmp(1, 40000, 0x336699), "refused"},
      {"wide BMP one past cairo's side", Bmp(kSide + 1, 1, 0x336699), "refused"},
      {"wide BMP on cairo's side", Bmp(kSide, 1, 0x336699), "32767x1"},
      {"wide PNG past cairo's side", WhitePng(40000, 1), "refused"},
      {"tall PNG past cairo's side", WhitePng(1, 40000), "refused"},
      {"tall PNG on cairo's side", WhitePng(1, kSide), "1x32767"},
      {"PNG of 100 megapixels in 24 KB", WhitePng(10000, 10000), "refused"},
      {"PNG of 900 megapixels", WhitePng(30000, 30000), "refused"},
      {"PNG one row past the pixels", WhitePng(kWide, kHigh + 1), "refused"},
      {"PNG on the pixels", WhitePng(kWide, kHigh), "8192x4096"},
      {"PNG of an 8K screen", WhitePng(7680, 4320), "7680x4320"},
      {"PNG of a 4K screen", WhitePng(3840, 2160), "3840x2160"},
      {"run-length BMP of 256 megapixels in 60 bytes", RunLengthBmp(16000, 16000, 0x336699, false), "refused"},
      {"run-length BMP one column past the pixels", RunLengthBmp(kWide + 1, kHigh, 0x336699, true), "refused"},
      {"run-length BMP on the pixels", RunLengthBmp(kWide, kHigh, 0x336699, true), "8192x4096"},
      {"GIF of 400 megapixels in 35 bytes", Gif(20000, 20000), "refused"},
      {"GIF of 12 pixels", Gif(4, 3), "4x3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = TempPath("picture.bin");
    ASSERT_EQ(platform::WriteFileBytes(path, k.bytes), 0u);
    EXPECT_EQ(ui::IsPictureTooLarge(path), std::string(k.decoded) == "refused");
    std::string out;
    ASSERT_EQ(RunProgram({Peer(), "decode", platform::HostPath(path)}, &out), 0) << out;
    const size_t space = out.find(' ');
    ASSERT_NE(space, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, space), k.decoded);
    // A refused picture costs no more than its header; one on the bounds its pixels (128 MiB
    // as cairo holds them, as much again while gdk-pixbuf hands them over).
    const long rise_kib = std::stol(out.substr(space + 1));
    const long bound_kib = std::string(k.decoded) == "refused" ? 8 * 1024 : 288 * 1024;
    EXPECT_LT(rise_kib, bound_kib) << out;
  }
}

// A picture file is read no further than the check needs: its header for the worker's check,
// the whole file for painting only within the byte bound. Past the bound it is refused unread,
// so a process of 512 MiB of address space checks and paints a file of 700 MiB whose header
// claims 10 x 10 pixels, and ends by itself. The files here are a 10 x 10 PNG followed by a
// hole up to their size.
TEST_F(CrossProcessTest, APictureFilePastTheByteBoundIsRefusedUnread) {
  constexpr uint64_t kBound = ui::kMaxPictureBytes;
  const struct {
    const char* name;
    uint64_t size;
    const char* result;
  } cases[] = {
      {"10 x 10", 0, "accepted loaded"},
      {"on the byte bound", kBound, "accepted loaded"},
      {"one byte past it", kBound + 1, "refused unloaded"},
      {"700 MiB", uint64_t{700} << 20, "refused unloaded"},
  };
  const std::string picture = testing_support::StoredPng(10, 10, 0x2050C0);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = TempPath("large.png");
    ASSERT_EQ(platform::WriteFileBytes(path, picture), 0u);
    if (k.size) ASSERT_EQ(::truncate(platform::HostPath(path).c_str(), static_cast<off_t>(k.size)), 0);
    std::string out;
    ASSERT_EQ(RunProgram({Peer(), "check", platform::HostPath(path), "512"}, &out), 0) << out;
    const size_t last = out.rfind(' ');
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, last), k.result);
    // Refused, the file costs nothing; painted, no more than its bytes and its pixels (and,
    // under AddressSanitizer, an eighth of the bytes again for their shadow).
    const long rise_kib = std::stol(out.substr(last + 1));
    EXPECT_LT(rise_kib, static_cast<long>(k.size > kBound ? 8 * 1024 : (k.size >> 10) + 16 * 1024)) << out;
  }
}

TEST_F(CrossProcessTest, WindowsOfADeadProcessAreCleanedAway) {
  Child peer;
  ASSERT_TRUE(peer.Start({Peer(), "serve", "uikit_doomed", Zip()}));
  ui::WindowHandle h = static_cast<ui::WindowHandle>(std::stoul(peer.ReadLine()));
  ASSERT_EQ(ui::FindWindowByClass("uikit_doomed"), h);
  peer.Kill();
  EXPECT_EQ(ui::FindWindowByClass("uikit_doomed"), 0u);
  EXPECT_FALSE(ui::IsWindow(h));
  EXPECT_FALSE(ui::PostMessage(h, 1044));
  EXPECT_FALSE(ui::BringWindowToFront(h));
  auto entries = platform::ListDirectory(platform::WindowsPath(platform::ObjectsFolder() + "/windows"));
  for (const auto& e : entries) EXPECT_NE(e.name, std::to_string(h) + ".wnd");
}

}  // namespace
