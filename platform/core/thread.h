// Threads of the product. Every thread the product starts runs its body through ThreadBody
// (or is started by StartThread, which does so): for as long as the body runs, the thread has
// an alternate signal stack of its own, so that the crash filter's handlers (installed with
// SA_ONSTACK) still run when the thread has overflowed its own stack, and its stack bounds
// are recorded so that the handler can tell an overflow from another fault. The main thread
// gets the same from ScopedSignalStack at start-up.
//
// Starting a thread can fail (the system has no thread, stack or address space to give:
// EAGAIN; no memory for the thread's state: ENOMEM). The TryStart functions below are the one
// way the product starts its threads: they never throw, and give the failure back as an errno
// value for the caller to turn into its own failure result and log line. Each start names
// its thread ("davor.progress"), so that a test can make chosen starts fail
// (ScopedThreadStartFailure) as the system would.
//
// Threads: each ScopedSignalStack belongs to the thread that made it. CurrentThreadStack is
// async-signal-safe (it reads the calling thread's own variables only). The TryStart
// functions and ScopedThreadStartFailure may be used from any thread.
// Ownership: the alternate stack is mapped by ScopedSignalStack and unmapped by its
// destructor, after the thread has switched it off again. A thread that already has an
// alternate stack (a sanitizer's, an earlier scope's) keeps it and nothing is mapped.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <future>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

class ScopedSignalStack {
 public:
  ScopedSignalStack();
  ~ScopedSignalStack();
  ScopedSignalStack(const ScopedSignalStack&) = delete;
  ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;

 private:
  void* mapping_ = nullptr;  // guard page + stack; null when the thread kept its own
  size_t size_ = 0;
  bool recorded_ = false;  // this scope recorded the stack bounds
};

// The calling thread's stack as recorded by a ScopedSignalStack: [*low, *high), the guard
// area below the stack included in neither. False when the thread has none recorded.
bool CurrentThreadStack(uintptr_t* low, uintptr_t* high);

// `f` wrapped so that it runs with a ScopedSignalStack around it: for std::async, jthread
// and every other way a thread body is handed over.
template <class F>
auto ThreadBody(F&& f) {
  return [f = std::forward<F>(f)](auto&&... args) mutable -> decltype(auto) {
    ScopedSignalStack stack;
    return f(std::forward<decltype(args)>(args)...);
  };
}

namespace detail {
// EAGAIN when a test has made starts of `name` fail, else 0.
int RefusedThreadStart(const char* name);

// Runs `start` (which makes the thread) and turns what it throws into an errno value.
template <class Start>
int TryStart(const char* name, Start&& start) noexcept {
  if (const int refused = RefusedThreadStart(name)) return refused;
  try {
    start();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}
}  // namespace detail

// std::thread(f, args...) into `thread`, the body wrapped by ThreadBody: 0 when it runs,
// else the errno value and `thread` is left as it was.
//   std::thread t;  if (int e = TryStartThread(t, "log.writer", [this] { Loop(); })) ...
template <class F, class... Args>
[[nodiscard]] int TryStartThread(std::thread& thread, const char* name, F&& f, Args&&... args) noexcept {
  return detail::TryStart(name, [&] {
    thread = std::thread(ThreadBody(std::forward<F>(f)), std::forward<Args>(args)...);
  });
}

// The same for a std::jthread; its body may take the std::stop_token first.
template <class F>
[[nodiscard]] int TryStartJThread(std::jthread& thread, const char* name, F&& f) noexcept {
  return detail::TryStart(name, [&] { thread = std::jthread(ThreadBody(std::forward<F>(f))); });
}

// A detached thread running f(): 0 when it runs, else the errno value.
template <class F>
[[nodiscard]] int TryStartDetached(const char* name, F&& f) noexcept {
  return detail::TryStart(name, [&] { std::thread(ThreadBody(std::forward<F>(f))).detach(); });
}

// std::async(std::launch::async, f) into `task` (never deferred): 0 when it runs, else the
// errno value and `task` is left as it was.
template <class R, class F>
[[nodiscard]] int TryStartTask(std::future<R>& task, const char* name, F&& f) noexcept {
  return detail::TryStart(name, [&] { task = std::async(std::launch::async, ThreadBody(std::forward<F>(f))); });
}

// The text of a start's errno value for log lines ("Resource temporarily unavailable").
std::string ThreadStartErrorText(int error);

// Tests: while it lives, thread starts whose name begins with `prefix` fail with EAGAIN, as
// when the system has no thread to give: after the first `skip` of them have started, at most
// `count` (-1: all that follow). Scopes do not nest: the last one made rules and its end lets
// every start through again.
class ScopedThreadStartFailure {
 public:
  explicit ScopedThreadStartFailure(std::string prefix, int count = -1, int skip = 0);
  ~ScopedThreadStartFailure();
  ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
  ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;
  // Starts refused so far.
  int refused() const;
};

}  // namespace platform
