// Time as the report SDK's transport sees it: a monotonic clock for its pass and load
// intervals, and the calendar seconds that the queue stores for its back-off.
//
// SystemClock is the real one. ManualClock moves only when a test advances it, and wakes
// every thread waiting on it then, so a schedule of seconds or minutes runs in
// milliseconds and can still be checked step by step.
//
// Threads: any. A thread waiting in ManualClock::WaitUntil is registered with the clock
// until it returns; whoever owns the condition variable must not destroy it while an
// Advance may be running on another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Tolvex {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Seconds since 1970-01-01 UTC.
  virtual int64_t UnixSeconds() const = 0;
  // Waits on `cv` (`lk` holds its mutex) until `wake` returns true or the clock reaches
  // `deadline`. `wake` is evaluated with the mutex held.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& wake) = 0;
};

class SystemClock final : public Clock {
 public:
  static SystemClock& Instance();
  TimePoint Now() const override;
  int64_t UnixSeconds() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& wake) override;
};

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary steady time and at `unix_seconds` of the calendar.
  explicit ManualClock(int64_t unix_seconds = 1767225600);  // 2026-01-01 00:00:00 UTC
  TimePoint Now() const override;
  int64_t UnixSeconds() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& wake) override;
  // Moves both clocks forward and wakes every waiter so that it looks at its deadline again.
  void Advance(std::chrono::milliseconds by);
  // Number of threads waiting on the clock now.
  size_t waiters() const;

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
  };
  const TimePoint origin_;
  const int64_t unix_origin_;
  std::atomic<int64_t> elapsed_ms_{0};
  mutable std::mutex mu_;
  std::vector<Waiter> waiters_;  // guarded by mu_
};

}  // namespace Tolvex
