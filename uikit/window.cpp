/*
 * Keeps a per-process registry that maps handles to window objects, and builds the window base on
 * it. Create loads the layout from the current skin, registers a handle and asks the back end for
 * a native window. Close requests, shows from other threads and local posted messages become tasks
 * on the UI loop. Destroy unregisters the handle, drops its timers and queued tasks, and also
 * destroys the windows it owns. Pointer input is hit-tested against the control tree to track the
 * hot and pressed buttons. The free functions send posts, liveness checks and raising either to
 * the local registry or, for another process's handle, to the remote channel.
 */
#include "uikit/window.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/core/files.h"
#include "uikit/detail.h"
#include "uikit/skin.h"

namespace ui {

namespace detail {

namespace {

// A handle is the process id shifted left by kSlotBits plus a slot, so it fits 32 bits and
// names its process.
constexpr int kSlotBits = 9;
// There are 512 slot values, but slot 0 is never handed out, which leaves 511 windows per process.
constexpr uint32_t kSlots = 1u << kSlotBits;

std::mutex g_local_mu;
std::map<WindowHandle, WindowImplBase*> g_local;
// Cycles through 1..511, so a freed slot is tried again only after the others.
uint32_t g_next_slot = 1;

std::mutex g_icon_mu;
std::function<std::optional<std::string>(int)> g_icon_provider;

}  // namespace

// Tries each of the 511 slots at most once, starting where the last call stopped, and returns 0
// when all of them are taken.
WindowHandle RegisterLocal(WindowImplBase* window) {
  std::lock_guard lock(g_local_mu);
  const uint32_t base = static_cast<uint32_t>(::getpid()) << kSlotBits;
  for (uint32_t i = 0; i < kSlots - 1; ++i) {
    uint32_t slot = g_next_slot;
    // Example: when g_next_slot is 511, slot 511 is tried and the counter wraps to 511 % 511 + 1 =
    // 1.
    g_next_slot = g_next_slot % (kSlots - 1) + 1;
    WindowHandle h = base | slot;
    if (!g_local.count(h)) {
      g_local[h] = window;
      return h;
    }
  }
  return 0;
}

void UnregisterLocal(WindowHandle handle) {
  std::lock_guard lock(g_local_mu);
  g_local.erase(handle);
}

WindowImplBase* LookupLocal(WindowHandle handle) {
  std::lock_guard lock(g_local_mu);
  auto it = g_local.find(handle);
  return it == g_local.end() ? nullptr : it->second;
}

bool IsLocalAlive(WindowHandle handle) {
  std::lock_guard lock(g_local_mu);
  return g_local.count(handle) > 0;
}

// Judges only by the process id in the upper bits; whether the handle is still registered is left
// to IsLocalAlive.
bool IsLocalHandle(WindowHandle handle) {
  return handle != 0 && (handle >> kSlotBits) == static_cast<uint32_t>(::getpid());
}

// Returns a copy, so a caller may destroy windows while it iterates: Destroy takes g_local_mu
// itself through UnregisterLocal.
std::vector<WindowImplBase*> LocalWindows() {
  std::lock_guard lock(g_local_mu);
  std::vector<WindowImplBase*> out;
  for (auto& [h, w] : g_local) out.push_back(w);
  return out;
}

}  // namespace detail

using detail::Loop;
using detail::Task;

WindowImplBase::WindowImplBase() = default;

// Destroys without asking OnClose, and the close code becomes kCloseBySystem unless one was
// already set.
WindowImplBase::~WindowImplBase() {
  if (IsOpen()) Destroy();
}

// Holds its own reference to the skin, so a concurrent SetSkinZip cannot free the XML while it is
// parsed. The tree, fonts, size, caption and frame are replaced only after BuildLayout succeeds,
// and the layout is marked dirty so the new root is positioned on the next EnsureLayout.
bool WindowImplBase::LoadLayout() {
  auto skin = CurrentSkin();
  const std::string file = GetSkinFile();
  if (!skin) {
    detail::Log("no skin: window \"" + GetWindowClassName() + "\" cannot load \"" + file + "\"");
    return false;
  }
  auto xml = skin->ReadEntry(file);
  if (!xml) {
    detail::Log("the skin has no layout \"" + file + "\"");
    return false;
  }
  detail::Layout layout;
  if (!detail::BuildLayout(*xml, file, this, &layout)) return false;
  root_ = std::move(layout.root);
  fonts_ = std::move(layout.fonts);
  {
    std::lock_guard lock(geometry_mu_);
    width_ = layout.size.width;
    height_ = layout.size.height;
  }
  caption_ = layout.caption;
  frame_ = layout.frame;
  layout_dirty_ = true;
  return true;
}

bool WindowImplBase::Create(WindowHandle owner, const std::string& title, const CreateParams& params) {
  if (IsOpen()) return false;
  detail::Backend* backend = detail::GetBackend();
  if (!backend) return false;
  // When no UI thread is set yet, the thread that creates the first window becomes it.
  if (!Loop::Get().HasUiThread()) Loop::Get().SetUiThread();
  if (!LoadLayout()) return false;
  {
    std::lock_guard lock(geometry_mu_);
    // A positive size in params overrides the layout's size; 0 or a negative value keeps the
    // layout's.
    if (params.width > 0) width_ = params.width;
    if (params.height > 0) height_ = params.height;
    x_ = params.x.value_or(0);
    y_ = params.y.value_or(0);
  }
  // The handle is registered before the native window is made; a handle of 0 means every slot of
  // this process is taken.
  WindowHandle h = detail::RegisterLocal(this);
  if (h == 0) return false;
  handle_ = h;
  destroyed_ = false;
  close_code_.reset();
  shown_ = false;
  minimized_ = false;
  modal_children_ = 0;
  paint_count_ = 0;
  hot_ = pressed_ = nullptr;
  // An owner that is not a live window of this process becomes 0; LookupLocal(0) then yields null,
  // so the native window gets no owner.
  owner_ = detail::IsLocalAlive(owner) ? owner : 0;
  title_ = title;
  native_ = backend->CreateNative(this, detail::LookupLocal(owner_));
  // The window is moved only when both coordinates were given; otherwise the back end's placement
  // stands.
  if (params.x && params.y) native_->Move(x_, y_);
  InitWindow();
  if (!IsOpen()) return false;  // InitWindow may have destroyed it
  if (params.visible) ShowWindow(true);
  // The window is published only after InitWindow and the show, so FindWindowByClass never returns
  // a window whose initialisation destroyed it.
  detail::PublishWindow(handle_, GetWindowClassName());
  return true;
}

// Counts nested modals on the owner: only the first one disables the owner's input, and only the
// last one re-enables it. Example: two modal boxes over one owner take modal_children_ from 0 to 1
// to 2, and input returns only when the count falls back to 0.
uint32_t WindowImplBase::ShowModal() {
  if (!IsOpen()) return close_code_.value_or(kCloseBySystem);
  detail::Backend* backend = detail::GetBackend();
  if (!shown_) ShowWindow(true);
  // The handle is kept and looked up again after the loop, because the owner may have been
  // destroyed while the loop ran.
  WindowHandle owner = owner_;
  if (WindowImplBase* o = detail::LookupLocal(owner)) {
    if (o->modal_children_++ == 0 && o->native_) o->native_->SetInputEnabled(false);
  }
  backend->ModalStarted(this);
  while (IsOpen()) backend->Pump();
  // The loop also ends when an owner's destruction takes this window with it; the code is then
  // kCloseBySystem.
  uint32_t code = close_code_.value_or(kCloseBySystem);
  backend->ModalEnded(this, code);
  if (WindowImplBase* o = detail::LookupLocal(owner)) {
    if (--o->modal_children_ == 0 && o->native_) o->native_->SetInputEnabled(true);
  }
  return code;
}

// Always queued, even on the UI thread, so the close hook runs later from the loop; a window that
// never got a handle ignores the call.
void WindowImplBase::Close(uint32_t code) {
  WindowHandle h = handle_;
  if (h == 0) return;
  Task t;
  t.kind = Task::Kind::kClose;
  t.target = h;
  t.wparam = code;
  Loop::Get().Post(std::move(t));
}

// The hook may veto by setting handled, or may destroy the window itself; only when it does
// neither is the code recorded and the window destroyed.
void WindowImplBase::DoClose(uint32_t code) {
  if (!IsOpen()) return;
  bool handled = false;
  OnClose(code, handled);
  if (handled || !IsOpen()) return;
  close_code_ = code;
  Destroy();
}

void WindowImplBase::Destroy() {
  if (destroyed_ || handle_ == 0) return;
  // Set first, so a reentrant call made while owned windows are destroyed returns at once. handle_
  // keeps its value afterwards.
  destroyed_ = true;
  WindowHandle h = handle_;
  Loop::Get().KillTimersOf(h);
  detail::UnpublishWindow(h);
  detail::UnregisterLocal(h);
  // Timers and queued tasks for the handle are dropped after unpublishing and unregistering, so
  // none stays behind for this object.
  Loop::Get().DropFor(h);
  hot_ = pressed_ = nullptr;
  shown_ = false;
  // A window destroyed without DoClose, for example by the destructor or by its owner's
  // destruction, reports kCloseBySystem.
  if (!close_code_) close_code_ = kCloseBySystem;
  // Windows it owns go with it (a box still open when its owner exits), so no modal loop
  // waits on a window nobody can answer any more.
  for (WindowImplBase* w : detail::LocalWindows())
    if (w->owner_ == h && w->IsOpen()) w->Destroy();
  native_.reset();
}

// Off the UI thread it only posts a kShow task for the handle and returns, so its effect comes
// later; on the UI thread it applies at once.
void WindowImplBase::ShowWindow(bool show) {
  if (!Loop::Get().IsUiThread()) {
    Task t;
    t.kind = Task::Kind::kShow;
    t.target = handle_;
    t.wparam = show ? 1 : 0;
    Loop::Get().Post(std::move(t));
    return;
  }
  if (!IsOpen()) return;
  shown_ = show;
  if (show) minimized_ = false;
  if (native_) native_->Show(show);
}

// Centres on the owner's rectangle, or else on the screen. Example: an owner at (100, 50) sized
// 800 x 600 puts a 400 x 300 window at (300, 200).
void WindowImplBase::CenterWindow() {
  int ax = 0, ay = 0, aw = 0, ah = 0;
  if (WindowImplBase* o = detail::LookupLocal(owner_)) {
    Rect r = o->GetWindowRect();
    ax = r.left;
    ay = r.top;
    aw = r.Width();
    ah = r.Height();
  } else if (auto* b = detail::GetBackend()) {
    b->ScreenSize(&aw, &ah);
  }
  MoveWindow(ax + (aw - width_) / 2, ay + (ah - height_) / 2);
}

void WindowImplBase::ResizeClient(int width, int height) {
  // Non-positive sizes are ignored. Width and height are written under geometry_mu_ because
  // ui::GetWindowRect reads them from other threads.
  if (width <= 0 || height <= 0) return;
  {
    std::lock_guard lock(geometry_mu_);
    width_ = width;
    height_ = height;
  }
  NeedUpdate();
  if (native_) native_->Resize(width, height);
}

void WindowImplBase::MoveWindow(int x, int y) {
  {
    std::lock_guard lock(geometry_mu_);
    x_ = x;
    y_ = y;
  }
  if (native_) native_->Move(x, y);
}

Rect WindowImplBase::GetWindowRect() const { return Rect{x_, y_, x_ + width_, y_ + height_}; }

void WindowImplBase::Minimize() {
  if (!IsOpen()) return;
  minimized_ = true;
  if (native_) native_->Minimize();
}

void WindowImplBase::SetTitle(const std::string& title) {
  title_ = title;
  if (native_) native_->SetTitle(title);
}

// The provider is copied under its lock and called outside it, so a provider that itself calls
// SetIconProvider does not deadlock. The bytes are decoded once only to check that they form an
// image; the surface is freed, and the raw bytes are kept and handed to the native window.
bool WindowImplBase::SetIcon(int resource_id) {
  std::function<std::optional<std::string>(int)> provider;
  {
    std::lock_guard lock(detail::g_icon_mu);
    provider = detail::g_icon_provider;
  }
  if (!provider) return false;
  auto bytes = provider(resource_id);
  if (!bytes) return false;
  cairo_surface_t* s = detail::DecodeImage(*bytes);
  if (!s) return false;
  cairo_surface_destroy(s);
  icon_bytes_ = std::move(*bytes);
  if (native_) native_->SetIcon(icon_bytes_);
  return true;
}

bool WindowImplBase::SetIconFile(const std::string& path) {
  std::string bytes;
  if (platform::ReadFileBytes(path, bytes) != 0) return false;
  cairo_surface_t* s = detail::DecodeImage(bytes);
  if (!s) return false;
  cairo_surface_destroy(s);
  icon_bytes_ = std::move(bytes);
  if (native_) native_->SetIcon(icon_bytes_);
  return true;
}

namespace {
// Searches depth first: a container that matches the name wins over its children, and earlier
// children win over later ones.
Control* FindIn(Control* c, std::string_view name) {
  if (!c) return nullptr;
  if (c->GetName() == name) return c;
  if (auto* k = dynamic_cast<Container*>(c)) {
    for (size_t i = 0; i < k->GetCount(); ++i)
      if (Control* f = FindIn(k->GetItemAt(i), name)) return f;
  }
  return nullptr;
}

// Searches children from last to first, so a later child wins where siblings overlap. A hidden
// control hides its whole subtree, and a child lying outside its parent's rectangle cannot be hit.
Control* HitIn(Control* c, int x, int y) {
  if (!c || !c->IsOwnVisible() || !c->RawPos().Contains(x, y)) return nullptr;
  if (auto* k = dynamic_cast<Container*>(c)) {
    for (size_t i = k->GetCount(); i-- > 0;)
      if (Control* f = HitIn(k->GetItemAt(i), x, y)) return f;
  }
  return c;
}
}  // namespace

Control* WindowImplBase::FindControl(std::string_view name) const {
  // With an empty name nothing is searched, so unnamed controls are never returned.
  if (name.empty()) return nullptr;
  return FindIn(root_.get(), name);
}

Control* WindowImplBase::HitTest(int x, int y) const {
  // Lays the tree out first, so hit-testing uses positions that match the current size.
  const_cast<WindowImplBase*>(this)->EnsureLayout();
  return HitIn(root_.get(), x, y);
}

bool WindowImplBase::SetTimer(Control* control, uint32_t id, uint32_t elapse_ms) {
  if (!IsOpen() || !control) return false;
  Loop::Get().SetTimer(handle_, control, id, elapse_ms);
  return true;
}

bool WindowImplBase::KillTimer(Control* control, uint32_t id) {
  if (handle_ == 0) return false;
  return Loop::Get().KillTimer(handle_, control, id);
}

bool WindowImplBase::HasTimer(Control* control, uint32_t id) const {
  return IsOpen() && Loop::Get().HasTimer(handle_, control, id);
}

intptr_t WindowImplBase::SendMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  std::function<void()> none;
  if (msg == kWmClose) {
    DoClose(static_cast<uint32_t>(wparam));
    return 0;
  }
  if (msg == kWmSysCommand) {
    if (wparam == kScMinimize) Minimize();
    return 0;
  }
  bool handled = false;
  return HandleCustomMessage(msg, wparam, lparam, handled);
}

void WindowImplBase::AllowRemoteMessage(uint32_t msg) { remote_allowed_.insert(msg); }

void WindowImplBase::DeliverMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool remote,
                                    std::function<void()>& drop) {
  // A bring-to-front request passes even from another process without AllowRemoteMessage; any
  // other remote id must have been allowed.
  if (msg == detail::kMsgBringToFront) {
    BringWindowToFront(handle_);
    return;
  }
  if (remote && !remote_allowed_.count(msg)) return;
  // After a close or system command, drop always runs; after a custom message, it runs only when
  // the hook left the message unhandled.
  if (msg == kWmClose || msg == kWmSysCommand) {
    SendMessage(msg, wparam, lparam);
    if (drop) drop();
    return;
  }
  bool handled = false;
  HandleCustomMessage(msg, wparam, lparam, handled);
  if (!handled && drop) drop();
}

void WindowImplBase::EnsureLayout() {
  // The flag is cleared before SetPos, and the root always gets the full client area.
  if (!layout_dirty_ || !root_) return;
  layout_dirty_ = false;
  root_->SetPos(Rect{0, 0, width_, height_});
}

void WindowImplBase::Invalidate() {
  if (native_) native_->Invalidate();
}

void WindowImplBase::NeedUpdate() {
  layout_dirty_ = true;
  Invalidate();
}

void WindowImplBase::SendNotify(Control* sender, std::string type, uintptr_t wparam, intptr_t lparam) {
  Notification n{std::move(type), sender, wparam, lparam};
  Notify(n);
}

// Only an enabled button can become hot; moving onto another control, or away from every button,
// clears the previous hot one. Ignored while a modal child is open.
void WindowImplBase::OnPointerMove(int x, int y) {
  if (IsInputDisabled()) return;
  auto* b = dynamic_cast<Button*>(HitTest(x, y));
  if (b && !b->IsEnabled()) b = nullptr;
  if (b == hot_) return;
  if (hot_) hot_->SetHot(false);
  hot_ = b;
  if (hot_) hot_->SetHot(true);
}

void WindowImplBase::OnPointerDown(int x, int y) {
  if (IsInputDisabled()) return;
  auto* b = dynamic_cast<Button*>(HitTest(x, y));
  if (!b || !b->IsEnabled()) return;
  pressed_ = b;
  b->SetPushed(true);
}

// Release always unpushes the pressed button, even while input is disabled. It activates the
// button only when the pointer is still over that same button and the button is enabled and
// visible.
void WindowImplBase::OnPointerUp(int x, int y) {
  Button* p = pressed_;
  pressed_ = nullptr;
  if (!p) return;
  p->SetPushed(false);
  if (IsInputDisabled()) return;
  if (HitTest(x, y) == p && p->IsEnabled() && p->IsVisible()) p->Activate();
}

void WindowImplBase::OnPointerLeave() {
  if (hot_) hot_->SetHot(false);
  hot_ = nullptr;
}

namespace {
// Per thread, so concurrent posters each read their own result.
thread_local uint32_t t_post_error = 0;
}

uint32_t LastPostError() { return t_post_error; }

bool PostMessage(WindowHandle window, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                 std::function<void()> drop) {
  // Preset to the invalid-handle code and cleared only on success, so every early false return
  // reports it.
  t_post_error = kErrorInvalidWindowHandle;
  if (window == 0) {
    if (drop) drop();
    return false;
  }
  // A local message is queued together with its drop function, and the UI loop decides later
  // whether drop runs.
  if (detail::IsLocalHandle(window)) {
    if (!detail::IsLocalAlive(window)) {
      if (drop) drop();
      return false;
    }
    t_post_error = 0;
    Task t;
    t.kind = Task::Kind::kMessage;
    t.target = window;
    t.msg = msg;
    t.wparam = wparam;
    t.lparam = lparam;
    t.drop = std::move(drop);
    Loop::Get().Post(std::move(t));
    return true;
  }
  // Only numbers cross to another process; the poster's payload is released here.
  if (drop) drop();
  if (!detail::IsRemoteAlive(window)) return false;
  // A failed send maps errno to a Win32-style code; a dead remote handle keeps
  // kErrorInvalidWindowHandle.
  if (!detail::SendRemote(window, msg, wparam, lparam)) {
    t_post_error = platform::Win32ErrorFromErrno(errno);
    return false;
  }
  t_post_error = 0;
  return true;
}

bool GetWindowRect(WindowHandle window, Rect* rect) {
  if (!detail::IsLocalHandle(window)) return false;
  // The registry's lock keeps the window from being unregistered, and so destroyed, while
  // its rectangle is read.
  std::lock_guard lock(detail::g_local_mu);
  auto it = detail::g_local.find(window);
  if (it == detail::g_local.end()) return false;
  std::lock_guard geometry(it->second->geometry_mu_);
  if (rect) *rect = it->second->GetWindowRect();
  return true;
}

bool IsWindow(WindowHandle window) {
  if (window == 0) return false;
  if (detail::IsLocalHandle(window)) return detail::IsLocalAlive(window);
  return detail::IsRemoteAlive(window);
}

WindowHandle FindWindowByClass(std::string_view class_name) {
  return detail::FindPublished(class_name);
}

bool BringWindowToFront(WindowHandle window) {
  if (window == 0) return false;
  if (!detail::IsLocalHandle(window)) {
    if (!detail::IsRemoteAlive(window)) return false;
    return detail::SendRemote(window, detail::kMsgBringToFront, 0, 0);
  }
  if (!detail::IsLocalAlive(window)) return false;
  // The closure looks the window up again by handle when it runs, so a window destroyed before a
  // queued raise is skipped.
  auto raise = [window] {
    WindowImplBase* w = detail::LookupLocal(window);
    if (!w || !w->IsOpen()) return;
    w->ShowWindow(true);
    detail::WindowAccess::CountFront(*w);
    if (w->Native()) w->Native()->Present();
  };
  if (Loop::Get().IsUiThread()) {
    raise();
  } else {
    Task t;
    t.kind = Task::Kind::kFunction;
    t.target = window;
    t.fn = raise;
    Loop::Get().Post(std::move(t));
  }
  return true;
}

void SetIconProvider(std::function<std::optional<std::string>(int)> provider) {
  std::lock_guard lock(detail::g_icon_mu);
  detail::g_icon_provider = std::move(provider);
}

std::optional<std::string> BrowseForFolder(WindowHandle owner, const std::string& title) {
  detail::Backend* b = detail::GetBackend();
  if (!b) return std::nullopt;
  WindowImplBase* o = detail::LookupLocal(owner);
  // The owner takes no input during the dialog. Afterwards input is re-enabled only when the owner
  // still lives and no modal child keeps it disabled.
  if (o && o->Native()) o->Native()->SetInputEnabled(false);
  auto result = b->BrowseFolder(o, title);
  if (o && detail::IsLocalAlive(owner) && o->Native() && !o->IsInputDisabled())
    o->Native()->SetInputEnabled(true);
  return result;
}

}  // namespace ui
