// What the installer window and its boxes ask of the rest of the installer and of the
// machine, gathered in one replaceable table: the feedback chat group's configuration, the
// app's details and picture downloads, the shell, the store launch, the uninstaller, the
// environment-check watcher and the waits of the hand-over. The window's analytics are not
// in the table: the window and its boxes call the event builders (events.h) themselves.
//
// The defaults are the installer's own operations: the app card through
// FetchAppDetailCached, pictures through the project's transports (libcurl with the
// deployment's CAs, the resolver override and the call monitor, then WinHTTP).
// Tests replace entries to record calls and to run the waits in no time.
//
// Threads: the table is set before any window exists and read from every thread after that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "src/common/data/feedback_config_fetcher.h"
#include "src/morvane_report/reporter/reporter.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "src/tool/check_environment/check_environment.h"

class IInstallNotify;

// Extra keys of a click event (events.h).
using WindowReportParams = morvane_report::ReportParams;

// A window's running environment-check watcher: a thread of its own running
// EnvCheckWatcher and reporting to `notify`. Destroying the handle asks the watcher to stop
// and joins it; the watcher sees the stop at the start of its next pass (after its sleep and
// at most one store query). Made only by StartEnvCheckWatcher.
class EnvCheckWatcherThread {
 public:
  EnvCheckWatcherThread(const EnvCheckWatcherThread&) = delete;
  EnvCheckWatcherThread& operator=(const EnvCheckWatcherThread&) = delete;

 private:
  friend std::unique_ptr<EnvCheckWatcherThread> StartEnvCheckWatcher(EnvCheckWatcherOptions, IInstallNotify*);
  EnvCheckWatcherThread() = default;
  std::jthread thread_;  // its destructor requests the stop and joins
};
// A started watcher, or null (logged) when the system cannot start the thread.
std::unique_ptr<EnvCheckWatcherThread> StartEnvCheckWatcher(EnvCheckWatcherOptions options, IInstallNotify* notify);

struct WindowServices {
  // The feedback group configuration (defaults when the request fails). Network; never
  // called on the UI thread.
  std::function<KvxGroupConfig()> fetch_kvx_group;
  // The app's card (FetchAppDetailCached), none when neither the back end nor the stored
  // row has it. Network.
  std::function<std::optional<AppDetail>(const std::string& app_id)> fetch_app_detail;
  // A picture download, libcurl then WinHTTP: true when the transfer that ran last
  // succeeded (status below 400, no transport error) and the file is present. Network.
  std::function<bool(const std::string& url, const std::string& path)> download;
  // Opens a page through the shell without waiting.
  std::function<void(const std::string& url)> open_url;
  // The chat group's join link with the diagnosis upload and clipboard copy.
  std::function<void(const std::string& url, bool with_diagnosis)> open_url_with_diagnosis;
  // The feedback page, optionally with diagnosis.
  std::function<void(bool with_diagnosis)> open_feedback_page;
  // Hands the requested app to the store.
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
  // The waits of the store hand-over (5 s steps) and of the self-update hand-over (1 s); a
  // wait ends early once `stop` is requested (the window going stops its store wait).
  std::function<void(int64_t ms, std::stop_token stop)> sleep_ms;
};

// The window's workers (chat group, carousel, app details, free space, store wait) count
// themselves while they run, so a test can wait for the detached ones before its process
// ends.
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
