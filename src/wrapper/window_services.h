// What the installer window and its boxes ask of the rest of the installer and of the
// machine, gathered in one replaceable table: analytics events, the feedback chat group's
// configuration, the app's details and picture downloads, the shell, the store launch, the
// uninstaller, the environment-check watcher and the waits of the hand-over.
//
// The defaults are the installer's own operations where they exist; the back-end requests,
// the card and click events and the store's app install are built elsewhere and reached
// through the entries marked "seam" below until they land.
// Tests replace entries to record calls and to run the waits in no time.
//
// Threads: the table is set before any window exists and read from every thread after that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "src/common/data/feedback_config_fetcher.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "src/tool/check_environment/check_environment.h"

class IInstallNotify;



using WindowReportParams = std::map<std::string, std::string>;

// A window's running environment-check watcher: a thread of its own running
// EnvCheckWatcher and reporting to `notify`. Destroying the handle asks the watcher to stop
// and joins it; the watcher sees the stop at the start of its next pass (after its sleep and
// at most one store query). Raises std::system_error when the thread cannot start.
class EnvCheckWatcherThread {
 public:
  EnvCheckWatcherThread(EnvCheckWatcherOptions options, IInstallNotify* notify);
  EnvCheckWatcherThread(const EnvCheckWatcherThread&) = delete;
  EnvCheckWatcherThread& operator=(const EnvCheckWatcherThread&) = delete;

 private:
  std::jthread thread_;  // its destructor requests the stop and joins
};
// A started watcher, or null (logged) when the system cannot start the thread.
std::unique_ptr<EnvCheckWatcherThread> StartEnvCheckWatcher(EnvCheckWatcherOptions options, IInstallNotify* notify);

struct WindowServices {
  // Analytics: an event with its parameters; the common parameters are added by the sink.
  std::function<void(const std::string& event, const WindowReportParams& params)> report;
  // seam: the feedback group configuration (defaults when the request fails). Network; never
  // called on the UI thread.
  std::function<KvxGroupConfig()> fetch_kvx_group;
  // seam: the app's details, none when the back end has none. Network.
  std::function<std::optional<AppDetail>(const std::string& app_id)> fetch_app_detail;
  // A file download: true when the file arrived (status below 400, no transport error, file
  // present). Network.
  std::function<bool(const std::string& url, const std::string& path)> download;
  // Opens a page through the shell without waiting.
  std::function<void(const std::string& url)> open_url;
  // seam: the chat group's join link with the diagnosis upload and clipboard copy.
  std::function<void(const std::string& url, bool with_diagnosis)> open_url_with_diagnosis;
  // seam: the feedback page, optionally with diagnosis.
  std::function<void(bool with_diagnosis)> open_feedback_page;
  // seam: hands the requested app to the store.
  std::function<void(bool show_env_check)> launch_market_install_app;
  // The store by pseudo-protocol URL.
  std::function<bool(const std::string& url, bool silent)> launch_market_ex;
  // Starts the main client's uninstaller (a fresh install that is given up).
  std::function<void()> uninstall;
  // The environment-check watcher reporting to `notify` (StartEnvCheckWatcher with the
  // product's schedule); null when it cannot start.
  std::function<std::unique_ptr<EnvCheckWatcherThread>(bool store_running, IInstallNotify* notify)> start_env_watcher;
  // Whether a process of that image name runs.
  std::function<bool(const std::string& image_name)> process_running;
  // The waits of the store hand-over (5 s steps) and of the self-update hand-over (1 s).
  std::function<void(int64_t ms)> sleep_ms;
};

// The window's detached workers (chat group, carousel, app details, free space, store wait)
// count themselves while they run, so a test can wait for them before its process ends.
class WindowWorkerScope {
 public:
  WindowWorkerScope();
  ~WindowWorkerScope();
  WindowWorkerScope(const WindowWorkerScope&) = delete;
  WindowWorkerScope& operator=(const WindowWorkerScope&) = delete;
};
int RunningWindowWorkers();

// The table in use; Set replaces it as a whole (before windows exist).
const WindowServices& Services();
void SetWindowServices(WindowServices services);
WindowServices DefaultWindowServices();

// Event builders of the window (names and keys of the installer's analytics).
namespace window_report {
void Click(const std::string& card_id, const std::string& element_id, WindowReportParams params = {});
void CardExposure(bool shown, const std::string& card_id);
void FeedbackBoxExposure(bool shown, const std::string& card_id, const std::string& source_card_id);
void FeedbackClick(const std::string& card_id, const std::string& source_card_id, const std::string& element_id,
                   WindowReportParams params = {});
void InstallerStage(int32_t stage, bool begin, int32_t component_type, int64_t duration_ms);
void InstallToDisk(const std::string& drive_letter, bool ssd, bool enough, bool recommended,
                   const std::string& pkgname, const std::string& drive_size);
void InstallError();
}  // namespace window_report
