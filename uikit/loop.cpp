// The kit's start, its back-end choice and the loop shared by both back ends: one queue of
// posted work (messages, close and show requests, functions) and the per-control timers,
// run one unit at a time on the UI thread so that nested modal loops keep serving every
// window.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "uikit/detail.h"

namespace ui {

namespace {

// Steady clock in milliseconds; its starting point is unspecified, so only differences matter.
class SystemClock : public Clock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

std::mutex g_backend_mu;
// Owns the back end; `g_current` mirrors it for lock-free reads from any thread and is written
// only under `g_backend_mu`.
std::unique_ptr<detail::Backend> g_backend;
std::atomic<detail::Backend*> g_current{nullptr};

// A variable counts only when it is set and non-empty.
bool HasDisplay() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

}  // namespace

int64_t ManualClock::NowMs() { return now_.load(); }

// Both wakes are needed: the headless wait sleeps without a timeout under a manual clock, and the
// GTK source must recompute its timeout to see that timers are now due.
void ManualClock::Advance(int64_t ms) {
  now_ += ms;
  detail::Loop::Get().WakeIdle();
  if (auto* b = detail::CurrentBackend()) b->Wake();
}

// Once GTK is current it stays; a later call only rebinds the UI thread to the caller. Otherwise
// kGtk fails when GTK cannot start, while kAuto falls back to headless. Reset drops queued tasks
// (running their drop callbacks) and timers before the switch, and the new back end replaces and
// destroys any earlier one.
bool Init(BackendKind kind, std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_backend_mu);
  detail::Backend* current = g_current.load();
  if (current && !current->IsHeadless()) {
    // GTK cannot be stopped and started again in one process.
    detail::Loop::Get().SetUiThread();
    return kind != BackendKind::kHeadless;
  }
  std::unique_ptr<detail::Backend> next;
  if (kind == BackendKind::kGtk || (kind == BackendKind::kAuto && HasDisplay())) {
    next = detail::MakeGtkBackend();
    if (!next && kind == BackendKind::kGtk) return false;
  }
  if (!next) next = detail::MakeHeadlessBackend(clock ? clock : std::make_shared<SystemClock>());
  detail::Loop::Get().Reset();
  detail::Loop::Get().SetUiThread();
  g_backend = std::move(next);
  g_current = g_backend.get();
  return true;
}

bool IsHeadless() {
  auto* b = g_current.load();
  return !b || b->IsHeadless();
}

bool IsInitialized() { return g_current.load() != nullptr; }

// Fails before any Init has named a UI thread. Target 0 makes RunTask run it without a window
// check.
bool PostTask(std::function<void()> task) {
  if (!detail::Loop::Get().HasUiThread()) return false;
  detail::Task t;
  t.kind = detail::Task::Kind::kFunction;
  t.fn = std::move(task);
  detail::Loop::Get().Post(std::move(t));
  return true;
}

bool IsUiThread() { return detail::Loop::Get().IsUiThread(); }

namespace detail {

Backend* CurrentBackend() { return g_current.load(); }

Backend* GetBackend() {
  if (auto* b = g_current.load()) return b;
  Init(BackendKind::kAuto);
  return g_current.load();
}

Loop& Loop::Get() {
  static Loop* loop = new Loop;  // lives to the end: other threads may still post
  return *loop;
}

// `wake_seq_` lets WaitIdle notice posts; the condition variable serves the headless wait, and
// Wake serves GTK.
void Loop::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    ++wake_seq_;
  }
  cv_.notify_all();
  if (auto* b = CurrentBackend()) b->Wake();
}

bool Loop::HasReady(int64_t now) {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) return true;
  for (const auto& t : timers_)
    if (t.due <= now) return true;
  return false;
}

int64_t Loop::NextDeadline() {
  std::lock_guard lock(mu_);
  int64_t best = -1;
  for (const auto& t : timers_)
    if (best < 0 || t.due < best) best = t.due;
  return best;
}

// Posted tasks come before timers, and each call runs one unit. Tasks and timer deliveries run
// outside the lock, so they may post, set timers or start nested loops. A timer is rescheduled
// before delivery. Example: period 100, due 1000, now 1350 gives one delivery and the next due at
// 1450.
bool Loop::RunOne() {
  Task task;
  bool have = false;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      have = true;
    }
  }
  if (have) {
    RunTask(task);
    return true;
  }
  Backend* b = CurrentBackend();
  if (!b) return false;
  int64_t now = b->NowMs();
  Timer fire{};
  bool due = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::min_element(timers_.begin(), timers_.end(),
                               [](const Timer& a, const Timer& c) { return a.due < c.due; });
    if (it != timers_.end() && it->due <= now) {
      // Ticks missed while the loop was busy collapse into one, as window timers do.
      it->due = now + it->period;
      fire = *it;
      due = true;
    }
  }
  if (!due) return false;
  DeliverTimer(fire.window, fire.control, fire.id);
  return true;
}

// Untargeted functions run unconditionally. A targeted task whose window is unknown or closed runs
// its drop callback instead.
void Loop::RunTask(Task& task) {
  if (task.kind == Task::Kind::kFunction && task.target == 0) {
    if (task.fn) task.fn();
    return;
  }
  WindowImplBase* w = LookupLocal(task.target);
  if (!w || !w->IsOpen()) {
    if (task.drop) task.drop();
    return;
  }
  switch (task.kind) {
    case Task::Kind::kMessage:
      w->DeliverMessage(task.msg, task.wparam, task.lparam, task.remote, task.drop);
      break;
    case Task::Kind::kFunction:
      if (task.fn) task.fn();
      break;
    case Task::Kind::kClose:
      w->DoClose(static_cast<uint32_t>(task.wparam));
      break;
    case Task::Kind::kShow:
      w->ShowWindow(task.wparam != 0);
      break;
  }
}

void Loop::DeliverTimer(WindowHandle window, Control* control, uint32_t id) {
  WindowImplBase* w = LookupLocal(window);
  if (!w || !w->IsOpen()) return;
  w->SendNotify(control, "timer", id);
}

// The sequence is read under the lock before the checks, so a post racing with the wait is not
// lost. A manual clock advances only through Advance, which bumps the sequence, so it waits with
// no timeout. Example with a real clock: deadline 5000, now 4980 waits at most 20 ms.
void Loop::WaitIdle(Clock& clock) {
  std::unique_lock lock(mu_);
  uint64_t seq = wake_seq_;
  if (!queue_.empty()) return;
  int64_t deadline = -1;
  for (const auto& t : timers_)
    if (deadline < 0 || t.due < deadline) deadline = t.due;
  auto woken = [&] { return wake_seq_ != seq || !queue_.empty(); };
  if (clock.IsManual() || deadline < 0) {
    if (deadline >= 0 && deadline <= clock.NowMs()) return;
    cv_.wait(lock, woken);
    return;
  }
  int64_t wait = deadline - clock.NowMs();
  if (wait <= 0) return;
  cv_.wait_for(lock, std::chrono::milliseconds(wait), woken);
}

void Loop::WakeIdle() {
  {
    std::lock_guard lock(mu_);
    ++wake_seq_;
  }
  cv_.notify_all();
}

// Drop callbacks run after the lock is released, so they may post. Timers are left alone.
void Loop::DropFor(WindowHandle window) {
  std::vector<std::function<void()>> drops;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->target == window) {
        if (it->drop) drops.push_back(std::move(it->drop));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : drops) d();
}

// A zero elapse becomes 1 ms. An existing timer with the same window, control and id is
// rescheduled in place, which keeps those keys unique. A new timer wakes waiters so they recompute
// their deadline.
void Loop::SetTimer(WindowHandle window, Control* control, uint32_t id, uint32_t elapse_ms) {
  Backend* b = CurrentBackend();
  int64_t now = b ? b->NowMs() : 0;
  int64_t period = std::max<int64_t>(1, elapse_ms);
  {
    std::lock_guard lock(mu_);
    for (auto& t : timers_) {
      if (t.window == window && t.control == control && t.id == id) {
        t.period = period;
        t.due = now + period;
        return;
      }
    }
    timers_.push_back(Timer{window, control, id, period, now + period});
    ++wake_seq_;
  }
  cv_.notify_all();
  if (b) b->Wake();
}

bool Loop::KillTimer(WindowHandle window, Control* control, uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) {
    return t.window == window && t.control == control && t.id == id;
  });
  if (it == timers_.end()) return false;
  timers_.erase(it);
  return true;
}

bool Loop::HasTimer(WindowHandle window, Control* control, uint32_t id) {
  std::lock_guard lock(mu_);
  return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) {
    return t.window == window && t.control == control && t.id == id;
  });
}

void Loop::KillTimersOf(WindowHandle window) {
  std::lock_guard lock(mu_);
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
}

bool Loop::FireTimer(WindowHandle window, Control* control, uint32_t id) {
  if (!HasTimer(window, control, id)) return false;
  DeliverTimer(window, control, id);
  return true;
}

// The queue is swapped out under the lock, and the drop callbacks run after it is released.
void Loop::Reset() {
  std::deque<Task> old;
  {
    std::lock_guard lock(mu_);
    old.swap(queue_);
    timers_.clear();
  }
  for (auto& t : old)
    if (t.drop) t.drop();
}

}  // namespace detail
}  // namespace ui
