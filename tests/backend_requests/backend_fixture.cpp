#include "tests/backend_requests/backend_fixture.h"

#include <fstream>
#include <sstream>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/global_config/global_config.h"
#include "src/morvane_report/http/cgi_monitor.h"
#include "src/product_env/product_env.h"

namespace backend_test {

void BackendTest::SetUp() {
  ProductEnv::Instance().Init("Morvane");
  saved_timings_ = morvane_report::GetHttpTimings();
  morvane_report::HttpTimings t = saved_timings_;
  // The connect phase includes loading the CA bundle and the TLS handshake, which under the
  // sanitizers on a busy machine took more than five seconds; the cases that check the
  // bounds set short ones of their own.
  t.connect_ms = 30000;
  t.post_total_ms = 40000;
  t.transfer_total_ms = 40000;
  t.winhttp = {0, 30000, 30000, 30000};
  t.winhttp_request_total_ms = 40000;
  // Start-up's app-detail post has 2 s in all, then turns to WinHTTP: on such a machine that
  // can run out and add a request the case did not ask for.
  t.app_info_ms = 30000;
  morvane_report::SetHttpTimings(t);
  morvane_report::SetCgiMonitorSink([this](const std::string& name, const morvane_report::ReportParams& params) {
    std::lock_guard lk(mu_);
    events_.push_back({name, params});
  });
  ResetResultCodes();
  // The component list's own retry wait, which the machine of every test shortens.
  platform::SetSetting("/backend/client_update_retry_ms", nullptr);
  RestartPeer({});
}

void BackendTest::TearDown() {
  if (peer_ && peer_->ok() && expect_clean_requests_) {
    auto problems = peer_->Problems();
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  peer_.reset();
  morvane_report::SetCgiMonitorSink({});
  morvane_report::SetHttpTimings(saved_timings_);
}

void BackendTest::RestartPeer(const testing_support::BackendPeer::Options& options) {
  peer_.reset();
  static int generation = 0;
  peer_ = std::make_unique<testing_support::BackendPeer>(machine_.host() + "/backend" + std::to_string(++generation),
                                                         options);
  ASSERT_TRUE(peer_->ok());
  peer_->Configure();
}

void BackendTest::SetFaultOn(const std::string& endpoint, const nlohmann::json& fault) const {
  if (fault.is_null()) return;
  nlohmann::json f = fault;
  f["endpoint"] = endpoint;
  peer_->SetFault(f);
}

void BackendTest::ResetResultCodes() {
  GConfig& c = GConfig::Instance();
  c.error_code = c.detail_code_0 = c.detail_code_1 = c.detail_code_2 = c.detail_code_3 = 0;
}

std::vector<CapturedEvent> BackendTest::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<CapturedEvent> BackendTest::EventsOf(const std::string& method) const {
  std::vector<CapturedEvent> out;
  for (auto& e : Events())
    if (e.params.count("cgi_request_method") && e.params.at("cgi_request_method") == method) out.push_back(e);
  return out;
}

void BackendTest::ClearEvents() {
  std::lock_guard lk(mu_);
  events_.clear();
}

std::string BackendTest::WindowsPathOf(const std::string& host_path) { return platform::WindowsPath(host_path); }

void BackendTest::WriteHostFile(const std::string& host_path, const std::string& bytes) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string BackendTest::ReadHostFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

morvane_report::HttpTimings ShortTimings() {
  morvane_report::HttpTimings t;
  t.connect_ms = 2000;
  t.post_total_ms = 400;
  t.transfer_total_ms = 400;
  t.transfer_stall_ms = 1000;
  t.winhttp = {0, 2000, 2000, 300};
  t.winhttp_request_total_ms = 3000;
  return t;
}

}  // namespace backend_test
