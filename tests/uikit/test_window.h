// Test windows on the test skin (skin/test) and helpers shared by the kit's tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "tests/support/machine_fixture.h"
#include "uikit/skin.h"
#include "uikit/window.h"

namespace uikit_test {

// Colours painted by skin/test/make_test_skin.cpp and the layouts (0xAARRGGBB).
constexpr uint32_t kBkg = 0xFFF0F0F0;
constexpr uint32_t kBtnNormal = 0xFF339933;
constexpr uint32_t kBtnHot = 0xFFFFA500;
constexpr uint32_t kBtnPushed = 0xFF800080;
constexpr uint32_t kBtnDisabled = 0xFF999999;
constexpr uint32_t kOptNormal = 0xFFCCCCCC;
constexpr uint32_t kOptSelected = 0xFF008000;
constexpr uint32_t kProgressBk = 0xFFDDDDDD;
constexpr uint32_t kProgressFore = 0xFF0066FF;
constexpr uint32_t kCardBlue = 0xFF0000FF;
constexpr uint32_t kFloatRed = 0xFFFF0000;
constexpr uint32_t kHiddenGreen = 0xFF00FF00;
constexpr uint32_t kTitleBar = 0xFF202020;

// Reads the packed test skin from the build directory into a byte string for ui::SetSkinZip.
inline std::string TestSkinBytes() {
  std::string bytes;
  platform::ReadFileBytes(platform::WindowsPath(testing_support::BinaryDir() + "/tests/uikit/test_skin.zip"),
                          bytes);
  return bytes;
}

// One record per notification; `control` is empty when the notification has no sender.
struct Event {
  std::string type;
  std::string control;
  uintptr_t wparam = 0;
  bool selected_at_event = false;  // options: state when the event arrived
};

// Records everything the kit tells it; the close hook vetoes while `veto` is set.
class TestWindow : public ui::WindowImplBase {
 public:
  explicit TestWindow(std::string cls = "uikit_test_main", std::string skin = "test_main.xml")
      : cls_(std::move(cls)), skin_(std::move(skin)) {}
  std::string GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() override { return skin_; }
  void InitWindow() override {
    init_called = true;
    if (on_init) on_init(*this);
  }
  // Logs each close request and the thread it ran on; `handled` mirrors `veto`, so a test vetoes a
  // close just by setting `veto` beforehand.
  void OnClose(uint32_t code, bool& handled) override {
    close_requests.push_back(code);
    close_threads.push_back(std::this_thread::get_id());
    handled = veto;
  }
  // Reports every message as handled except kUnhandledMsg, so a test can exercise the kit's
  // fall-through path; the message is logged before on_message runs.
  intptr_t HandleCustomMessage(uint32_t msg, uintptr_t w, intptr_t l, bool& handled) override {
    messages.push_back({msg, w, l});
    message_threads.push_back(std::this_thread::get_id());
    handled = msg != kUnhandledMsg;
    if (on_message) on_message(*this, msg, w, l);
    return 0;
  }
  void Notify(ui::Notification& n) override {
    Event e{n.type, n.sender ? n.sender->GetName() : "", n.wparam, false};
    // Reads the option's state now, before on_notify or later handling can change it; an option's
    // click arrives before its toggle, so that click records false.
    if (auto* o = dynamic_cast<ui::Option*>(n.sender)) e.selected_at_event = o->IsSelected();
    events.push_back(e);
    if (on_notify) on_notify(*this, n);
  }
  void OnFirstPaint() override { ++first_paints; }
  // Counts events matching both type and control, e.g. two timer ticks on status_label give 2.
  int Count(const std::string& type, const std::string& control) const {
    int n = 0;
    for (const auto& e : events) n += e.type == type && e.control == control;
    return n;
  }

  static constexpr uint32_t kUnhandledMsg = 0x0999;
  struct Msg {
    uint32_t msg;
    uintptr_t w;
    intptr_t l;
  };
  bool init_called = false;
  int first_paints = 0;
  bool veto = false;
  std::vector<uint32_t> close_requests;
  std::vector<std::thread::id> close_threads;
  std::vector<Msg> messages;
  std::vector<std::thread::id> message_threads;
  std::vector<Event> events;
  // Optional hooks; each runs after the matching record is stored, so a hook already sees its own
  // event in `events` or `messages`.
  std::function<void(TestWindow&)> on_init;
  std::function<void(TestWindow&, ui::Notification&)> on_notify;
  std::function<void(TestWindow&, uint32_t, uintptr_t, intptr_t)> on_message;

 private:
  std::string cls_;
  std::string skin_;
};

}  // namespace uikit_test
