// RetryUntil: a bounded retry shared by steps that wait for the machine to settle (a file
// that is briefly locked, a registry value that must read back, a back-end request).
//
// Runs on the calling thread. The sleeper is a parameter so that callers whose waits are
// seconds long can be driven in milliseconds by their tests while the schedule stays
// observable.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace base {

using RetrySleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps until the steady clock has advanced by `wait`.
inline void SteadySleep(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

// Calls `attempt` up to `count` times; true stops at once with true. After every false
// result, the last one included, sleeps `wait_ms` when that is above 0. A count of 0 or
// less gives false without a call.
template <typename F>
bool RetryUntil(F&& attempt, int count, int wait_ms, const RetrySleeper& sleeper = SteadySleep) {
  for (int i = 0; i < count; ++i) {
    if (attempt()) return true;
    if (wait_ms > 0) sleeper(std::chrono::milliseconds(wait_ms));
  }
  return false;
}

}  // namespace base
