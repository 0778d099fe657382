// Threads of the product. Every thread the product starts runs its body through ThreadBody
// (or is started by StartThread, which does so): for as long as the body runs, the thread has
// an alternate signal stack of its own, so that the crash filter's handlers (installed with
// SA_ONSTACK) still run when the thread has overflowed its own stack, and its stack bounds
// are recorded so that the handler can tell an overflow from another fault. The main thread
// gets the same from ScopedSignalStack at start-up.
//
// Threads: each ScopedSignalStack belongs to the thread that made it. CurrentThreadStack is
// async-signal-safe (it reads the calling thread's own variables only).
// Ownership: the alternate stack is mapped by ScopedSignalStack and unmapped by its
// destructor, after the thread has switched it off again. A thread that already has an
// alternate stack (a sanitizer's, an earlier scope's) keeps it and nothing is mapped.
#pragma once

#include <cstddef>
#include <cstdint>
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

// std::thread(f, args...) with the body wrapped by ThreadBody.
template <class F, class... Args>
std::thread StartThread(F&& f, Args&&... args) {
  return std::thread(ThreadBody(std::forward<F>(f)), std::forward<Args>(args)...);
}

}  // namespace platform
