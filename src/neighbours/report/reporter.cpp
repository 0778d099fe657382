/*
 * Reporter is a singleton that is never destroyed. Report logs each event as compact JSON,
 * replacing invalid UTF-8, and forwards it to the report SDK at normal priority. The mutex guards
 * only the pool pointer, which Init creates once and TakePool moves out, leaving it null.
 */
#include "src/neighbours/report/reporter.h"

#include <nlohmann/json.hpp>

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
  TolvexClient::Report(event, params, Tolvex::RequestPriority::kNormal);
}

std::unique_ptr<ReporterPool> Reporter::TakePool() {
  std::lock_guard lk(mu_);
  return std::move(pool_);
}

}  // namespace morvane_report
