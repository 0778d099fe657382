// Every analytics event of the installer, made by its builder (or as its caller makes it),
// handed through the real report set-up, reporter and report SDK to the report collector,
// whose own decoder gives back each event's parameters. Each event must arrive with exactly
// its own keys and values, the installer's common parameters where they belong and none
// where they do not, and the report set-up's static and per-event parameters on all.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "src/base/registry/registry.h"
#include "src/boot/initialize.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/global_config/global_config.h"
#include "src/morvane_report/events/events.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/morvane_report/http/http_response.h"
#include "src/morvane_report/params/report_setup.h"
#include "src/morvane_report/reporter/reporter.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "tests/report_sdk/collector_fixture.h"
#include "tests/support/backend_peer.h"

namespace {

using morvane_report::Reporter;
using morvane_report::ReportParams;

// A value the test cannot fix (a machine fact): present, with any text.
constexpr const char* kAny = "\x01any";

// What the report SDK does to a value on the wire: cut at a NUL, CR and LF become a blank,
// and the separators of its parameter text are percent-escaped.
std::string OnTheWire(const std::string& value) {
  std::string out;
  for (char c : value.substr(0, value.find('\0'))) {
    switch (c) {
      case '\r': case '\n': out += ' '; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += c;
    }
  }
  return out;
}

// The common parameters of the installation the fixture sets up.
const ReportParams kCommon = {
    {"appid", "com.game"},      {"apptype", "3"},          {"channel_id", "4242"},
    {"build_id", "9"},          {"installer_version", "1.2.0.0"},
    {"from_source", R"({"app_id":"com.game","report_info":{"src":"web"}})"},
    {"new_install", "1"},       {"exp_id", "exp-7"},       {"sdk_product", "Kitbay"},
    {"engine_type", "2"},       {"brand_code", "0"},       {"disk_strategy", "-1"},
    {"is_relate_engine", "0"},  {"is_request_envtest", "1"}, {"is_show_progress", "1"},
    {"from", "9"},              {"is_update", "1"},
};

struct EventCase {
  std::string name;
  std::function<void()> make;
  ReportParams own;  // the event's own keys; kAny for a machine fact
  bool common;       // whether the common parameters come along
};

ReportParams With(ReportParams own, const ReportParams& more) {
  own.insert(more.begin(), more.end());
  return own;
}

// The events whose builders live elsewhere ("cgi_monitor" with the transports, "installer_crash"
// with the crash filter) are handed over as those builders do: without common parameters.
void ReportInline(const std::string& event, ReportParams params) { Reporter::Instance().Report(event, params); }

std::vector<EventCase> Cases() {
  namespace mr = morvane_report;
  const ReportParams card = {{"page_id", "popup_install"}};
  return {
      {"dt_imp", [] { mr::ReportCardExposureLegacy(true, "install_start_card", "install_btn", true, {}); },
       With(card, {{"card_id", "install_start_card"}, {"element_id", "install_btn"}, {"legacy", "1"}}), true},
      {"dt_imp_end", [] { mr::ReportCardExposure(false, "installing_card", "feedback_icon", {}); },
       With(card, {{"card_id", "installing_card"}, {"element_id", "feedback_icon"}, {"error_code", "0"},
                   {"duration_time", "12345"}}),
       true},
      {"dt_clck", [] { mr::ReportFeedbackClick("quit_install_card", "installing_card", "confirm_btn", {}); },
       With(card, {{"card_id", "quit_install_card"}, {"element_id", "confirm_btn"},
                   {"source_card_id", "installing_card"}, {"error_code", "0"}, {"duration_time", "12345"}}),
       true},
      {"dt_clck",
       [] { mr::ReportClick("install_start_card", "install_btn", {{"setup_create_desktop_link", "disable"}}); },
       With(card, {{"card_id", "install_start_card"}, {"element_id", "install_btn"},
                   {"setup_create_desktop_link", "disable"}}),
       true},
      {"dt_error", [] { mr::ReportInstallError({}); },
       With(card, {{"card_id", "installing_card"}, {"current_component", "Engine"}, {"error_code", "0"},
                   {"detail_code_0", "-1"}, {"detail_code_1", "2"}, {"detail_code_2", "3"}, {"detail_code_3", "4"},
                   {"error_message", "unpack failed"}, {"error_message_1", "a=b&c|d+e\r\nnext"},
                   {"error_message_2", "第二"}, {"duration_time", "12345"}}),
       true},
      {"installer_request_start", [] { mr::ReportWithCommonParams("installer_request_start"); }, {}, true},
      {"installer_download_start", [] { mr::ReportWithCommonParams("installer_download_start"); }, {}, true},
      {"installer_download_complete", [] { mr::ReportDownloadComplete(1500); },
       {{"error_code", "0"}, {"result", "0"}, {"duration", "1500"}}, true},
      {"installer_download_complete", [] { mr::ReportCanceled(3); }, {{"error_code", "0"}, {"result", "-2"}}, true},
      {"installer_install_start", [] { mr::ReportWithCommonParams("installer_install_start"); }, {}, true},
      {"installer_install_complete", [] { mr::ReportInstallComplete(2500); },
       {{"error_code", "0"}, {"result", "0"}, {"duration", "2500"}}, true},
      {"installer_install_complete", [] { mr::ReportFailed(5); }, {{"error_code", "0"}, {"result", "-1"}}, true},
      {"installer_stage", [] { mr::ReportInstallerStage(mr::InstallerStage::kDownload, true, 2, 0); },
       {{"state", "1"}, {"begin", "1"}, {"type", "2"}, {"duration", "0"}, {"error_code", "0"}}, true},
      {"installer_stage", [] { mr::ReportInstallerStage(mr::InstallerStage::kInstallerRun, false, 0, 4321); },
       {{"state", "0"}, {"begin", "0"}, {"type", "0"}, {"duration", "4321"}, {"error_code", "0"}}, true},
      {"installer_launch_store",
       [] { mr::ReportLaunchStore(true, "morvane://app/install?pkgname=com.game&x=1"); },
       {{"result", "1"}, {"protocol", "morvane://app/install?pkgname=com.game&x=1"}}, true},
      {"install_to_disk_event",
       [] { mr::ReportInstallToDisk("D:\\", true, false, true, "com.game", "512110190592"); },
       {{"drive_letter", "D:\\"}, {"is_ssd", "1"}, {"is_current_disk_content_sufficient", "0"},
        {"is_recommended_drive_letter", "1"}, {"pkgname", "com.game"}, {"drive_current_storage", "512110190592"}},
       true},
      {"engine_install", [] { mr::ReportWithCommonParams("engine_install"); }, {}, true},
      {"engine_installed", [] { mr::ReportWithCommonParams("engine_installed"); }, {}, true},
      {"engine_install_failed", [] { mr::ReportEngineInstallFailed("check integrity error"); },
       {{"msg", "check integrity error"}}, true},
      {"installer_update_begin", [] { mr::ReportWithCommonParams("installer_update_begin"); }, {}, true},
      {"installer_update_end", [] { mr::ReportUpdateEnd(2); }, {{"result", "2"}}, true},
      {"installer_update_exception", [] { mr::ReportUpdateException(3); }, {{"type", "3"}}, true},
      {"common_action", [] { mr::ReportWithCommonParams("common_action", {{"state", "complete"}}); },
       {{"state", "complete"}}, true},
      {"cgi_monitor",
       [] {
         ReportInline("cgi_monitor",
                      {{"cgi_request_url", "https://backend.test/pc_ovk/zezuv_get_downloader_policy"},
                       {"cgi_request_method", "Post"}, {"cgi_request_comsume", "37"},
                       {"cgi_request_result", "0"}, {"type", "1"}, {"count", "1"}});
       },
       {{"cgi_request_url", "https://backend.test/pc_ovk/zezuv_get_downloader_policy"},
        {"cgi_request_method", "Post"}, {"cgi_request_comsume", "37"}, {"cgi_request_result", "0"},
        {"type", "1"}, {"count", "1"}},
       false},
      {"env_status", [] { ReportEnvStatus("MorvaneInstaller.exe"); },
       {{"source", "MorvaneInstaller.exe"}, {"hyperv_state", kAny}, {"vt_state", kAny}, {"vt_support", kAny},
        {"ept_state", kAny}, {"base_board_vendor", "BoardMakerInc."}, {"exit_code", "-3"}},
       false},
      {"auto_continue_install",
       [] { auto_continue_install::report(auto_continue_install::kActionSaved, 1, R"({"app_id":"com.cont"})", 2, 0); },
       {{"app_id", "com.cont"}, {"action", "2"}, {"proc_name", "morvane_report_events_test"}, {"result", "1"},
        {"from_source", R"({"app_id":"com.cont"})"}, {"count", "2"}, {"pkgname", "com.cont"}, {"extra_code", "0"}},
       false},
      {"installer_crash",
       [] {
         ReportInline("installer_crash",
                      {{"code", "3221225477"}, {"type", "1"}, {"extra_code", "0"}, {"detail_code_0", "MorvaneInstaller.exe"},
                       {"detail_code_1", "0x1a2b"}, {"detail_code_2", ""}, {"detail_code_3", ""},
                       {"detail_code_4", ""}, {"detail_code_5", ""}, {"detail_code_6", ""}, {"detail_code_7", ""}});
       },
       {{"code", "3221225477"}, {"type", "1"}, {"extra_code", "0"}, {"detail_code_0", "MorvaneInstaller.exe"},
        {"detail_code_1", "0x1a2b"}, {"detail_code_2", ""}, {"detail_code_3", ""}, {"detail_code_4", ""},
        {"detail_code_5", ""}, {"detail_code_6", ""}, {"detail_code_7", ""}},
       false},
  };
}

class InstallerEventsAtTheCollector : public report_test::CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    // The report SDK's transport starts afresh for this case's machine root.
    TransportMgr::ResetForTesting();
    ProductEnv::Instance().Init("Morvane");
    GConfig& c = GConfig::Instance();
    c.install_params.app_id = "com.game";
    c.install_params.app_type = 3;
    c.install_params.channel_id = 4242;
    c.install_params.build_id = 9;
    c.install_params.version = "1.2.0.0";
    c.install_source = R"({"app_id":"com.game","report_info":{"src":"web"}})";
    {
      std::lock_guard lk(c.exp_id_mutex);
      c.exp_id = "exp-7";
    }
    c.sdk_product = "Kitbay";
    c.engine_type = 2;
    c.ctrl_flags = 5;
    c.from = 9;
    c.use_outer_resource = true;
    c.install_elapsed = 123450000;  // 100-ns units: 12345 ms
    c.current_component = "Engine";
    c.detail_code_0 = -1;
    c.detail_code_1 = 2;
    c.detail_code_2 = 3;
    c.detail_code_3 = 4;
    c.error_message = "unpack failed";
    c.error_message_1 = "a=b&c|d+e\r\nnext";
    c.error_message_2 = "第二";
    platform::SetFact("/board_vendor", "Board Maker Inc.");
    base::WriteRegString(platform::RegHive::kLocalMachine, ProductEnv::Instance().GetEnvKey(), "MsSdkDownRet", "-3");
  }

  void TearDown() override {
    // The probe thread of the report set-up must not be running when the process ends.
    EXPECT_TRUE(morvane_report::WaitProbeThreadForTesting(std::chrono::seconds(30)));
    CollectorTest::TearDown();
  }

  std::string QueueFile() {
    return ProductEnv::Instance().GetAppDataSubdir(4) + "\\tv_" + sarvo_tesk::ReportAppKey() + "_0e.db";
  }
};

TEST_F(InstallerEventsAtTheCollector, EveryEventArrivesWithExactlyItsParameters) {
  ASSERT_TRUE(collector_->Start());
  morvane_report::InitReport();
  // An event without parameters of its own shows what every event carries: the SDK's keys
  // and the report set-up's static and per-event parameters.
  Reporter::Instance().Report("baseline", {});
  const auto cases = Cases();
  for (const auto& c : cases) c.make();

  auto events = collector_->WaitEvents(cases.size() + 1);
  ASSERT_EQ(events.size(), cases.size() + 1);
  // One thread reported them all: the report SDK took them in the order of the calls.
  std::sort(events.begin(), events.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::stoll(a["params"]["seq"].get<std::string>()) < std::stoll(b["params"]["seq"].get<std::string>());
  });
  ASSERT_EQ(events[0]["event_code"], "baseline");
  std::set<std::string> everywhere;
  for (const auto& [key, value] : events[0]["params"].items()) everywhere.insert(key);
  for (const char* key : {"biz_id", "session_id", "physical_memory", "win_oaid", "architecture",  // static
                          "dpi", "resolution", "s36", "guid", "wifi", "media_channel", "hyperv_enable",  // getters
                          "A3", "seq", "log_id", "event_time"})  // the SDK's own
    EXPECT_TRUE(everywhere.count(key)) << key;
  for (const auto& [key, value] : kCommon) EXPECT_FALSE(everywhere.count(key)) << key;

  std::set<std::string> names;
  for (size_t i = 0; i < cases.size(); ++i) {
    const EventCase& c = cases[i];
    const nlohmann::json& e = events[i + 1];
    names.insert(c.name);
    SCOPED_TRACE(c.name + " (case " + std::to_string(i) + ")");
    ASSERT_EQ(e["event_code"], c.name);
    EXPECT_EQ(e["attempt"], 1);
    ReportParams expected = c.own;
    if (c.common) expected.insert(kCommon.begin(), kCommon.end());
    std::map<std::string, std::string> arrived;
    for (const auto& [key, value] : e["params"].items()) {
      if (everywhere.count(key) && !expected.count(key)) continue;
      arrived[key] = value.get<std::string>();
    }
    for (auto& [key, value] : expected) {
      if (value == kAny && arrived.count(key)) value = arrived[key];
      else value = OnTheWire(value);
    }
    EXPECT_EQ(arrived, expected);
    for (const auto& key : everywhere) EXPECT_TRUE(e["params"].contains(key)) << key;
    EXPECT_EQ(e["params"]["session_id"], events[0]["params"]["session_id"]);
  }
  // Every event of the installer's catalogue was among them.
  EXPECT_EQ(names, (std::set<std::string>{
                       "dt_imp", "dt_imp_end", "dt_clck", "dt_error", "installer_request_start",
                       "installer_download_start", "installer_download_complete", "installer_install_start",
                       "installer_install_complete", "installer_stage", "installer_launch_store",
                       "install_to_disk_event", "engine_install", "engine_installed", "engine_install_failed",
                       "installer_update_begin", "installer_update_end", "installer_update_exception",
                       "common_action", "cgi_monitor", "env_status", "auto_continue_install", "installer_crash"}));
  Reporter::Instance().Shutdown();
  TransportMgr::Instance().Uninit();
}

// Threads keep reporting while shut-down runs (the reporter's pool drains, then the SDK's
// transport stops): with the service down, every event handed over before the transport
// stopped waits in the queue database for the next run.
// Uploads that moved no file reach the collector as failed "cgi_monitor" events, as their
// callers see them: one answered with a redirect (not followed) by the real back-end
// service, and one of a file that cannot be read (nothing sent).
TEST_F(InstallerEventsAtTheCollector, UploadsThatMovedNoFileArriveAsFailedCallsAtTheCollector) {
  ASSERT_TRUE(collector_->Start());
  morvane_report::InitReport();
  testing_support::BackendPeer backend(machine_.host() + "/backend");
  ASSERT_TRUE(backend.ok());
  backend.Configure();
  backend.SetFault({{"endpoint", "upload"}, {"kind", "redirect"}, {"status", 302}});
  const std::string file = machine_.host() + "/diag.7z";
  {
    std::ofstream out(file, std::ios::binary);
    out << "archive bytes";
  }
  const std::string url = backend.production_url() + "/upload/callback_log?remote_path=a";
  const auto moved = morvane_report::CurlUploadFile(url, platform::WindowsPath(file));
  EXPECT_EQ(moved.http_code, 302);
  EXPECT_TRUE(morvane_report::TransferFailed(moved));
  const auto unreadable = morvane_report::CurlUploadFile(url, "C:\\no\\such\\file.7z");
  EXPECT_TRUE(morvane_report::TransferFailed(unreadable));

  auto events = collector_->WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  std::sort(events.begin(), events.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::stoll(a["params"]["seq"].get<std::string>()) < std::stoll(b["params"]["seq"].get<std::string>());
  });
  const std::vector<std::pair<std::string, std::string>> want = {{"302", "0"}, {"0", "2"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "redirected" : "unreadable");
    const auto& e = events[i];
    EXPECT_EQ(e["event_code"], "cgi_monitor");
    EXPECT_EQ(e["params"].value("cgi_request_method", ""), "Post");
    EXPECT_EQ(e["params"].value("cgi_request_result", ""), "-1");
    EXPECT_EQ(e["params"].value("cgi_request_http_code", ""), want[i].first);
    EXPECT_EQ(e["params"].value("cgi_request_error_code", ""), want[i].second);
  }
  EXPECT_EQ(backend.Requests("upload").size(), 1u);
}

TEST_F(InstallerEventsAtTheCollector, EventsReportedDuringShutdownWaitInTheQueue) {
  ASSERT_TRUE(collector_->Start());
  collector_->Stop();  // its port refuses connections
  morvane_report::InitReport();
  constexpr int kThreads = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kInstall, true, 2, 0);
        ++reported;
      }
    });
  report_test::WaitFor([&] { return reported.load() >= 30; }, std::chrono::seconds(30));
  Reporter::Instance().Shutdown();  // reporting goes on meanwhile
  stop = true;
  for (auto& t : threads) t.join();
  const int total = reported.load();
  TransportMgr::Instance().Uninit();
  SQLite::Database db(platform::HostPath(QueueFile()), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM tolvex_events").getInt64(), total);
}

}  // namespace
