#include "src/morvane_report/reporter/reporter.h"

#include <new>
#include <utility>

#include "platform/core/thread.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "src/logger/file_logger.h"

namespace morvane_report {

ReportSdk TolvexReportSdk() {
  ReportSdk sdk;
  sdk.init_sdk = [](const TolvexConfig& config) {
    // The SDK's own log is written in debug mode only; a dropped event and a queue that
    // cannot be opened are logged in every run.
    Tolvex::SetDroppedEventSink([](const std::string& event, uint64_t bytes) {
      MORVANE_LOG("report {} dropped: {} bytes do not fit one frame", event, bytes);
    });
    Tolvex::SetQueueOpenFailureSink([](const std::string& path, const std::string& error) {
      MORVANE_LOG("report queue {} cannot be opened: {}", path, error);
    });
    if (TolvexClient::InitSDK(config)) return true;
    // Analytics are no part of the installation: the run goes on, its events unsent.
    MORVANE_LOG("report sdk not started: {}; this run uploads no events", TransportMgr::Instance().start_failure());
    return false;
  };
  sdk.set_common_params = [](const ReportParams& params) { TolvexClient::set_common_params(params); };
  sdk.set_common_param_getters = [](const ParamGetters& getters) {
    TolvexClient::set_common_param_getters(getters);
  };
  sdk.report = [](const std::string& event, const ReportParams& params) {
    // After the transport's stop the event goes to the queue database for the next run.
    if (TransportMgr::Instance().uninitialised())
      MORVANE_LOG("report {} after the report transport stopped: {}", event,
                  TransportMgr::Instance().has_storage() ? "kept for the next run" : "not sent");
    TolvexClient::Report(event, params, Tolvex::RequestPriority::kNormal);
  };
  return sdk;
}

ReporterPool::ReporterPool() {
  start_error_ = platform::TryStartThread(worker_, "reporter.worker", [this] { WorkerLoop(); });
  if (start_error_) {
    std::lock_guard lk(mu_);
    finished_ = true;  // nothing is ever queued on it
  }
}

ReporterPool::~ReporterPool() { Stop(); }

void ReporterPool::Stop() {
  std::lock_guard join(join_mu_);
  {
    std::lock_guard lk(mu_);
    stop_.exchange(true);
  }
  task_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ReporterPool::WorkerLoop() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lk(mu_);
      task_cv_.wait(lk, [this] { return !queue_.empty() || stop_.load(); });
      // A set stop flag ends the loop only once every queued task ran.
      if (queue_.empty()) {
        finished_ = true;
        return;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    entry.task();
    entry.task = nullptr;
    std::lock_guard lk(mu_);
    auto it = unsent_.find(entry.from);
    if (it != unsent_.end() && --it->second == 0) {
      unsent_.erase(it);
      sent_cv_.notify_all();
    }
  }
}

void ReportTask::operator()() const {
  reporter->sdk_.report(event, params);
  reporter->direct_.exchange(true);
}

Reporter& Reporter::Instance() {
  static Reporter* reporter = new Reporter();  // never destroyed: see the header
  return *reporter;
}

Reporter::Reporter(ReportSdk sdk) : sdk_(std::move(sdk)) {}

Reporter::~Reporter() { Shutdown(); }

bool Reporter::Init(const TolvexConfig& config, const ReportParams& static_params, const ParamGetters& getters) {
  std::lock_guard control(control_mu_);
  const bool started = sdk_.init_sdk(config);
  if (&static_params != &static_params_) static_params_ = static_params;
  if (&getters != &getters_) getters_ = getters;
  sdk_.set_common_params(static_params_);
  sdk_.set_common_param_getters(getters_);
  std::shared_ptr<ReporterPool> fresh;
  try {
    fresh = std::make_shared<ReporterPool>();
  } catch (const std::bad_alloc&) {
    MORVANE_LOG("reporter worker not started: out of memory; events go to the report sdk directly");
  }
  if (fresh && fresh->start_error()) {
    MORVANE_LOG("reporter worker thread not started: {}; events go to the report sdk directly",
                platform::ThreadStartErrorText(fresh->start_error()));
    fresh.reset();
  }
  // The old pool drains where it stands, so no thread's new events overtake its queued ones.
  StopPool();
  std::lock_guard lk(pool_mu_);
  pool_ = std::move(fresh);
  return started;
}

void Reporter::Report(const std::string& event, const ReportParams& params) {
  std::shared_ptr<ReporterPool> pool;
  {
    std::lock_guard lk(pool_mu_);
    pool = pool_;
  }
  if (pool && pool->Push(std::this_thread::get_id(), direct_.load(), [&] { return ReportTask{event, params, this}; }))
    return;
  sdk_.report(event, params);
}

void Reporter::Shutdown() {
  std::lock_guard control(control_mu_);
  StopPool();
}

void Reporter::StopPool() {
  std::shared_ptr<ReporterPool> pool;
  {
    std::lock_guard lk(pool_mu_);
    pool = pool_;
  }
  if (!pool) return;
  // While it drains it stays in place: a thread with events still queued waits for them
  // there before it reports directly, so its events keep their order.
  pool->Stop();
  std::lock_guard lk(pool_mu_);
  if (pool_ == pool) pool_.reset();
}

}  // namespace morvane_report
