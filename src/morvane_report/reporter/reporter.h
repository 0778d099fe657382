// Reporter: the installer's one door to the report SDK. Every analytics event, from any
// thread, is handed to `Reporter::Report` as an event name and a map of text parameters.
//
// Hand-over rule: until the SDK has taken its first event, events queue on the reporter's
// one worker thread, so the first events of a run (start-up stage, environment status, the
// first window events) never wait for the SDK's first call, which opens its database and
// evaluates every getter. Once the worker has handed over its first task, `Report` calls
// the SDK directly on the calling thread while whatever is still queued drains on the
// worker; a thread that still has events in the queue keeps queuing until they are handed
// over, so the events of one thread reach the SDK in the order of its calls.
//
//   Reporter::Instance().Init(config, static_params, getters);   // start-up, main thread
//   Reporter::Instance().Report("installer_stage", {{"state", "0"}});  // any thread
//   Reporter::Instance().Shutdown();  // shut-down, before the SDK's transport stops
//
// Threads: Init and Shutdown on one controlling thread (the main thread), never on the
// worker; Report from any thread, also while Shutdown runs: an event made while the queue
// drains goes straight to the SDK, once the reporting thread's own queued events (if any)
// have been handed over. Getters run on whichever thread hands an event over.
//
// Locks: the control lock (Init, Shutdown) is taken before the others; the pool lock (the
// pool pointer) and the pool's queue lock are never nested; none is held while the SDK is
// called. Ownership: the reporter owns its pool (a reporting thread shares it while it
// queues), the pool its worker thread; the
// process-wide reporter is never destroyed (detached reporting threads may outlive static
// destruction), so a run must call Shutdown to hand over what is still queued.
//
// Errors: none reach the caller but Init's result (whether the SDK started). A worker thread
// that cannot be started leaves the reporter reporting directly (logged).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "report_sdk/src/report/tolvex_client/tolvex_client.h"

namespace morvane_report {

// Event parameters: key -> text value (numbers in decimal, flags "1" or "0").
using ReportParams = std::map<std::string, std::string>;
// Per-event parameters: key -> function evaluated for every event.
using ParamGetters = Tolvex::GetterMap;

// The report SDK as the reporter uses it. The process-wide reporter uses TolvexClient's
// static members; tests give their own to see what is handed over, in which order and on
// which thread.
struct ReportSdk {
  std::function<bool(const TolvexConfig&)> init_sdk;  // false: the SDK did not start
  std::function<void(const ReportParams&)> set_common_params;
  std::function<void(const ParamGetters&)> set_common_param_getters;
  std::function<void(const std::string& event, const ReportParams& params)> report;
};

// TolvexClient's members, the report at priority 0 (kNormal). An event handed over after the
// SDK's transport has stopped cannot be stored any more; that is logged with its name. An SDK
// that cannot start its threads is logged with what failed: the run goes on without uploads.
ReportSdk TolvexReportSdk();

// The reporter's one-worker queue: first in, first out.
class ReporterPool {
 public:
  // Starts the worker. When its thread cannot be started (start_error), nothing is ever
  // queued: Push always leaves the event to its caller.
  ReporterPool();
  // Stop, then destruction of the thread, queue and locks.
  ~ReporterPool();
  ReporterPool(const ReporterPool&) = delete;
  ReporterPool& operator=(const ReporterPool&) = delete;

  // Appends the task that `make_task` builds (under the queue lock, so a call that goes
  // direct copies nothing), reported from thread `from`, unless the worker has ended, or
  // unless `direct` is set and no earlier task of `from` still waits or runs. Once the pool
  // is stopping nothing joins the queue any more (so the drain ends however busy the
  // reporting threads are): a thread with tasks still queued first waits until they are
  // handed over. True when queued; false when the caller hands the event over itself.
  template <typename MakeTask>
  bool Push(std::thread::id from, bool direct, MakeTask&& make_task) {
    std::unique_lock lk(mu_);
    if (finished_) return false;
    if (stop_.load()) {
      sent_cv_.wait(lk, [&] { return unsent_.find(from) == unsent_.end(); });
      return false;
    }
    if (direct && unsent_.find(from) == unsent_.end()) return false;
    queue_.push_back(Entry{from, std::function<void()>(make_task())});
    ++unsent_[from];
    task_cv_.notify_one();
    return true;
  }
  // Tasks queued or running (not yet handed over).
  size_t pending() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [thread, count] : unsent_) n += count;
    return n;
  }
  // Sets the stop flag and waits until the worker has run every queued task and ended. Any
  // thread but the worker; later calls return at once.
  void Stop();
  // 0 when the worker runs, else why its thread could not be started (an errno value).
  int start_error() const { return start_error_; }

 private:
  struct Entry {
    std::thread::id from;
    std::function<void()> task;
  };
  void WorkerLoop();

  std::mutex mu_;
  std::condition_variable task_cv_;
  std::condition_variable sent_cv_;           // a thread's last queued task was handed over
  std::atomic<bool> stop_{false};
  std::deque<Entry> queue_;                   // guarded by mu_
  std::map<std::thread::id, size_t> unsent_;  // guarded by mu_; queued or running tasks per thread
  bool finished_ = false;                     // guarded by mu_; the worker has ended
  std::mutex join_mu_;                        // one Stop joins; taken before mu_, never inside it
  std::thread worker_;
  int start_error_ = 0;  // set by the constructor
};

class Reporter;

// One queued event: copies of the name and parameters. Running it hands the event to the
// SDK and then switches its reporter to direct reporting.
struct ReportTask {
  std::string event;
  ReportParams params;
  Reporter* reporter = nullptr;
  void operator()() const;
};

class Reporter {
 public:
  static Reporter& Instance();

  explicit Reporter(ReportSdk sdk = TolvexReportSdk());
  // Stops a pool that is still present (stop, drain, join).
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Start-up, once: InitSDK with `config`, the static parameters and getters (copied) given
  // to the SDK, then a new worker pool. A pool from an earlier Init drains and is joined
  // first; the direct-report flag keeps its value. False when the SDK did not start (the
  // rest is done all the same: events are taken and held by the SDK, not sent).
  bool Init(const TolvexConfig& config, const ReportParams& static_params, const ParamGetters& getters);
  // Queues the event or hands it to the SDK on this thread (see the rule above).
  void Report(const std::string& event, const ReportParams& params);
  // Shut-down: the pool drains, its worker is joined and the pool removed; every event is
  // then handed to the SDK directly. Without a pool it returns at once.
  void Shutdown();

  // Tests of the reporter's callers: the process-wide reporter hands events to `sdk` from
  // now on. Call before any thread reports.
  void SetSdkForTesting(ReportSdk sdk) { sdk_ = std::move(sdk); }

  bool direct() const { return direct_.load(); }
  // Events queued on the worker that it has not yet handed over.
  size_t pending() {
    std::shared_ptr<ReporterPool> pool;
    {
      std::lock_guard lk(pool_mu_);
      pool = pool_;
    }
    return pool ? pool->pending() : 0;
  }
  const ReportParams& static_params() const { return static_params_; }
  const ParamGetters& getters() const { return getters_; }

 private:
  friend struct ReportTask;
  // Drains and removes the current pool.
  void StopPool();

  ReportSdk sdk_;                  // set before reporting starts
  ReportParams static_params_;     // written by Init only, before other threads report
  ParamGetters getters_;           // written by Init only
  std::atomic<bool> direct_{false};  // once set, never cleared
  std::mutex pool_mu_;
  // Guarded by pool_mu_; replaced by Init and Shutdown. A reporting thread holds its own
  // reference while it queues, so it never queues on a pool that is being freed.
  std::shared_ptr<ReporterPool> pool_;
  std::mutex control_mu_;               // one Init or Shutdown at a time; taken before pool_mu_
};

}  // namespace morvane_report
