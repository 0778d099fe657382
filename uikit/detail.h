// Internals shared by the kit's parts: the loop with its queue and timers, the back-end
// interface, the painter, the image cache, the local window table and the cross-process
// window registry. Not for users of the kit.
#pragma once

#include <cairo.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "uikit/app.h"
#include "uikit/window.h"

namespace ui::detail {

// ---- back end ----
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void Show(bool show) = 0;
  virtual void Move(int x, int y) = 0;
  virtual void Resize(int w, int h) = 0;
  virtual void Minimize() = 0;
  virtual void Present() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetIcon(const std::string& bytes) = 0;
  virtual void Invalidate() = 0;
  virtual void SetInputEnabled(bool enabled) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool IsHeadless() const = 0;
  virtual int64_t NowMs() = 0;
  // Does one unit of work or waits until there may be some (UI thread).
  virtual void Pump() = 0;
  // Wakes Pump (any thread).
  virtual void Wake() = 0;
  virtual std::unique_ptr<NativeWindow> CreateNative(WindowImplBase* window,
                                                     WindowImplBase* owner) = 0;
  virtual std::optional<std::string> BrowseFolder(WindowImplBase* owner,
                                                  const std::string& title) = 0;
  virtual void ScreenSize(int* w, int* h) = 0;
  // Called when a modal loop of `window` starts / ends.
  virtual void ModalStarted(WindowImplBase* window) {}
  virtual void ModalEnded(WindowImplBase* window, uint32_t code) {}
};

Backend* GetBackend();  // starts the automatic back end when none runs
Backend* CurrentBackend();  // null when none
std::unique_ptr<Backend> MakeGtkBackend();  // null when GTK cannot start
// The GtkWidget of a window under the GTK back end (tests), else null.
void* GtkWidgetOf(WindowImplBase* window);
// Where the client area starts inside that widget, on both axes (the shadow's width).
int GtkClientOffset(WindowImplBase* window);
std::unique_ptr<Backend> MakeHeadlessBackend(std::shared_ptr<Clock> clock);
// Modal records and scripted answers (headless.h), kept by both back ends.
void RecordModalStart(WindowImplBase* window);
void RecordModalEnd(WindowImplBase* window, uint32_t code);

// ---- loop ----
struct Task {
  enum class Kind { kMessage, kFunction, kClose, kShow };
  Kind kind = Kind::kFunction;
  WindowHandle target = 0;
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  bool remote = false;
  std::function<void()> fn;
  std::function<void()> drop;
};

class Loop {
 public:
  static Loop& Get();
  void SetUiThread() { ui_thread_ = std::this_thread::get_id(); has_ui_thread_ = true; }
  bool HasUiThread() const { return has_ui_thread_; }
  bool IsUiThread() const { return has_ui_thread_ && std::this_thread::get_id() == ui_thread_; }

  void Post(Task task);
  // Runs one queued task or one due timer; false when nothing was ready.
  bool RunOne();
  // Whether work is ready now, and the next timer deadline (-1: none).
  bool HasReady(int64_t now);
  int64_t NextDeadline();
  // Headless waiting: until a post, a wake or the deadline (real clocks only).
  void WaitIdle(Clock& clock);
  void WakeIdle();
  // Runs the drop functions of every queued task for `window` and removes them.
  void DropFor(WindowHandle window);

  void SetTimer(WindowHandle window, Control* control, uint32_t id, uint32_t elapse_ms);
  bool KillTimer(WindowHandle window, Control* control, uint32_t id);
  bool HasTimer(WindowHandle window, Control* control, uint32_t id);
  void KillTimersOf(WindowHandle window);
  // Fires one timer now (injection); false when it is not set.
  bool FireTimer(WindowHandle window, Control* control, uint32_t id);
  void Reset();  // drops everything (a new headless back end)

 private:
  struct Timer {
    WindowHandle window;
    Control* control;
    uint32_t id;
    int64_t period;
    int64_t due;
  };
  void RunTask(Task& task);
  void DeliverTimer(WindowHandle window, Control* control, uint32_t id);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t wake_seq_ = 0;
  std::deque<Task> queue_;
  std::vector<Timer> timers_;
  std::thread::id ui_thread_;
  bool has_ui_thread_ = false;
};

// ---- windows of this process ----
WindowHandle RegisterLocal(WindowImplBase* window);  // 0 when no slot is free
void UnregisterLocal(WindowHandle handle);
// Only on the UI thread (the pointer is valid while the UI thread does not destroy it).
WindowImplBase* LookupLocal(WindowHandle handle);
bool IsLocalAlive(WindowHandle handle);
bool IsLocalHandle(WindowHandle handle);
std::vector<WindowImplBase*> LocalWindows();

// ---- cross-process registry and transport ----
// Publishes the window in the objects folder (class name, liveness lock) and makes sure this
// process receives datagrams for its windows.
void PublishWindow(WindowHandle handle, const std::string& class_name);
void UnpublishWindow(WindowHandle handle);
bool IsRemoteAlive(WindowHandle handle);
bool SendRemote(WindowHandle handle, uint32_t msg, uintptr_t wparam, intptr_t lparam);
WindowHandle FindPublished(std::string_view class_name);
// Kit-internal message that raises a window (always accepted from other processes).
constexpr uint32_t kMsgBringToFront = 0x7F01;

// ---- painting ----
// Paints the window's client area into `cr` (client coordinates): the round corners cut
// away, the base white unless the frame is transparent or `opaque_base` is set.
void PaintWindow(WindowImplBase& window, cairo_t* cr, bool opaque_base = false);
// Paints the shadow around a client area that sits at (m, m), m being the shadow size, in
// a surface of the client size plus 2m each way; nothing else.
void PaintShadow(const WindowImplBase& window, cairo_t* cr);
// Where a label's text is painted now (the ink of its glyphs, wrapped when it breaks words)
// and its text box, both in client coordinates: the text is cut where the ink leaves the box.
struct TextFit {
  Rect ink;
  Rect box;
};
TextFit MeasureText(WindowImplBase& window, const Label& label);
// The client area's outline (round corners included) at (x, y), as a cairo path.
void OutlinePath(cairo_t* cr, double x, double y, double w, double h, const Size& round_corner);
// Decoded image of a skin entry ("img/...") or a file (absolute Windows path); null when it
// cannot be loaded. The surface belongs to the cache.
cairo_surface_t* LoadImage(const std::string& name);
void ClearImageCache();
// Decodes PNG bytes (and, through gdk-pixbuf, ICO and JPEG); the caller owns the result.
// Null for a picture past kMaxPictureSide or kMaxPicturePixels, refused from its header.
cairo_surface_t* DecodeImage(const std::string& bytes);
// Reads up to `count` bytes of a picture from `at`: fewer at its end, none past it.
using PictureReader = std::function<std::string(uint64_t at, size_t count)>;
// Whether the header of the picture of `size` bytes that `read` gives has sides DecodeImage
// refuses; only the header is read.
bool PictureTooLarge(const PictureReader& read, uint64_t size);
bool WritePng(cairo_surface_t* surface, const std::string& path);

// What a layout gives a window.
struct Layout {
  std::unique_ptr<Control> root;
  std::vector<FontSpec> fonts;
  Size size;
  Rect caption;
  WindowFrame frame;
};
// Builds the tree of a layout (`file` names it in log lines). Returns false when the XML is
// malformed or has no root control. Unknown elements and attributes, and values that do not
// parse, are logged once per process for each file, element and attribute, and skipped.
bool BuildLayout(const std::string& xml, const std::string& file, WindowImplBase* window,
                 Layout* out);

// ---- log ----
void Log(const std::string& line);
// Logs `line` only the first time `key` is seen in this process.
void LogOnce(const std::string& key, const std::string& line);

struct WindowAccess {
  static void SetPosition(WindowImplBase& w, int x, int y) {
    std::lock_guard lock(w.geometry_mu_);
    w.x_ = x;
    w.y_ = y;
  }
  static int CountPaint(WindowImplBase& w) { return ++w.paint_count_; }
  static void SetMinimized(WindowImplBase& w, bool m) { w.minimized_ = m; }
  static void CountFront(WindowImplBase& w) { ++w.front_count_; }
  static void SetShown(WindowImplBase& w, bool s) { w.shown_ = s; }
};

}  // namespace ui::detail
