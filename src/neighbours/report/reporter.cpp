#include "src/neighbours/report/reporter.h"

#include <nlohmann/json.hpp>

#include "platform/core/machine.h"
#include "src/base/text/md5.h"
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

std::string TolvexClient::TolvexDeviceId() {
  static const std::string id = [] {
    auto name = platform::FactAt("/computer_name", "");
    std::string seed = "device:" + (name.is_string() ? name.get<std::string>() : std::string()) +
                       ":" + platform::UserName();
    std::string hex = base::Md5HexOfString(seed);
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }();
  return id;
}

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
