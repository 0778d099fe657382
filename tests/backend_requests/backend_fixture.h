// A fresh machine with the back-end service running and the installer's settings pointed at
// it; every "cgi_monitor" event is captured; the HTTP bounds are short. At the end of each
// test the service's request checks must have found nothing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/morvane_report/http/http_timings.h"
#include "src/morvane_report/reporter/reporter.h"
#include "tests/support/backend_peer.h"
#include "tests/support/machine_fixture.h"

namespace backend_test {

struct CapturedEvent {
  std::string name;
  morvane_report::ReportParams params;
};

class BackendTest : public testing_support::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The events reported so far, and those of one method ("Post", "Download").
  std::vector<CapturedEvent> Events() const;
  std::vector<CapturedEvent> EventsOf(const std::string& method) const;
  void ClearEvents();

  // A host file of the test; its Windows path.
  std::string HostFile(const std::string& name) const { return machine_.host() + "/" + name; }
  static std::string WindowsPathOf(const std::string& host_path);
  static void WriteHostFile(const std::string& host_path, const std::string& bytes);
  static std::string ReadHostFile(const std::string& host_path);

  // Sets `fault` (without its endpoint) on `endpoint`; a null fault sets nothing.
  void SetFaultOn(const std::string& endpoint, const nlohmann::json& fault) const;
  // Restarts the service with these options (the settings follow it).
  void RestartPeer(const testing_support::BackendPeer::Options& options);
  // Resets the configuration's result and detail codes.
  static void ResetResultCodes();

  std::unique_ptr<testing_support::BackendPeer> peer_;
  bool expect_clean_requests_ = true;

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;  // guarded by mu_
  morvane_report::HttpTimings saved_timings_;
};

// Short bounds for tests that stall the service.
morvane_report::HttpTimings ShortTimings();

}  // namespace backend_test
