#include "report_sdk/src/report/transport_mgr/transport_mgr.h"

#include <algorithm>
#include <new>

#include "platform/core/thread.h"
#include "report_sdk/src/report/utils/log/log.h"

using Tolvex::RequestPtr;

namespace {

constexpr int kLoadLimit = 10;  // requests taken from memory per load, as from the table

}  // namespace

TransportMgr& TransportMgr::Instance() {
  static TransportMgr mgr;  // its destructor is the end-of-process clean-up
  return mgr;
}

void TransportMgr::ResetForTesting() {
  TransportMgr& mgr = Instance();
  mgr.~TransportMgr();
  new (&mgr) TransportMgr();
}

TransportMgr::TransportMgr(Tolvex::TransportOptions options) { Configure(std::move(options)); }

void TransportMgr::Configure(Tolvex::TransportOptions options) {
  if (started_) return;
  options_ = std::move(options);
  clock_ = options_.clock ? options_.clock : &Tolvex::SystemClock::Instance();
  pool_ = std::make_unique<Tolvex::ReportWorkerPool>(options_.workers ? options_.workers
                                                                      : Tolvex::ReportWorkerPool::DefaultSize());
}

TransportMgr::~TransportMgr() {
  if (!uninitialised_) StopSequence();
}

int TransportMgr::UninitWaitMs() const {
  if (started_) return config_.uninit_wait_ms;
  return options_.config ? options_.config->uninit_wait_ms : Tolvex::SdkConfig().uninit_wait_ms;
}

bool TransportMgr::Init() {
  if (running_ || started_) return running_;
  if (uninitialised_) {
    start_failure_ = "stopped for good";
    return false;
  }
  config_ = options_.config ? *options_.config : Tolvex::SdkConfig();
  if (config_.transport == 1)
    uploader_ = std::make_shared<Tolvex::TcpUploader>(&running_, options_.running_limits,
                                                      options_.draining_limits, &cancel_);
  else
    uploader_ = std::make_shared<Tolvex::HttpUploader>();
  // The pool comes first: when a thread cannot be had, nothing is left running and the
  // manager stays idle, so a later Init may try again.
  std::string failed;
  if (const int error = pool_->Start()) {
    failed = "upload thread not started: " + platform::ThreadStartErrorText(error);
  } else {
    running_ = true;
    started_ = true;
    if (const int error = platform::TryStartThread(thread_, "report.transport", [this] { Run(); })) {
      running_ = false;
      started_ = false;
      pool_->Stop();
      failed = "transport thread not started: " + platform::ThreadStartErrorText(error);
    }
  }
  start_failure_ = failed;
  if (!failed.empty()) {
    TOLVEX_LOG(Tolvex::kLogError, "TransportMgr::Init").AppendString(failed);
    return false;
  }
  std::unique_lock lk(ready_mu_);
  ready_cv_.wait(lk, [this] { return ready_.load(); });
  return true;
}

void TransportMgr::Uninit() {
  if (uninitialised_) return;
  StopSequence();
}

void TransportMgr::StopSequence() {
  std::lock_guard once(uninit_mu_);
  if (uninitialised_) return;
  running_ = false;
  Wake();
  // After an Init that could not start its threads nothing runs that could drain.
  if (start_failure_.empty()) {
    std::unique_lock lk(drained_mu_);
    drained_cv_.wait_for(lk, std::chrono::milliseconds(std::max(0, UninitWaitMs())), [this] { return drained_; });
  }
  stop_ = true;
  // Uploads still waiting on the service end now; their rows are handed back below.
  cancel_.Cancel();
  Wake();
  if (thread_.joinable()) thread_.join();
  pool_->Stop();
  {
    // From here on Enqueue writes each request straight to the table; what came in after the
    // thread's last look at the incoming list goes there now.
    std::lock_guard lk(incoming_mu_);
    thread_ended_ = true;
    if (storage_) {
      StoreLate(incoming_);
      incoming_.clear();
    }
  }
  uninitialised_ = true;
}

void TransportMgr::StoreLate(const std::vector<RequestPtr>& requests) {
  if (!storage_) return;
  for (const auto& r : requests) {
    int64_t row_id = 0;
    storage_->RecordRequest(r, 0, &row_id);
  }
  stored_ = storage_->recorded();
}

void TransportMgr::Wake() {
  {
    std::lock_guard lk(task_mu_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void TransportMgr::Enqueue(RequestPtr request) {
  if (!request) return;
  {
    std::lock_guard lk(incoming_mu_);
    if (thread_ended_) {
      // Stopped: the table keeps it for the next run (the storage is this thread's alone
      // now, serialised by the incoming lock).
      StoreLate({std::move(request)});
      return;
    }
    incoming_.push_back(std::move(request));
  }
  // While running, the next pass takes it (batching the database writes); while draining
  // the thread waits for work, so it is woken.
  if (!running_ && started_) Wake();
}

void TransportMgr::PostSuccess(const RequestPtr& request) {
  {
    std::lock_guard lk(task_mu_);
    tasks_.push_back([this, request] { OnRequestSucceeded(request); });
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void TransportMgr::PostFailure(const RequestPtr& request) {
  {
    std::lock_guard lk(task_mu_);
    tasks_.push_back([this, request] { OnRequestFailed(request); });
    wake_ = true;
  }
  wake_cv_.notify_all();
}

Tolvex::TransportStats TransportMgr::stats() const {
  Tolvex::TransportStats s;
  s.passes = passes_;
  s.stored = stored_;
  s.dispatched = dispatched_;
  s.succeeded = succeeded_;
  s.failed_attempts = failed_;
  s.loaded = loaded_;
  s.held = held_count_;
  s.pending = pending_count_;
  s.in_flight = inflight_count_;
  return s;
}

void TransportMgr::InitDB() {
  if (config_.storage_enabled != 0) {
    auto storage = std::make_shared<Tolvex::RequestStorage>(
        [key = config_.app_key](const std::string& code, const Tolvex::ParamMap& params) {
          return Tolvex::MakeTolvexRequest(code, params, key);
        },
        clock_, options_.busy_wait_ms);
    if (storage->Init(config_.db_path, config_)) {
      storage_ = std::move(storage);
    } else {
      TOLVEX_LOG(Tolvex::kLogError, "TransportMgr::InitDB").AppendText("Storage init failed");
    }
  }
  has_storage_ = storage_ != nullptr;
}

void TransportMgr::WaitForWork(std::optional<Tolvex::Clock::TimePoint> deadline) {
  std::unique_lock lk(task_mu_);
  auto woken = [this] { return wake_ || !tasks_.empty() || stop_; };
  if (deadline)
    clock_->WaitUntil(lk, wake_cv_, *deadline, woken);
  else
    wake_cv_.wait(lk, woken);
  wake_ = false;
}

void TransportMgr::Run() {
  InitDB();
  {
    std::lock_guard lk(ready_mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();

  while (!stop_) {
    const bool running = running_;
    if (storage_) storage_->StartPass();
    RunPostedTasks();
    // What waited before this pass has its row already: it need not wait for this commit.
    const size_t durable = pending_.size();
    FlushIncoming();
    if (running) LoadPending();
    DispatchPending(durable);
    EndPass();
    DispatchPending(pending_.size());
    pending_count_ = pending_.size();
    inflight_count_ = inflight_.size();
    ++passes_;
    if (stop_) break;
    if (running) {
      WaitForWork(clock_->Now() + options_.timings.pass_interval);
      continue;
    }
    // Draining: whatever came in meanwhile goes to the table too; once nothing is left in
    // memory the drain is complete.
    if (storage_) storage_->StartPass();
    FlushIncoming();
    EndPass();
    if (pending_.empty() && inflight_.empty()) {
      {
        std::lock_guard lk(drained_mu_);
        drained_ = true;
      }
      drained_cv_.notify_all();
      break;
    }
    if (!pending_.empty() && inflight_.size() < pool_->size()) continue;
    WaitForWork(std::nullopt);
  }
  WriteBackAtStop();
}

void TransportMgr::RunPostedTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lk(task_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
}

void TransportMgr::FlushIncoming() {
  if (options_.before_flush) options_.before_flush();
  {
    std::lock_guard lk(incoming_mu_);
    if (incoming_.empty()) return;
  }
  // The busy wait happens here, outside the incoming lock: reporters never wait for it.
  if (storage_ && !storage_->Writable()) {
    flush_deferred_ = true;  // they stay in the incoming list for the next pass
    return;
  }
  std::vector<RequestPtr> taken;
  {
    std::lock_guard lk(incoming_mu_);
    taken.swap(incoming_);
  }
  for (auto& r : taken) {
    if (storage_) {
      int64_t row_id = 0;
      storage_->RecordRequest(r, 1, &row_id);
    }
    pending_.push_back(std::move(r));
  }
}

void TransportMgr::LoadPending() {
  const auto now = clock_->Now();
  if (!load_started_) {
    load_started_ = true;
    last_load_ = now;
    return;
  }
  if (now - last_load_ < options_.timings.load_interval) return;
  last_load_ = now;
  const size_t room = pool_->size() - std::min<size_t>(pool_->size(), inflight_.size());
  if (pending_.size() >= room) return;
  MoveEligibleHeld(kLoadLimit);
  if (!storage_ || !storage_->Writable()) return;
  std::vector<RequestPtr> loaded;
  storage_->LoadPendingRequests(&loaded);
  loaded_ += loaded.size();
  for (auto& r : loaded) pending_.push_back(std::move(r));
}

void TransportMgr::MoveEligibleHeld(size_t limit) {
  if (held_.empty()) return;
  const int64_t now = clock_->UnixSeconds();
  size_t moved = 0;
  for (auto it = held_.begin(); it != held_.end() && moved < limit;) {
    const int64_t count = (*it)->report_count;
    const int64_t since = now - static_cast<int64_t>((*it)->last_failed_time);
    if (count < 10 || since > (count - 2) * (count - 2)) {
      pending_.push_back(std::move(*it));
      it = held_.erase(it);
      ++moved;
    } else {
      ++it;
    }
  }
  held_count_ = held_.size();
}

void TransportMgr::EndPass() {
  bool durable = !flush_deferred_;
  flush_deferred_ = false;
  if (storage_) {
    auto result = storage_->EndPass();
    durable = durable && result.committed;
    for (auto& r : result.lost_hand_backs) held_.push_back(std::move(r));
    // Their rows hold their parameters now; until an attempt fails only the bytes are needed.
    for (auto& r : result.recorded)
      if (r->report_count == 0) r->ReleaseParams();
    stored_ = storage_->recorded();
  }
  held_count_ = held_.size();
  if (options_.after_pass) options_.after_pass(durable);
}

void TransportMgr::DispatchPending(size_t limit) {
  for (auto& r : redispatch_) Dispatch(r);
  redispatch_.clear();
  for (size_t n = 0; n < limit && !pending_.empty() && inflight_.size() < pool_->size(); ++n) {
    RequestPtr r = std::move(pending_.front());
    pending_.pop_front();
    inflight_.push_back(r);
    Dispatch(r);
  }
}

void TransportMgr::Dispatch(const RequestPtr& request) {
  request->owner = this;
  if (!request->uploader) request->uploader = uploader_;
  ++dispatched_;
  pool_->Push([request] { request->Run(); });
}

void TransportMgr::RemoveInflight(const RequestPtr& request) {
  // By identity: requests without a row all have row id 0.
  auto it = std::find(inflight_.begin(), inflight_.end(), request);
  if (it != inflight_.end()) inflight_.erase(it);
}

void TransportMgr::OnRequestSucceeded(const RequestPtr& request) {
  if (storage_) storage_->DeleteRequest(request->row_id);
  RemoveInflight(request);
  ++succeeded_;
  Tolvex::utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnRequestFailed(const RequestPtr& request) {
  const int32_t count = request->report_count;
  if (request->params_released && storage_ && storage_->ReadParams(request->row_id, &request->params))
    request->params_released = false;
  // Without its parameters (its row cannot be read) the request keeps its bytes as they are.
  if (!request->params_released) {
    request->params["report_count"] = std::to_string(count);
    request->Serialize();
  }
  request->last_failed_time = static_cast<uint32_t>(clock_->UnixSeconds());
  ++failed_;
  if (count < 3) {
    if (storage_) storage_->UpdateRequest(request);
    redispatch_.push_back(request);  // still in flight; its row exists: sent again in this pass
  } else {
    RemoveInflight(request);
    HandBack(request);
  }
  Tolvex::utils::LogRequest("Request_Failed", *request);
}

void TransportMgr::HandBack(const RequestPtr& request) {
  bool ok = false;
  if (storage_) {
    if (request->row_id != 0) {
      ok = storage_->UpdateFailedRequest(request);
    } else {
      int64_t row_id = 0;
      ok = storage_->RecordRequest(request, 0, &row_id);
    }
  }
  // Without a table (storage off, or the write failed) the request stays in memory and
  // keeps its place in the back-off; it is never dropped.
  if (!ok) held_.push_back(request);
  held_count_ = held_.size();
}

void TransportMgr::WriteBackAtStop() {
  std::vector<RequestPtr> taken;
  {
    std::lock_guard lk(incoming_mu_);
    taken.swap(incoming_);
  }
  if (!storage_) return;
  storage_->StartPass();
  for (auto& r : taken) {
    int64_t row_id = 0;
    storage_->RecordRequest(r, 0, &row_id);
  }
  // What this process still holds goes back to the table at once, so another process of
  // the same key (or the next run) sends it; an attempt cut short may arrive twice.
  std::vector<int64_t> rows;
  auto give_back = [&](const RequestPtr& r) {
    if (r->row_id != 0) {
      rows.push_back(r->row_id);
    } else {
      int64_t row_id = 0;
      storage_->RecordRequest(r, 0, &row_id);
    }
  };
  for (auto& r : pending_) give_back(r);
  for (auto& r : inflight_) give_back(r);
  for (auto& r : held_) give_back(r);
  storage_->ReleaseRows(rows);
  storage_->EndPass();
  stored_ = storage_->recorded();
}
