#include "src/wrapper/install_wrapper.h"

#include "platform/core/thread.h"
#include "src/base/process/registry_mark.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/job_log.h"
#include "src/morvane_report/events/events.h"
#include "src/tool/launch_market/launch_market.h"
#include "src/oem/oem.h"
#include "src/tool/shell_integration/shell_integration.h"


InstallWrapper::~InstallWrapper() {
  DetachFromMessaging();
  // A worker never started, or joined or detached by Exit; one still joinable here would
  // end the process, so it is detached (it keeps the job alive itself).
  std::lock_guard lk(worker_mu_);
  if (worker_.joinable()) worker_.detach();
}

void InstallWrapper::SetJob(std::unique_ptr<InstallImpl> job) {
  std::lock_guard lk(job_mu_);
  job_ = std::move(job);
}

std::shared_ptr<InstallImpl> InstallWrapper::job() const {
  std::lock_guard lk(job_mu_);
  return job_;
}

bool InstallWrapper::StartWorker() {
  std::shared_ptr<InstallImpl> job_ref = job();
  int error = 0;
  {
    std::lock_guard lk(worker_mu_);
    // A stop that came first has already run the stop sequence: nothing may start after it.
    if (!job_ref || finished_.load() || worker_.joinable()) return false;
    error = platform::TryStartThread(worker_, "install.worker", [job_ref] { job_ref->Run(); });
  }
  if (!error) return true;
  // Nothing was installed: the run ends as a failure, never as 0.
  MORVANE_LOG("install worker thread not started: {}", platform::ThreadStartErrorText(error));
  int32_t expected = kInstSuccess;
  GConfig::Instance().error_code.compare_exchange_strong(expected, kInstOutOfResources);
  OnInstallState(InstallStateInfo(kStateError));
  return false;
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const std::shared_ptr<InstallImpl> current = job();
  if (!current) return;
  GConfig& c = GConfig::Instance();
  if (ctrl.app_id.value_or("") != c.install_params.app_id.value_or("") || ctrl.source.value_or("") != c.sdk_product)
    return;
  switch (ctrl.code) {
    case 0:
      current->Resume();
      MORVANE_LOG("[user-ctrl] resume");
      break;
    case 1:
      current->Pause();
      MORVANE_LOG("[user-ctrl] pause");
      break;
    case 2:
      Exit();
      MORVANE_LOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::Exit() {
  std::call_once(exit_once_, [this] {
    finished_ = true;
    OnFinished();
    const std::shared_ptr<InstallImpl> current = job();
    if (current) current->Cancel();
    std::thread worker;
    {
      std::lock_guard lk(worker_mu_);
      worker = std::move(worker_);
    }
    if (!worker.joinable()) return;
    if (current && current->WaitJobFinished(std::chrono::steady_clock::now() + exit_wait_)) {
      MORVANE_LOG_FN("operator ()", "install_task exit, success");
      worker.join();
      return;
    }
    // The worker may still be writing its result and failure details: the code is replaced
    // only when it still holds what was read, and the report takes a copy of the details.
    GConfig& c = GConfig::Instance();
    int32_t seen = c.error_code.load();
    MORVANE_LOG_FN("operator ()", "install_task exit, error_code: {}", seen);
    while ((seen == kInstSuccess || seen == kInstCancelled) &&
           !c.error_code.compare_exchange_weak(seen, kInstExitTimedOut)) {
    }
    if (seen == kInstSuccess || seen == kInstCancelled) morvane_report::ReportInstallError({});
    worker.detach();  // it holds the job itself
  });
}

void InstallWrapper::CreateShortcutsAfterInstall() {
  GConfig& c = GConfig::Instance();
  base::RegistryMark mark(kDesktopLinkMark);
  if (c.desktop_link_touched && c.install_params.create_desktop_link.value_or(1) == 0) {
    mark.Set();
  } else if (!mark.IsSet() && c.install_params.create_desktop_link.value_or(1) == 1) {
    CreateSdkDesktopLink();
  }
  if (c.install_params.create_start_menu_link.value_or(1) == 1) CreateStoreShortcut(EnsureStartMenuShortcut, 4);
}

void InstallWrapper::LaunchStoreAfterInstall() {
  GConfig& c = GConfig::Instance();
  std::string url = c.install_params.client_pseudo_protocol.value_or("");
  bool launched = false;
  if (!url.empty()) launched = LaunchMarketEx(url, c.install_params.pullup_type.value_or(1) != 1);
  else if (HasAppToInstall()) launched = LaunchMarketWithApp(url);
  else launched = LaunchMarketWindowActive(url);
  morvane_report::ReportLaunchStore(launched, url);
}

InstallSilent::~InstallSilent() { DetachFromMessaging(); }

void InstallSilent::SignalDone() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void InstallSilent::OnInstallCtrl(const InstallStateInfo& info) {
  switch (info.state) {
    case kStateComplete:
      completed_ = true;
      morvane_report::ReportWithCommonParams("common_action", {{"state", "complete"}});
      if (GConfig::Instance().install_params.pullup_type.value_or(1) != 0) LaunchStoreAfterInstall();
      SignalDone();
      break;
    case kStateError:
    case kStateCancelled:
      morvane_report::ReportInstallError({});
      SignalDone();
      break;
    case kStateOtherInstaller:
    case kStateHandedOver:
      SignalDone();
      break;
    default:
      break;
  }
}

void InstallSilent::Exec() {
  morvane_report::ReportWithCommonParams("common_action", {{"state", "start"}});
  // A product that is installed has no job in silent mode; standing in for the window, the
  // front end also runs a repair.
  const std::shared_ptr<InstallImpl> current = job();
  if (IsInstalled() && !current) {
    OnInstallState(InstallStateInfo(kStateComplete));
    return;
  }
  if (!current || !StartWorker()) SignalDone();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return finished_.load(); });
  }
  Exit();
  if (GConfig::Instance().install_action == 1) return;
  // Shortcuts (and the desktop link's mark, which lives under the product key) belong to an
  // installed product: a run that failed, was stopped or handed over leaves them to the run
  // that completes, which then makes them as a first install does.
  if (!completed_) {
    MORVANE_LOG("install not complete, no shortcuts");
    return;
  }
  CreateShortcutsAfterInstall();
}
