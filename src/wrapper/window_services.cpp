#include "src/wrapper/window_services.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "src/logger/log_text.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "src/morvane_report/events/events.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/morvane_report/http/winhttp_client.h"
#include "src/tool/feedback/feedback.h"
#include "src/tool/launch_market/launch_market.h"
#include "src/tool/cancel_install/cancel_install.h"
#include "uikit/window.h"

namespace {

std::mutex g_mu;
std::atomic<int> g_workers{0};
std::shared_ptr<const WindowServices> g_services;

// A picture by the project's transports: libcurl with the deployment's CAs, the resolver
// override and the call monitor, then WinHTTP when libcurl failed. True when the transfer
// that ran last succeeded and the file is there. No picture the window shows is larger than
// ui::kMaxPictureBytes: an answer past it ends the download in either transport, is not
// asked for again by WinHTTP (the same server gives the same answer), and its file goes.
bool DownloadPicture(const std::string& url, const std::string& path) {
  morvane_report::HttpResponse response = morvane_report::CurlDownloadToFile(url, path, ui::kMaxPictureBytes);
  if (morvane_report::TransferFailed(response)) {
    MORVANE_LOG("download failed. url {} curl {} status {}", OutsideTextForLog(url), response.error_code, response.http_code);
    const bool too_large = response.error_code == CURLE_FILESIZE_EXCEEDED;
    if (!too_large) {
      response = morvane_report::WinHttpGet(url, path, {}, ui::kMaxPictureBytes);
      if (!morvane_report::TransferFailed(response)) return platform::PathExists(path);
      MORVANE_LOG("download failed. url {} winhttp {} status {}", OutsideTextForLog(url), response.error_code, response.http_code);
    }
    if (too_large || response.error_code == static_cast<int32_t>(platform::kErrorFileTooLarge)) {
      MORVANE_LOG("picture larger than {} bytes, not kept. url {}", ui::kMaxPictureBytes, OutsideTextForLog(url));
      platform::DeleteFileAt(path);
    }
    return false;
  }
  return platform::PathExists(path);
}

}  // namespace


WindowServices DefaultWindowServices() {
  WindowServices s;
  s.fetch_kvx_group = [] { return FetchKvxGroupCfg(""); };
  s.fetch_app_detail = FetchAppDetailCached;
  s.download = DownloadPicture;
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
  s.sleep_ms = [](int64_t ms, std::stop_token stop) {
    // Nothing notifies the condition: the wait ends with its time or with the stop.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, std::chrono::milliseconds(ms), [] { return false; });
  };
  return s;
}

std::unique_ptr<EnvCheckWatcherThread> StartEnvCheckWatcher(EnvCheckWatcherOptions options, IInstallNotify* notify) {
  std::unique_ptr<EnvCheckWatcherThread> watcher(new EnvCheckWatcherThread());
  auto watch = [options = std::move(options), notify](std::stop_token stop) { EnvCheckWatcher(options, notify, stop); };
  if (const int error = platform::TryStartJThread(watcher->thread_, "window.env_watcher", std::move(watch))) {
    MORVANE_LOG("start check environment thread failed. {}", platform::ThreadStartErrorText(error));
    return nullptr;
  }
  return watcher;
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
