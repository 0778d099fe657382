// Stand-in for the analytics reporter that start-up and shut-down call, until the reporting
// subsystem replaces it under the same names.
//
// `Reporter::Report` writes each event as one log line ("report {name} {json}") so a run can
// be followed through the log, and hands it to the report SDK (TolvexClient::Report), which
// queues and uploads it. The worker pool only records that it was started and stopped. Any
// thread may call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"

namespace morvane_report {

using ReportParams = std::map<std::string, std::string>;

// The reporter's one-worker queue; destroying it hands every queued event on.
class ReporterPool {
 public:
  ReporterPool();
  ~ReporterPool();
};

class Reporter {
 public:
  static Reporter& Instance();
  // Starts the worker pool (the report SDK is started by the caller).
  void Init();
  void Report(const std::string& event, const ReportParams& params);
  // Takes the worker pool out of the reporter; destroying it drains and joins it.
  std::unique_ptr<ReporterPool> TakePool();

 private:
  std::mutex mu_;
  std::unique_ptr<ReporterPool> pool_;
};

}  // namespace morvane_report
