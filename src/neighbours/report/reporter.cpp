#include "src/neighbours/report/reporter.h"

#include <nlohmann/json.hpp>

#include "report_sdk/src/report/device_id/device_id.h"
#include "src/logger/file_logger.h"

namespace morvane_report {

ReporterPool::ReporterPool() { MORVANE_LOG("reporter pool started"); }

ReporterPool::~ReporterPool() { MORVANE_LOG("reporter pool drained"); }

Reporter& Reporter::Instance() {
  static Reporter* r = new Reporter();  // lives to the end of the process
  return *r;
}

void Reporter::Init() {
  std::lock_guard lk(mu_);
  if (!pool_) pool_ = std::make_unique<ReporterPool>();
}

void Reporter::Report(const std::string& event, const ReportParams& params) {
  nlohmann::json j(params);
  MORVANE_LOG("report {} {}", event, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::unique_ptr<ReporterPool> Reporter::TakePool() {
  std::lock_guard lk(mu_);
  return std::move(pool_);
}

}  // namespace morvane_report

std::string TolvexClient::TolvexDeviceId() { return InitDeviceId(); }

TransportMgr& TransportMgr::Instance() {
  static TransportMgr* t = new TransportMgr();
  return *t;
}

void TransportMgr::Init() {
  std::lock_guard lk(mu_);
  if (inited_) return;
  inited_ = true;
  MORVANE_LOG("report transport started");
}

void TransportMgr::Uninit() {
  std::lock_guard lk(mu_);
  if (!inited_) return;
  inited_ = false;
  MORVANE_LOG("report transport stopped");
}
