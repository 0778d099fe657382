/*
 * Implements the two clocks. SystemClock reads steady_clock and system_clock and lets the
 * condition variable time out by itself. ManualClock derives both times from one elapsed counter.
 * Its waits carry no timeout, so it registers each waiter for Advance to wake.
 */
#include "report_sdk/src/report/utils/tolvexutils/clock.h"

#include <algorithm>

namespace Tolvex {

SystemClock& SystemClock::Instance() {
  static SystemClock* clock = new SystemClock();  // lives to the end of the process
  return *clock;
}

Clock::TimePoint SystemClock::Now() const { return std::chrono::steady_clock::now(); }

int64_t SystemClock::UnixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& wake) {
  cv.wait_until(lk, deadline, wake);
}

ManualClock::ManualClock(int64_t unix_seconds)
    : origin_(std::chrono::steady_clock::time_point() + std::chrono::hours(24)),
      unix_origin_(unix_seconds) {}

Clock::TimePoint ManualClock::Now() const {
  return origin_ + std::chrono::milliseconds(elapsed_ms_.load());
}

// Counts whole seconds of the elapsed time, so 1999 ms adds 1.
int64_t ManualClock::UnixSeconds() const { return unix_origin_ + elapsed_ms_.load() / 1000; }

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& wake) {
  {
    std::lock_guard g(mu_);
    waiters_.push_back({&cv, lk.mutex()});
  }
  // No timeout here: only Advance, or a notify from the condition variable's owner, runs this
  // check again.
  cv.wait(lk, [&] { return wake() || Now() >= deadline; });
  std::lock_guard g(mu_);
  // Removes one entry for this condition variable: the one registered above, or an equal one.
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void ManualClock::Advance(std::chrono::milliseconds by) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard g(mu_);
    elapsed_ms_ += by.count();
    // Copied so mu_ is released before the waiters' mutexes are taken; WaitUntil takes mu_ while
    // holding its own mutex, so the reverse order here could deadlock.
    waiters = waiters_;
  }
  // Taking each waiter's mutex orders the new time before its next look at the predicate.
  for (const auto& w : waiters) {
    { std::lock_guard g(*w.mu); }
    w.cv->notify_all();
  }
}

size_t ManualClock::waiters() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

}  // namespace Tolvex
