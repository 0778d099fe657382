#include "src/wrapper/install_wrapper.h"

#include "src/base/process/registry_mark.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/job_log.h"
#include "src/neighbours/events/events.h"
#include "src/neighbours/launch_market/launch_market.h"
#include "src/oem/oem.h"
#include "src/tool/shell_integration/shell_integration.h"

namespace {

void ReportCommonAction(const std::string& state) {
  morvane_report::ReportParams params;
  params["state"] = state;
  morvane_report::AddCommonReportParams(params);
  morvane_report::Reporter::Instance().Report("common_action", params);
}

}  // namespace

InstallWrapper::~InstallWrapper() {
  DetachFromMessaging();
  // A worker never started, or joined or detached by Exit; one still joinable here would
  // end the process, so it is detached (it keeps the job alive itself).
  if (worker_.joinable()) worker_.detach();
}

void InstallWrapper::SetJob(std::unique_ptr<InstallImpl> job) { job_ = std::move(job); }

void InstallWrapper::StartWorker() {
  std::shared_ptr<InstallImpl> job = job_;
  worker_ = std::thread([job] { job->Main(); });
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  if (!job_) return;
  GConfig& c = GConfig::Instance();
  if (ctrl.app_id.value_or("") != c.install_params.app_id.value_or("") || ctrl.source.value_or("") != c.sdk_product)
    return;
  switch (ctrl.code) {
    case 0:
      job_->Resume();
      MORVANE_LOG("[user-ctrl] resume");
      break;
    case 1:
      job_->Pause();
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
    if (job_) job_->Cancel();
    if (!worker_.joinable()) return;
    if (job_) {
      std::unique_lock lk(job_->state_mutex());
      if (job_->WaitJobFinished(lk, std::chrono::steady_clock::now() + exit_wait_)) {
        lk.unlock();
        MORVANE_LOG_FN("operator ()", "install_task exit, success");
        worker_.join();
        return;
      }
    }
    GConfig& c = GConfig::Instance();
    MORVANE_LOG_FN("operator ()", "install_task exit, error_code: {}", c.error_code.load());
    int32_t expected = c.error_code.load();
    if (expected == kInstSuccess || expected == kInstCancelled) {
      c.error_code = kInstExitTimedOut;
      morvane_report::ReportInstallError({});
    }
    worker_.detach();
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
      ReportCommonAction("complete");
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
  ReportCommonAction("start");
  // A product that is installed has no job in silent mode; standing in for the window, the
  // front end also runs a repair.
  if (IsInstalled() && !job_) {
    OnInstallState({kStateComplete});
    return;
  }
  if (job_) StartWorker();
  else SignalDone();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return finished_.load(); });
  }
  Exit();
  if (GConfig::Instance().install_action != 1) CreateShortcutsAfterInstall();
}
