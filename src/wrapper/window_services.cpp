#include "src/wrapper/window_services.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "platform/process/process.h"
#include "src/base/process/process.h"
#include "src/base/text/json.h"
#include "src/impl/install_impl.h"
#include "src/logger/file_logger.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "src/morvane_report/events/events.h"
#include "src/tool/feedback/feedback.h"
#include "src/tool/launch_market/launch_market.h"
#include "src/tool/cancel_install/cancel_install.h"

namespace {

std::mutex g_mu;
std::atomic<int> g_workers{0};
std::shared_ptr<const WindowServices> g_services;

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One GET into memory, then the file; bounded so that a stalled server cannot hold the
// thread that asked for ever.
bool CurlGetToFile(const std::string& url, const std::string& path) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status >= 400) {
    MORVANE_LOG("download failed. url {} curl {} status {}", url, static_cast<int>(rc), status);
    return false;
  }
  return platform::WriteFileBytes(path, body) == 0 && platform::PathExists(path);
}

std::optional<AppDetail> AppDetailFromBackend(const std::string& app_id) {
  const auto [text_data, ok] = RequestAppInfo(app_id);
  if (!ok) return std::nullopt;
  const std::optional<std::string> data = text_data;
  const nlohmann::json j = base::ParseJsonOrDiscarded(*data);
  if (!j.is_object()) return std::nullopt;
  AppDetail detail;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  detail.pkg_name = text("pkg_name");
  detail.app_name = text("app_name");
  detail.icon = text("icon");
  detail.downloader_icon = text("downloader_icon");
  if (auto it = j.find("game_type"); it != j.end() && it->is_number_integer()) detail.game_type = it->get<int32_t>();
  if (auto it = j.find("developer"); it != j.end() && it->is_string()) detail.developer = it->get<std::string>();
  return detail;
}

}  // namespace


WindowServices DefaultWindowServices() {
  WindowServices s;
  s.report = [](const std::string& event, const WindowReportParams& params) { morvane_report::ReportWithCommonParams(event, params); };
  s.fetch_kvx_group = [] { return FetchKvxGroupCfg(""); };
  s.fetch_app_detail = AppDetailFromBackend;
  s.download = CurlGetToFile;
  s.open_url = [](const std::string& url) { base::ShellExecuteAndWait(url, "", false, "", 1, platform::kInfinite); };
  s.open_url_with_diagnosis = [](const std::string& url, bool with_diagnosis) {
    feedback::OpenUrlWithDiagnosis(url, with_diagnosis);
  };
  s.open_feedback_page = [](bool with_diagnosis) { feedback::OpenFeedbackPage(with_diagnosis); };
  s.launch_market_install_app = [](bool show_env_check) { LaunchMarketInstallApp(show_env_check); };
  s.launch_market_ex = [](const std::string& url, bool silent) { return LaunchMarketEx(url, silent); };
  s.uninstall = [] { Uninstall(); };
  s.start_env_watcher = [](bool store_running, IInstallNotify* notify) {
    EnvCheckWatcherOptions options;
    options.store_was_running = store_running;
    return StartEnvCheckWatcher(std::move(options), notify);
  };
  s.process_running = [](const std::string& name) { return base::FindProcessIdByName(name) != 0; };
  s.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return s;
}

EnvCheckWatcherThread::EnvCheckWatcherThread(EnvCheckWatcherOptions options, IInstallNotify* notify)
    : thread_(platform::ThreadBody(
          [options = std::move(options), notify](std::stop_token stop) { EnvCheckWatcher(options, notify, stop); })) {}

std::unique_ptr<EnvCheckWatcherThread> StartEnvCheckWatcher(EnvCheckWatcherOptions options, IInstallNotify* notify) {
  try {
    return std::make_unique<EnvCheckWatcherThread>(std::move(options), notify);
  } catch (const std::system_error& e) {
    MORVANE_LOG("start check environment thread failed. {}", e.what());
    return nullptr;
  }
}

WindowWorkerScope::WindowWorkerScope() { ++g_workers; }
WindowWorkerScope::~WindowWorkerScope() { --g_workers; }
int RunningWindowWorkers() { return g_workers.load(); }

const WindowServices& Services() {
  std::lock_guard lk(g_mu);
  if (!g_services) g_services = std::make_shared<const WindowServices>(DefaultWindowServices());
  // Replaced only before windows exist, so the reference stays valid while they use it.
  return *g_services;
}

void SetWindowServices(WindowServices services) {
  std::lock_guard lk(g_mu);
  g_services = std::make_shared<const WindowServices>(std::move(services));
}

namespace window_report {

void Click(const std::string& card_id, const std::string& element_id, WindowReportParams params) {
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  Services().report("dt_clck", params);
}

void CardExposure(bool shown, const std::string& card_id) {
  Services().report(shown ? "dt_imp" : "dt_imp_end", {{"card_id", card_id}});
}

void FeedbackBoxExposure(bool shown, const std::string& card_id, const std::string& source_card_id) {
  Services().report(shown ? "dt_imp" : "dt_imp_end", {{"card_id", card_id}, {"source_card_id", source_card_id}});
}

void FeedbackClick(const std::string& card_id, const std::string& source_card_id, const std::string& element_id,
                   WindowReportParams params) {
  params["card_id"] = card_id;
  params["source_card_id"] = source_card_id;
  params["element_id"] = element_id;
  Services().report("dt_clck", params);
}

void InstallerStage(int32_t stage, bool begin, int32_t component_type, int64_t duration_ms) {
  morvane_report::ReportInstallerStage(static_cast<morvane_report::InstallerStage>(stage), begin, component_type, duration_ms);
}

void InstallToDisk(const std::string& drive_letter, bool ssd, bool enough, bool recommended,
                   const std::string& pkgname, const std::string& drive_size) {
  Services().report("install_to_disk_event", {{"drive_letter", drive_letter},
                                              {"is_ssd", ssd ? "1" : "0"},
                                              {"is_current_disk_content_sufficient", enough ? "1" : "0"},
                                              {"is_recommended_drive_letter", recommended ? "1" : "0"},
                                              {"pkgname", pkgname},
                                              {"drive_current_storage", drive_size}});
}

void InstallError() { morvane_report::ReportInstallError({}); }

}  // namespace window_report
