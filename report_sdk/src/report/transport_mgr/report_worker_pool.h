// The report SDK's upload threads: N workers fed from one first-in-first-out task queue.
//
// N is fixed when the pool is made: the hardware concurrency held to 2..4 (2 for 0, 1 or 2
// processors, 3 for 3, 4 for 4 or more). It is also the limit of uploads in flight.
// Start and Stop may be called from any thread but the workers'; Stop wakes every worker,
// joins them after their current task and drops the tasks still queued. Start starts all N
// workers or none: when one cannot be started, those already started are stopped again.
// Push may be called from any thread. Lock order: the state lock before the queue lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Tolvex {

class ReportWorkerPool {
 public:
  static uint32_t SizeFor(unsigned hardware_threads);
  static uint32_t DefaultSize() { return SizeFor(std::thread::hardware_concurrency()); }

  explicit ReportWorkerPool(uint32_t size = DefaultSize()) : size_(size) {}
  ~ReportWorkerPool() { Stop(); }
  ReportWorkerPool(const ReportWorkerPool&) = delete;
  ReportWorkerPool& operator=(const ReportWorkerPool&) = delete;

  // 0 when the workers run (also when they ran already), else why one could not be started
  // (an errno value: EAGAIN, ENOMEM); the pool is then stopped and may be started again.
  int Start();
  void Stop();
  // Appends a task and wakes one worker.
  void Push(std::function<void()> task);

  uint32_t size() const { return size_; }
  bool started() const { return started_; }
  size_t queued() const;

 private:
  void WorkerProc();
  void StopLocked();  // state lock held
  std::function<void()> Pop();  // empty when stopping

  const uint32_t size_;
  std::mutex state_mu_;                      // serialises Start and Stop
  std::vector<std::thread> workers_;         // guarded by state_mu_
  std::atomic<bool> started_{false};
  mutable std::mutex queue_mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by queue_mu_
  bool stop_ = false;                        // guarded by queue_mu_
};

}  // namespace Tolvex
