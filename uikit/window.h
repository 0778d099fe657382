// The kit's window base: a window built from an XML layout of the skin, with the hooks a
// window overrides (class name, skin file, initialisation, a close hook that can veto,
// custom messages, control notifications), timers per control, posted messages and modal
// loops.
//
// Threads: one UI thread per process (the thread that called ui::Init, or that created the
// first window). Hooks, controls, timers and ShowModal belong to it. From any thread one may
// call PostMessage, PostTask, Close, ShowWindow and BringWindowToFront; those become
// requests that the UI thread carries out in order. The caller owns the window object; the
// object must outlive its native window (the destructor destroys a window still open,
// without asking the close hook).
//
// Window handles are numbers valid across processes (the process id and a slot); a message
// posted to another process's window travels over a datagram socket in the machine's objects
// folder, and only messages that window allowed with AllowRemoteMessage are delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "uikit/controls.h"

namespace ui {

using WindowHandle = uint32_t;

// Messages the kit handles itself; custom messages start at kWmUser.
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmSysCommand = 0x0112;
constexpr uint32_t kScMinimize = 0xF020;
constexpr uint32_t kWmUser = 0x0400;

// Close code of a window closed by the system (window manager, Alt+F4).
constexpr uint32_t kCloseBySystem = 0;

struct Notification {
  std::string type;  // "click", "timer", "selectchanged"
  Control* sender = nullptr;
  uintptr_t wparam = 0;  // the timer id for "timer"
  intptr_t lparam = 0;
};

struct FontSpec {
  std::string face;
  int size_px = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The frame a window's layout asks for (attributes of its Window element).
//   roundcorner="w,h"  each corner is cut as a quarter of a w x h ellipse (radii w/2, h/2)
//   shadowsize="n"     a shadow n pixels wide drawn around the client area, outside it
//   shadowcolor="c"    the shadow's colour at the window's edge; it fades outwards
//   bktrans="true"     the client area has no opaque base: what no control paints stays
//                      transparent (on a display without compositing, white shows there)
//   mininfo/maxinfo="w,h"  the smallest and largest size the user or the window manager
//                      may give the window (0: no bound). Sizes the program sets itself
//                      (the layout's size, CreateParams, ResizeClient) are not bound, as
//                      with a pop-up window of the system this kit stands in for.
struct WindowFrame {
  Size round_corner;
  int shadow_size = 0;
  uint32_t shadow_color = 0xFF000000;
  bool transparent = false;
  Size min_size;
  Size max_size;
};

// Where a window opens: a given position, or the back end's default (then callers usually
// centre it). A size of 0 takes the layout's size. A window created hidden appears with
// ShowWindow, BringWindowToFront or ShowModal, so it is never seen before it is placed.
struct CreateParams {
  std::optional<int> x;
  std::optional<int> y;
  int width = 0;
  int height = 0;
  bool visible = true;
};

namespace detail {
class NativeWindow;
class Loop;
struct WindowAccess;
}  // namespace detail

class WindowImplBase {
 public:
  WindowImplBase();
  virtual ~WindowImplBase();
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  // ---- hooks ----
  virtual std::string GetWindowClassName() const = 0;
  // Layout file inside the skin zip.
  virtual std::string GetSkinFile() = 0;
  // After the control tree is built, before Create returns.
  virtual void InitWindow() {}
  // Every close request passes here; setting `handled` vetoes it and the window stays.
  virtual void OnClose(uint32_t code, bool& handled) { handled = false; }
  // Posted or sent messages the kit does not handle. A message left unhandled has its
  // payload released (the poster's drop function runs).
  virtual intptr_t HandleCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam,
                                       bool& handled) {
    handled = false;
    return 0;
  }
  // Control notifications, synchronously on the UI thread.
  virtual void Notify(Notification& msg) {}
  // Once, right after the back end first painted the window on a display (never headless):
  // the moment a user can see it. Called from the paint; it may log or post, not close.
  virtual void OnFirstPaint() {}

  // ---- life ----
  // Builds the tree from GetSkinFile() of the current skin, calls InitWindow and makes the
  // native window (shown unless `params` say otherwise). False when the layout is missing or
  // malformed; nothing is left open then. `owner` is 0 or a window of this process.
  bool Create(WindowHandle owner, const std::string& title, const CreateParams& params = {});
  WindowHandle GetHWND() const { return handle_; }
  WindowHandle GetOwner() const { return owner_; }
  bool IsOpen() const { return handle_ != 0 && !destroyed_; }
  // Shows the window when it is hidden and runs the loop until it is closed; returns its
  // close code. While it runs, the owner (when any) takes no input but keeps handling its
  // messages and timers.
  uint32_t ShowModal();
  // Requests a close with `code` (any thread); the close hook decides on the UI thread.
  // Closing a window also destroys the windows it owns (their hooks are not asked; their
  // modal loops end with kCloseBySystem).
  void Close(uint32_t code = 1);
  // Close code once closed.
  std::optional<uint32_t> GetCloseCode() const { return close_code_; }

  // ---- appearance (UI thread unless noted) ----
  void ShowWindow(bool show = true);  // any thread
  bool IsWindowVisible() const { return shown_; }
  void CenterWindow();
  void ResizeClient(int width, int height);
  void MoveWindow(int x, int y);
  // The client area on the screen (UI thread; other threads use ui::GetWindowRect).
  Rect GetWindowRect() const;
  void Minimize();
  bool IsMinimized() const { return minimized_; }
  void SetTitle(const std::string& title);
  const std::string& GetTitle() const { return title_; }
  // Window icon from the icon resource provider (SetIconProvider), or from an image file
  // (Windows path: PNG, ICO). False when it cannot be loaded; the icon stays.
  bool SetIcon(int resource_id);
  bool SetIconFile(const std::string& path);
  // Bytes of the icon in use ("" when none).
  const std::string& GetIconBytes() const { return icon_bytes_; }
  // How often the window was brought to the front.
  int FrontCount() const { return front_count_; }

  // ---- controls ----
  Control* GetRoot() const { return root_.get(); }
  Control* FindControl(std::string_view name) const;
  template <class T>
  T* Find(std::string_view name) const {
    return dynamic_cast<T*>(FindControl(name));
  }
  const std::vector<FontSpec>& Fonts() const { return fonts_; }
  Rect GetCaption() const { return caption_; }
  const WindowFrame& GetFrame() const { return frame_; }
  // How often the back end has painted the window on a display (0 headless): the first
  // paint is when a user can see it.
  int PaintCount() const { return paint_count_.load(); }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  // True while a modal window owned by this one is open.
  bool IsInputDisabled() const { return modal_children_ > 0; }

  // ---- timers (UI thread) ----
  // Periodic; setting an id again restarts it with the new period.
  bool SetTimer(Control* control, uint32_t id, uint32_t elapse_ms);
  bool KillTimer(Control* control, uint32_t id);
  bool HasTimer(Control* control, uint32_t id) const;

  // ---- messages ----
  // Handles a message now (UI thread): kWmClose, kWmSysCommand/kScMinimize, else
  // HandleCustomMessage.
  intptr_t SendMessage(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);
  // Lets a message id posted from another process reach HandleCustomMessage.
  void AllowRemoteMessage(uint32_t msg);

  // ---- internals used by the back ends ----
  // Lays the tree out when something changed.
  void EnsureLayout();
  void Invalidate();
  void NeedUpdate();
  // Pointer input in client coordinates, from a back end.
  void OnPointerMove(int x, int y);
  void OnPointerDown(int x, int y);
  void OnPointerUp(int x, int y);
  void OnPointerLeave();
  // Sends a notification to Notify.
  void SendNotify(Control* sender, std::string type, uintptr_t wparam = 0, intptr_t lparam = 0);
  Control* HitTest(int x, int y) const;
  detail::NativeWindow* Native() const { return native_.get(); }

 private:
  friend struct detail::WindowAccess;
  friend class detail::Loop;
  friend bool GetWindowRect(WindowHandle window, Rect* rect);
  bool LoadLayout();
  void DoClose(uint32_t code);
  void Destroy();
  void DeliverMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool remote,
                      std::function<void()>& drop);

  std::atomic<WindowHandle> handle_{0};
  WindowHandle owner_ = 0;
  std::atomic<bool> destroyed_{false};
  bool shown_ = false;
  bool minimized_ = false;
  bool layout_dirty_ = true;
  int front_count_ = 0;
  int modal_children_ = 0;
  std::optional<uint32_t> close_code_;
  std::string title_;
  std::string icon_bytes_;
  std::unique_ptr<Control> root_;
  std::vector<FontSpec> fonts_;
  Rect caption_;
  WindowFrame frame_;
  std::atomic<int> paint_count_{0};
  // Written on the UI thread under geometry_mu_, read there freely and elsewhere under it.
  mutable std::mutex geometry_mu_;
  int width_ = 0;
  int height_ = 0;
  int x_ = 0;
  int y_ = 0;
  std::set<uint32_t> remote_allowed_;
  Button* hot_ = nullptr;
  Button* pressed_ = nullptr;
  std::unique_ptr<detail::NativeWindow> native_;
};

// Posts a message to a window of this or another process (any thread). False when the
// window does not exist (then `drop` has run). `drop` releases the payload whenever the
// message is not handled: the window is gone before it is dispatched, or its handler leaves
// it unhandled. Messages to another process carry numbers only and no drop function.
bool PostMessage(WindowHandle window, uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0,
                 std::function<void()> drop = {});
// Error code of this thread's last PostMessage: 0, kErrorInvalidWindowHandle when the window
// does not exist, or the errno-derived code of a failed send to another process.
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
uint32_t LastPostError();
// Runs `task` on the UI thread (any thread). False when the kit is not running a UI thread.
bool PostTask(std::function<void()> task);
bool IsUiThread();
// True while the window exists (this or another process).
bool IsWindow(WindowHandle window);
// A top-level window of any process of this machine with that class (ignoring case), or 0.
WindowHandle FindWindowByClass(std::string_view class_name);
// The screen rectangle of a window of this process (its client area, as MoveWindow places
// it), from any thread. False when the handle names no live window of this process.
bool GetWindowRect(WindowHandle window, Rect* rect);
// Shows the window normally and raises it (this or another process). False when it is gone.
bool BringWindowToFront(WindowHandle window);

// Icon resources by id (the installer plugs in the module's resources); bytes of an image.
void SetIconProvider(std::function<std::optional<std::string>(int)> provider);

// Pictures the kit decodes (skin images, picture files, icons) have sides of at most
// kMaxPictureSide pixels, the longest cairo paints, and at most kMaxPicturePixels pixels
// (128 MiB decoded): a picture for any of today's screens, 7680 x 4320 the largest, fits,
// and one picture from the network costs at most that much memory. A picture past either
// bound is refused from its header, before its pixels are decoded, and shows nothing.
// A picture file holds at most kMaxPictureBytes: a 3840 x 2160 picture stored without
// compression at 32 bits a pixel takes half of it. A file past it is refused before it is
// read, and a picture download stops there.
constexpr int kMaxPictureSide = 32767;
constexpr int64_t kMaxPicturePixels = int64_t{32} << 20;
constexpr uint64_t kMaxPictureBytes = uint64_t{64} << 20;
// Whether the kit refuses the picture in a file (Windows path): for its size in bytes, or for
// its sides, read from its header alone. A file that holds no picture the kit reads is not
// refused here.
bool IsPictureTooLarge(const std::string& path);

// The folder-browse dialog (UI thread): a Windows path, or none when cancelled.
std::optional<std::string> BrowseForFolder(WindowHandle owner, const std::string& title);

}  // namespace ui
