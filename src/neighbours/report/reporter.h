// Stand-in for the analytics reporter and the report SDK entry points that start-up and
// shut-down call, until the reporting subsystem replaces it under the same names.
//
// `Reporter::Report` writes each event as one log line ("report {name} {json}") so a run can
// be followed through the log; the worker pool and the transport only record that they were
// started and stopped. The device identifier is derived from the machine's identity, so it
// is stable on one machine. Any thread may call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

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

class TolvexClient {
 public:
  // 32 lower-case hex digits, computed once per process.
  static std::string TolvexDeviceId();
};

class TransportMgr {
 public:
  static TransportMgr& Instance();
  void Init();
  // Stops the transport; does nothing when already stopped.
  void Uninit();

 private:
  std::mutex mu_;
  bool inited_ = false;
};
