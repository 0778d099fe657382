// InstallImpl: the base of the install jobs (first install `Install`, repair `Reinstall`).
//
// The front end owns one job and runs its Main once on its worker thread. The base holds
// what every job shares: the job state the front end waits on, the control word through
// which the front end pauses, resumes and cancels, the component list, the one-shot signal
// of a self-update child installer, the timing fields, a weak reference back to the front
// end, and the path the 7-Zip library is written to. Its notice operations move the job
// from state to state, each publishing the matching status to the store, reporting the
// matching event and giving the front end a notice; BadExit is the common failure exit. The
// install-stage steps (pre-install registry values, the 7-Zip library, unpack, integrity
// check and setup of each component, post-install registry values, uninstall entry and URL
// class, auto-start switch) are members too.
//
// Threads: Main, every step and every notice run on the worker thread (the download progress
// of a first install also gives notices from the downloader's task). The job state is atomic;
// the final states 8, 100 and 101 are written under the state mutex and broadcast, so
// WaitJobFinished cannot miss them. The control word is guarded by the control mutex
// (Cancel/Resume broadcast, Pause does not). Lock order: the control and state mutexes are
// never held together. Notices go to the front end only while it exists (weak reference).
// Ownership: the front end owns the job; a worker that outlives the front end keeps the job
// alive itself (see InstallWrapper).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/text/retry.h"
#include "src/impl/install_types.h"
#include "src/tool/client_update_fetcher/client_update_info.h"

class IInstallNotify;

// Waits the job makes; the defaults are the product's, tests shorten them.
struct JobTimings {
  std::chrono::milliseconds file_landed_wait{1000};  // each of WaitForFileLanded's rounds
  int file_landed_rounds = 5;
  base::RetrySleeper sleeper = base::SteadySleep;    // RetryUntil and version write-back waits
  uint64_t assistant_query_timeout_ms = 2000;
  uint32_t setup_timeout_ms = 0xFFFFFFFFu;           // a component's setup: no limit
};

class InstallImpl {
 public:
  explicit InstallImpl(const std::shared_ptr<IInstallNotify>& front_end);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  virtual int32_t Main() = 0;
  // Main as the worker thread runs it: memory the job cannot have (sized by what the back
  // end, a server or a file said) ends the job through BadExit (kInstOutOfResources unless a
  // step set its code), never the process.
  int32_t Run();
  virtual void Cancel() = 0;
  // The newer installer's message at the window. True when it was taken: the job has not
  // taken the installation back from that installer (CloseChildInstallerWait), so the window
  // may leave it to the newer one; false when the job goes on itself and the window stays.
  virtual bool OnChildInstallerMsg();
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  int32_t state() const { return state_.load(); }
  bool IsJobFinished() const { return IsFinalState(state_.load()); }
  // Waits (holding the state mutex) until the job is finished or the steady-clock deadline
  // passes; true when it finished. Any thread.
  bool WaitJobFinished(std::chrono::steady_clock::time_point deadline);
  // The control word: 0 run, 1 pause, 2 cancel.
  int32_t control() const;
  // For job steps: while the control word is 1 (paused), waits for a resume or a cancel;
  // returns the word then (0 or 2). Returns at once when it is not 1.
  int32_t WaitWhilePaused();

  const std::vector<data::Component>& components() const { return components_; }
  void set_components(std::vector<data::Component> components) { components_ = std::move(components); }
  const std::string& unzip_tool_path() const { return unzip_tool_path_; }
  void set_timings(const JobTimings& timings) { timings_ = timings; }
  const JobTimings& timings() const { return timings_; }

  // --- Notices (worker thread) ---
  void NotifyStart();
  void NotifyInstallStart();
  void NotifyInstalling(uint64_t index, int32_t type);
  void NotifyInstallEnd();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();
  // Logs the reason, drops the product key unless a repair is needed, and ends in 100 (101
  // for a cancel); the configuration's error_code. A failure is never reported as success:
  // when the failing step wrote no code, `code_if_unset` (the code of that step's kind) is
  // the result.
  int32_t BadExit(const std::string& reason, int32_t code_if_unset);

  // --- Install-stage steps (worker thread) ---
  bool SetPreRegistry();
  bool ReleaseUnzipTool();
  bool InstallComps();
  bool UnzipComponent(const data::Component& component, const std::string& folder);
  bool CheckComponentIntegrity(const data::Component& component, const std::string& folder);
  bool ExecuteSetup(const data::Component& component, const std::string& folder);
  bool WaitForFileLanded(const std::vector<std::string>& paths);
  bool SetPostRegistry();
  void RegisterUninstallEntry();
  void ApplyAutoStartSwitch();

 protected:
  // Gives the front end a notice when it still exists.
  void Notify(const InstallStateInfo& info);
  // Publishes a status with the configuration's SDK flag, source, app id and request id.
  void PublishStatus(const std::string& status, const std::string& completed = {}, const std::string& total = {});
  void SetState(int32_t state) { state_.store(state); }
  // Writes a final state under the state mutex and wakes the waiters.
  void SetFinalState(int32_t state);
  static int64_t SteadyNowNs();

  std::atomic<int32_t> state_{kStateNone};
  int32_t control_ = 0;  // guarded by control_mu_: 0 run, 1 pause, 2 cancel
  mutable std::mutex control_mu_;
  std::condition_variable control_cv_;
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  // The job goes on itself: a newer installer's message from now on is not taken. False
  // when the message came first (the newer installer has the job). Any thread.
  bool CloseChildInstallerWait();

  std::promise<void> child_installer_;
  // Whether the message was taken, and whether the job still waits for one; one decision
  // under the mutex, so a message and a take-back never both win.
  std::mutex child_installer_mu_;
  bool child_installer_set_ = false;     // guarded by child_installer_mu_
  bool child_installer_closed_ = false;  // guarded by child_installer_mu_
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> front_end_;
  int64_t install_start_ns_ = 0;
  int64_t component_start_ns_ = 0;
  int64_t request_start_ns_ = 0;
  int64_t download_start_ns_ = 0;
  std::string unzip_tool_path_;
  JobTimings timings_;
};

// The paths made from a component's name, which the list's reader checked to be a plain file
// name, so both stay inside their folders:
// the archive ("C:\d\Component", MorvaneStore) -> "C:\d\Component\MorvaneStore.7z";
// the unpack folder ("C:\d", MorvaneStore) -> "C:\d\Component\MorvaneStore".
std::string ArchivePath(const std::string& download_directory, const data::ComponentName& name);
std::string ComponentFolder(const std::string& data_directory, const data::ComponentName& name);
// The uninstall entry and the URL class, with the uninstaller and launcher of the main
// client's folder.
void RegisterUninstallAndProtocol(const std::string& version, bool engine);
// Current system time in 100-nanosecond units since 1970-01-01 UTC.
int64_t SystemTime100ns();
