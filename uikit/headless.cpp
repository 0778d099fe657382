// The headless back end (windows exist as control trees only) and the driving functions of
// headless.h, which also work with GTK windows.
#include "uikit/headless.h"

#include <deque>
#include <mutex>

#include "uikit/detail.h"

namespace ui {

namespace {

// Shared between test threads and the UI thread: every access in this file goes through `mu`.
// `modal` holds pairs of window class name and action; `folders` holds queued folder answers;
// `folder_titles` holds the title of each folder dialog shown; `history` holds one record per
// modal loop.
struct Scripts {
  std::mutex mu;
  std::deque<std::pair<std::string, std::function<void(WindowImplBase&)>>> modal;
  std::deque<std::optional<std::string>> folders;
  std::vector<std::string> folder_titles;
  std::vector<headless::ModalRecord> history;
};

// Allocated once and never freed, so the scripts stay usable however late another thread or a
// static destructor reaches them.
Scripts& S() {
  static Scripts* s = new Scripts;
  return *s;
}

// Depth-first walk that records only named controls. A name used twice keeps the later text in
// `texts` but appears twice in `visible`. Visibility is the control's own flag, not its
// ancestors'.
void CollectTexts(Control* c, headless::ModalRecord& r) {
  if (!c) return;
  if (!c->GetName().empty()) {
    r.texts[c->GetName()] = c->GetText();
    if (c->IsVisible()) r.visible.push_back(c->GetName());
  }
  if (auto* k = dynamic_cast<Container*>(c))
    for (size_t i = 0; i < k->GetCount(); ++i) CollectTexts(k->GetItemAt(i), r);
}

// Every call is a no-op: a headless window exists only as its control tree.
class HeadlessNative : public detail::NativeWindow {
 public:
  void Show(bool) override {}
  void Move(int, int) override {}
  void Resize(int, int) override {}
  void Minimize() override {}
  void Present() override {}
  void SetTitle(const std::string&) override {}
  void SetIcon(const std::string&) override {}
  void Invalidate() override {}
  void SetInputEnabled(bool) override {}
};

class HeadlessBackend : public detail::Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  bool IsHeadless() const override { return true; }
  int64_t NowMs() override { return clock_->NowMs(); }
  // Runs one ready unit, either a posted task or a due timer. When nothing is ready, it blocks
  // until a post, a wake, or the earliest timer deadline by `clock_`.
  void Pump() override {
    if (detail::Loop::Get().RunOne()) return;
    detail::Loop::Get().WaitIdle(*clock_);
  }
  void Wake() override { detail::Loop::Get().WakeIdle(); }
  std::unique_ptr<detail::NativeWindow> CreateNative(WindowImplBase*, WindowImplBase*) override {
    return std::make_unique<HeadlessNative>();
  }
  // The title is recorded even when no answer is queued. Answers are used first in, first out, and
  // an empty queue gives nullopt, the same as a scripted cancel.
  std::optional<std::string> BrowseFolder(WindowImplBase*, const std::string& title) override {
    std::lock_guard lock(S().mu);
    S().folder_titles.push_back(title);
    if (S().folders.empty()) return std::nullopt;
    auto answer = S().folders.front();
    S().folders.pop_front();
    return answer;
  }
  void ScreenSize(int* w, int* h) override {
    *w = 1920;
    *h = 1080;
  }
  void ModalStarted(WindowImplBase* window) override { RecordModalStart(window); }
  void ModalEnded(WindowImplBase* window, uint32_t code) override { RecordModalEnd(window, code); }

  // The record is taken before any scripted action can change the window. Only the first script
  // whose class name matches is taken and erased, so each script runs once.
  static void RecordModalStart(WindowImplBase* window) {
    headless::ModalRecord r;
    r.class_name = window->GetWindowClassName();
    r.title = window->GetTitle();
    r.handle = window->GetHWND();
    r.owner = window->GetOwner();
    CollectTexts(window->GetRoot(), r);
    std::function<void(WindowImplBase&)> action;
    {
      std::lock_guard lock(S().mu);
      S().history.push_back(std::move(r));
      for (auto it = S().modal.begin(); it != S().modal.end(); ++it) {
        if (it->first == window->GetWindowClassName()) {
          action = std::move(it->second);
          S().modal.erase(it);
          break;
        }
      }
    }
    // The action is posted rather than run here, so it runs once the modal loop pumps. The task
    // targets the window's handle, so the loop discards it if that window is gone or closed by
    // then. The function looks the window up again instead of keeping the pointer.
    if (!action) return;
    detail::Task t;
    t.kind = detail::Task::Kind::kFunction;
    t.target = window->GetHWND();
    WindowHandle h = window->GetHWND();
    t.fn = [h, action = std::move(action)] {
      if (WindowImplBase* w = detail::LookupLocal(h)) action(*w);
    };
    detail::Loop::Get().Post(std::move(t));
  }

  // Searches from the newest record for this handle that still has no result. Example: a window
  // shown modal twice gets records 0 and 1. The first end sets record 0; the second start adds
  // record 1, and the second end finds record 1.
  static void RecordModalEnd(WindowImplBase* window, uint32_t code) {
    std::lock_guard lock(S().mu);
    for (auto it = S().history.rbegin(); it != S().history.rend(); ++it) {
      if (it->handle == window->GetHWND() && !it->result) {
        it->result = code;
        break;
      }
    }
  }

 private:
  std::shared_ptr<Clock> clock_;
};

// Acts as a pointer would. The window must be open and accept input, and the button must be
// visible, enabled and of nonzero size. The hit test at its centre must return the button itself,
// so a control covering it blocks the click. Example: left 10, top 20, width 50, height 31 gives
// (35, 35). Move, down and up follow in order so the hot and pushed states are set first.
bool ClickNow(WindowHandle window, const std::string& name) {
  WindowImplBase* w = detail::LookupLocal(window);
  if (!w || !w->IsOpen() || w->IsInputDisabled()) return false;
  auto* b = w->Find<Button>(name);
  if (!b || !b->IsVisible() || !b->IsEnabled()) return false;
  Rect rc = b->GetPos();
  if (rc.Width() <= 0 || rc.Height() <= 0) return false;
  int x = rc.left + rc.Width() / 2, y = rc.top + rc.Height() / 2;
  if (w->HitTest(x, y) != b) return false;
  w->OnPointerMove(x, y);
  w->OnPointerDown(x, y);
  w->OnPointerUp(x, y);
  return true;
}

// Delivers only when that timer is set, and leaves its schedule unchanged.
bool FireTimerNow(WindowHandle window, const std::string& name, uint32_t id) {
  WindowImplBase* w = detail::LookupLocal(window);
  if (!w || !w->IsOpen()) return false;
  Control* c = w->FindControl(name);
  if (!c) return false;
  return detail::Loop::Get().FireTimer(window, c, id);
}

}  // namespace

namespace detail {
std::unique_ptr<Backend> MakeHeadlessBackend(std::shared_ptr<Clock> clock) {
  return std::make_unique<HeadlessBackend>(std::move(clock));
}
// GTK's modal loops record what they showed too, so tests under a display can check them.
void RecordModalStart(WindowImplBase* w) { HeadlessBackend::RecordModalStart(w); }
void RecordModalEnd(WindowImplBase* w, uint32_t code) { HeadlessBackend::RecordModalEnd(w, code); }
}  // namespace detail

namespace headless {

bool Click(WindowHandle window, const std::string& control) {
  if (IsUiThread()) return ClickNow(window, control);
  return PostTask([window, control] { ClickNow(window, control); });
}

bool FireTimer(WindowHandle window, const std::string& control, uint32_t id) {
  if (IsUiThread()) return FireTimerNow(window, control, id);
  return PostTask([window, control, id] { FireTimerNow(window, control, id); });
}

// Posted even on the UI thread, so the close runs from the loop and not inside the caller. The
// window is checked again when the task runs.
bool CloseBySystem(WindowHandle window) {
  if (!detail::IsLocalAlive(window)) return false;
  detail::Task t;
  t.kind = detail::Task::Kind::kClose;
  t.target = window;
  t.wparam = kCloseBySystem;
  detail::Loop::Get().Post(std::move(t));
  return true;
}

void ScriptModal(const std::string& class_name, std::function<void(WindowImplBase&)> action) {
  std::lock_guard lock(S().mu);
  S().modal.emplace_back(class_name, std::move(action));
}

// Clicks through the handle the window has when the action runs.
void ScriptModalClick(const std::string& class_name, const std::string& control) {
  ScriptModal(class_name, [control](WindowImplBase& w) { ClickNow(w.GetHWND(), control); });
}

std::vector<ModalRecord> ModalHistory() {
  std::lock_guard lock(S().mu);
  return S().history;
}

void ScriptFolder(std::optional<std::string> answer) {
  std::lock_guard lock(S().mu);
  S().folders.push_back(std::move(answer));
}

std::vector<std::string> FolderDialogs() {
  std::lock_guard lock(S().mu);
  return S().folder_titles;
}

// Tasks already posted by earlier scripts stay queued and still run.
void ResetScripts() {
  std::lock_guard lock(S().mu);
  S().modal.clear();
  S().folders.clear();
  S().folder_titles.clear();
  S().history.clear();
}

// Ends once nothing is queued and no timer is due. A timer that fires is moved to now plus a
// period of at least 1 ms, so it is not due again within the same pass.
void RunPending() {
  while (detail::Loop::Get().RunOne()) {
  }
}

namespace {
// Returns null for an empty size or a missing root; otherwise the caller owns the surface. A new
// ARGB32 surface starts transparent, so unpainted pixels stay see-through. Example: 200×100 with
// shadow 8 gives a 216×116 surface, with the client painted at (8, 8).
cairo_surface_t* Render(const WindowImplBase& window, bool with_shadow) {
  auto& w = const_cast<WindowImplBase&>(window);
  if (w.GetWidth() <= 0 || w.GetHeight() <= 0 || !w.GetRoot()) return nullptr;
  const int m = with_shadow ? w.GetFrame().shadow_size : 0;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w.GetWidth() + 2 * m, w.GetHeight() + 2 * m);
  cairo_t* cr = cairo_create(s);
  if (m > 0) {
    detail::PaintShadow(w, cr);
    cairo_translate(cr, m, m);
  }
  detail::PaintWindow(w, cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}
}  // namespace

bool RenderToPng(const WindowImplBase& window, const std::string& path, bool with_shadow) {
  cairo_surface_t* s = Render(window, with_shadow);
  if (!s) return false;
  bool ok = detail::WritePng(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// Paints the whole window again for each pixel. Rows are addressed by the stride, not by width ×
// 4, and the value is cairo's native-endian ARGB32 word.
std::optional<uint32_t> PixelAt(const WindowImplBase& window, int x, int y) {
  if (x < 0 || y < 0 || x >= window.GetWidth() || y >= window.GetHeight()) return std::nullopt;
  cairo_surface_t* s = Render(window, false);
  if (!s) return std::nullopt;
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  uint32_t v = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
  cairo_surface_destroy(s);
  return v;
}

}  // namespace headless
}  // namespace ui
