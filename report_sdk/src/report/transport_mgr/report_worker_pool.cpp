/*
 * Implements the pool's thread lifecycle and its shared queue: Start launches the workers, each
 * worker loops taking tasks through Pop, and Stop raises the stop flag under the queue lock, wakes
 * every worker and joins them.
 */
#include "report_sdk/src/report/transport_mgr/report_worker_pool.h"

#include <cerrno>
#include <new>

#include "platform/core/thread.h"

namespace Tolvex {

// Example: 0 (unknown) or 1 processor gives 2, 3 gives 3, 8 gives 4.
uint32_t ReportWorkerPool::SizeFor(unsigned hardware_threads) {
  if (hardware_threads <= 2) return 2;
  return hardware_threads >= 4 ? 4 : 3;
}

int ReportWorkerPool::Start() {
  Stop();
  std::lock_guard state(state_mu_);
  if (started_) return 0;
  started_ = true;
  {
    std::lock_guard lk(queue_mu_);
    // Reset under the queue lock so the new workers do not see the previous Stop's flag and exit
    // at once.
    stop_ = false;
  }
  int error = 0;
  try {
    workers_.reserve(size_);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  // Stops at the first failure; e.g. size 4 with the third thread failing leaves two started,
  // which StopLocked joins.
  for (uint32_t i = 0; i < size_ && !error; ++i) {
    std::thread worker;
    if (!(error = platform::TryStartThread(worker, "report.upload", [this] { WorkerProc(); })))
      workers_.push_back(std::move(worker));
  }
  // All or none: the workers that did start are stopped again.
  if (error) StopLocked();
  return error;
}

void ReportWorkerPool::Stop() {
  std::lock_guard state(state_mu_);
  StopLocked();
}

void ReportWorkerPool::StopLocked() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard lk(queue_mu_);
    stop_ = true;
  }
  // Every worker blocked in Pop must see stop_; join then waits for any task still running.
  wake_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

void ReportWorkerPool::Push(std::function<void()> task) {
  {
    std::lock_guard lk(queue_mu_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

size_t ReportWorkerPool::queued() const {
  std::lock_guard lk(queue_mu_);
  return queue_.size();
}

std::function<void()> ReportWorkerPool::Pop() {
  std::unique_lock lk(queue_mu_);
  // The predicate covers spurious wakeups; stop_ wins over queued tasks, so none is taken once
  // Stop began.
  wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
  if (stop_) return {};
  auto task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

void ReportWorkerPool::WorkerProc() {
  for (;;) {
    auto task = Pop();
    // started_ is checked before and after each task, so a worker takes no further task after Stop
    // clears it.
    if (!task || !started_) return;
    task();
    if (!started_) return;
  }
}

}  // namespace Tolvex
