// Start of the kit in a process and choice of its back end.
//
// Two back ends share the control tree, the loop and the painting: GTK 3 windows painted
// with cairo and pango, and a headless back end (no display: windows exist only as control
// trees, can be rendered to PNG and driven by injected events, see headless.h). Init is
// called once on the thread that becomes the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ui {

enum class BackendKind {
  kAuto,      // GTK when a display is reachable, else headless
  kGtk,       // GTK or nothing
  kHeadless,
};

// Milliseconds of a monotonic clock; tests inject a manual one into the headless back end.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;
  // A manual clock never moves by itself: the loop then waits for posts or Advance.
  virtual bool IsManual() const { return false; }
};

class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 0) : now_(start_ms) {}
  int64_t NowMs() override;
  bool IsManual() const override { return true; }
  // Moves the time on and wakes the loop, so timers that fall due fire.
  void Advance(int64_t ms);

 private:
  std::atomic<int64_t> now_;
};

// Starts the kit; returns the back end in use, or false when kGtk was asked and GTK cannot
// start. Calling it again with a headless back end replaces the previous headless one (tests);
// GTK, once started, stays.
bool Init(BackendKind kind = BackendKind::kAuto, std::shared_ptr<Clock> clock = nullptr);
bool IsHeadless();
bool IsInitialized();

// Where the kit's own log lines go (layout problems such as an unknown attribute, each
// logged once per process). Default: standard error. Any thread; the sink may be called
// from the UI thread and must not call back into the kit.
void SetLogSink(std::function<void(const std::string&)> sink);

}  // namespace ui
