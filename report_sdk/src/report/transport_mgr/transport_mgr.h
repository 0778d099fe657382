// TransportMgr moves accepted events from the reporting threads to the report service.
//
// One transport thread owns everything but the incoming list: each pass it applies the
// results the upload threads posted, records new requests in the queue database, loads
// stored ones again (at most every 5 s, at most 10, only when there is room), commits, and
// dispatches requests to the ReportWorkerPool (at most N in flight); a request recorded in
// this pass is dispatched only after the commit, one whose row already existed before it. While
// running it waits up to 300 ms between passes, or until an upload posts a result; while
// draining at shut-down it waits only for results or new events, never spinning.
//
// Durability: a request is sent only after its row is committed, so every event accepted
// before a pass began is in the database once that pass ends (crash or not). One
// transaction per pass keeps a burst of events to one synchronised write per pass. Nothing
// is dropped: a request whose row cannot be written (busy or failing database, or storage
// off) stays in memory and is tried again at the load cadence with the queue's back-off;
// at shut-down whatever this process still holds is handed back to the table (running 0)
// for the next process or run, and so is every event reported after the stop.
//
// Shut-down (Uninit): stop loading, drain for at most the configuration's uninit_wait_ms,
// then stop: every upload still waiting on the service is cancelled at once (a silent,
// trickling or hanging service cannot hold shut-down), the thread writes back what it holds,
// and the pool is joined. The bound is uninit_wait_ms plus one pass's database work (each
// statement waits at most the busy wait).
//
// Threads: Enqueue, PostSuccess and PostFailure from any thread; Init and Uninit from one
// controlling thread (never the transport or an upload thread). Locks, never nested: the
// incoming lock (reporters, transport thread), the task lock (upload threads, transport
// thread, Uninit), the drained lock, the ready lock; the pool's own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report_sdk/src/report/storage/request_storage.h"
#include "report_sdk/src/report/transport_mgr/report_worker_pool.h"
#include "report_sdk/src/report/transport_mgr/tolvex_request.h"
#include "report_sdk/src/report/uploader/tcp_uploader.h"
#include "report_sdk/src/report/utils/tolvexutils/clock.h"
#include "report_sdk/src/report/utils/tolvexutils/tolvex_config.h"

namespace Tolvex {

struct TransportTimings {
  std::chrono::milliseconds pass_interval{300};
  // Stored requests are loaded once this much time passed since the last load (more than 4
  // whole seconds; the first load about 5 s after the thread started).
  std::chrono::milliseconds load_interval{5000};
};

struct TransportOptions {
  std::optional<TolvexConfig> config;  // default: the SDK's configuration at Init
  TransportTimings timings;
  Clock* clock = nullptr;              // default: the system clock
  uint32_t workers = 0;                // 0: ReportWorkerPool::DefaultSize()
  UploadLimits running_limits = RunningUploadLimits();
  UploadLimits draining_limits = DrainingUploadLimits();
  int busy_wait_ms = kDefaultBusyWaitMs;
  // Observers (transport thread): before a pass takes the incoming list, and after its
  // database work ended; `durable` tells whether everything taken from the incoming list so
  // far is committed.
  std::function<void()> before_flush;
  std::function<void(bool durable)> after_pass;
};

struct TransportStats {
  uint64_t passes = 0;
  uint64_t stored = 0;           // rows recorded and committed
  uint64_t dispatched = 0;       // attempts handed to the pool
  uint64_t succeeded = 0;
  uint64_t failed_attempts = 0;
  uint64_t loaded = 0;           // requests loaded from the table
  uint64_t held = 0;             // requests held in memory now (not written back yet)
  uint64_t pending = 0;          // waiting for dispatch, at the end of the last pass
  uint64_t in_flight = 0;        // dispatched and not finished, at the end of the last pass
};

}  // namespace Tolvex

class TransportMgr {
 public:
  // The process-wide manager, made at the first call, stopped at process end.
  static TransportMgr& Instance();

  TransportMgr() : TransportMgr(Tolvex::TransportOptions{}) {}
  explicit TransportMgr(Tolvex::TransportOptions options);
  ~TransportMgr();  // the stop sequence of Uninit when it did not run
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Replaces the options (timings, clock, observers) before Init; tests and benchmarks
  // use it on the process-wide manager. Ignored once Init ran.
  void Configure(Tolvex::TransportOptions options);
  // Starts the pool and the transport thread; returns when the queue database is open (or
  // failed to open). Nothing while running, nothing once stopped. True when the transport
  // runs; false once stopped, or when a thread could not be started: nothing is left running
  // then (start_failure() says what failed), events stay in the incoming list as before Init,
  // and a later Init tries again.
  bool Init();
  // Drains and stops for good; a second call returns at once.
  void Uninit();
  // Tests only: stops the process-wide manager (as at process end) and puts a fresh one with
  // the default options in its place, so that each case of a test program run whole starts
  // the transport anew. No other thread may use the manager meanwhile.
  static void ResetForTesting();

  // Appends an accepted request to the incoming list (any thread, never blocks on I/O while
  // the transport runs). Once the stop has ended the transport thread, the request is
  // written to the table at once (running 0) for the next run to send; without storage it
  // is lost.
  void Enqueue(Tolvex::RequestPtr request);
  // Called by an upload thread when an attempt ended.
  void PostSuccess(const Tolvex::RequestPtr& request);
  void PostFailure(const Tolvex::RequestPtr& request);

  bool running() const { return running_; }
  // What the last Init could not start ("upload thread not started: Resource temporarily
  // unavailable"); empty when it started. Read on the thread that called Init. While it is
  // set, Uninit does not wait for a drain (nothing runs that could drain).
  const std::string& start_failure() const { return start_failure_; }
  bool uninitialised() const { return uninitialised_; }
  // Whether the queue database is open (valid once Init returned).
  bool has_storage() const { return has_storage_; }
  uint32_t workers() const { return pool_->size(); }
  Tolvex::TransportStats stats() const;

 private:
  void Run();
  void InitDB();
  void RunPostedTasks();
  void FlushIncoming();
  void LoadPending();
  void EndPass();
  // Dispatches the retries and at most `limit` requests from the front of pending.
  void DispatchPending(size_t limit);
  void Dispatch(const Tolvex::RequestPtr& request);
  void RemoveInflight(const Tolvex::RequestPtr& request);
  void OnRequestSucceeded(const Tolvex::RequestPtr& request);
  void OnRequestFailed(const Tolvex::RequestPtr& request);
  void HandBack(const Tolvex::RequestPtr& request);
  void MoveEligibleHeld(size_t limit);
  void WriteBackAtStop();
  // Records requests with running 0, after the transport thread ended; incoming lock held.
  void StoreLate(const std::vector<Tolvex::RequestPtr>& requests);
  void Wake();
  void WaitForWork(std::optional<Tolvex::Clock::TimePoint> deadline);
  void StopSequence();
  int UninitWaitMs() const;

  Tolvex::TransportOptions options_;
  Tolvex::Clock* clock_ = nullptr;
  TolvexConfig config_;  // copied by Init before the thread starts; read-only afterwards
  std::string start_failure_;  // written by Init, on the controlling thread

  std::atomic<bool> ready_{false};
  std::atomic<bool> uninitialised_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};  // Init started the thread once
  std::atomic<bool> has_storage_{false};

  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  std::mutex drained_mu_;
  std::condition_variable drained_cv_;
  bool drained_ = false;  // guarded by drained_mu_; the drained event
  std::mutex uninit_mu_;  // one stop sequence at a time

  std::thread thread_;

  std::mutex task_mu_;
  std::condition_variable wake_cv_;
  std::vector<std::function<void()>> tasks_;  // guarded by task_mu_
  bool wake_ = false;                         // guarded by task_mu_

  std::mutex incoming_mu_;
  std::vector<Tolvex::RequestPtr> incoming_;  // guarded by incoming_mu_
  bool thread_ended_ = false;                 // guarded by incoming_mu_; storage_ is then used under it

  // Transport thread only.
  std::deque<Tolvex::RequestPtr> pending_;
  std::vector<Tolvex::RequestPtr> inflight_;
  std::vector<Tolvex::RequestPtr> redispatch_;  // failed attempts to send again after the commit
  std::vector<Tolvex::RequestPtr> held_;        // not written back to the table; retried from memory
  std::shared_ptr<Tolvex::RequestStorage> storage_;
  bool load_started_ = false;
  Tolvex::Clock::TimePoint last_load_{};
  bool flush_deferred_ = false;  // this pass left the incoming list for a busy database

  std::shared_ptr<Tolvex::TolvexUploader> uploader_;  // shared by every request of this manager
  Tolvex::UploadCancel cancel_;
  std::unique_ptr<Tolvex::ReportWorkerPool> pool_;

  std::atomic<uint64_t> passes_{0}, stored_{0}, dispatched_{0}, succeeded_{0}, failed_{0}, loaded_{0},
      held_count_{0}, pending_count_{0}, inflight_count_{0};
};
