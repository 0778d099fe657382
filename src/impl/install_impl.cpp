/*
 * Holds the machinery shared by install jobs: the job state and its final-state wait, the control
 * word the steps read, the child-installer hand-shake, and the status notices to the front end and
 * the reporting service. It also holds the install-stage steps, from the pre-install registry
 * values to the auto-start switch. Run calls the subclass's Main and turns an out-of-memory
 * exception into a failure exit. BadExit is the single failure path: it keeps the first error code
 * set, removes the product's registry key unless a repair is needed, and ends with a cancel or
 * error notice. Steps record failures in the global configuration, with the error code written
 * directly and the detail codes and messages under failure_mutex.
 */
#include "src/impl/install_impl.h"

#include <fmt/format.h>

#include <new>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "src/base/process/process.h"
#include "src/base/process/strings.h"
#include "src/base/registry/registry.h"
#include "src/base/shell/shell.h"
#include "src/bit7z/bit7z.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/global_config/store_switches.h"
#include "src/impl/install_interface.h"
#include "src/impl/install_status.h"
#include "src/impl/job_log.h"
#include "src/morvane_report/events/events.h"
#include "src/toast/toast.h"
#include "src/product_env/product_env.h"
#include "src/tool/shell_integration/registration.h"

namespace {

// Display texts used by the start toast and by the uninstall entry's display name and publisher.
constexpr const char* kStoreFullName = "维创拾光盒";
constexpr const char* kEngineDisplayName = "维创拾光盒-移动应用引擎";
constexpr const char* kPublisher = "维创科技(深圳)有限公司";

}  // namespace

// Counts 100 ns units since the system clock's epoch, so a difference of two values of 30,000,000
// is 3 seconds; install_elapsed is such a difference.
int64_t SystemTime100ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// For a name "x" this gives the archive "x.7z" in the download directory, and ComponentFolder
// gives Component/x under the data directory.
std::string ArchivePath(const std::string& download_directory, const data::ComponentName& name) {
  return platform::JoinPath(download_directory, name.text() + ".7z");
}

std::string ComponentFolder(const std::string& data_directory, const data::ComponentName& name) {
  return platform::JoinPath(platform::JoinPath(data_directory, "Component"), name.text());
}

InstallImpl::InstallImpl(const std::shared_ptr<IInstallNotify>& front_end) : front_end_(front_end) {
  // ReleaseUnzipTool writes the 7-Zip library to this path and UnzipComponent loads it from there
  // on every attempt.
  unzip_tool_path_ = platform::JoinPath(ProductEnv::Instance().GetTempSubdir(2), "7za.dll");
}

InstallImpl::~InstallImpl() = default;

int64_t InstallImpl::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool InstallImpl::WaitJobFinished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(state_mu_);
  // Gives false when the deadline passes first. The predicate is checked under state_mu_, the lock
  // SetFinalState stores under, so a final state cannot slip in between the check and the wait.
  return state_cv_.wait_until(lk, deadline, [this] { return IsJobFinished(); });
}

int32_t InstallImpl::control() const {
  std::lock_guard lk(control_mu_);
  return control_;
}

int32_t InstallImpl::WaitWhilePaused() {
  std::unique_lock lk(control_mu_);
  // Blocks while the word is 1 (paused) and returns 0 after a resume or 2 after a cancel; callers
  // treat 2 as a cancel.
  control_cv_.wait(lk, [this] { return control_ != 1; });
  return control_;
}

bool InstallImpl::OnChildInstallerMsg() {
  std::lock_guard lk(child_installer_mu_);
  // Once the waiter has closed, the message arrived too late, and false tells the sender so.
  if (child_installer_closed_) return false;
  // Fulfilled once; a second message has nothing left to wake.
  if (!child_installer_set_) {
    child_installer_set_ = true;
    child_installer_.set_value();
  }
  return true;
}

bool InstallImpl::CloseChildInstallerWait() {
  std::lock_guard lk(child_installer_mu_);
  // A message that already arrived cannot be closed out. Under the shared mutex, exactly one of
  // the message and the close takes effect.
  if (child_installer_set_) return false;
  child_installer_closed_ = true;
  return true;
}

void InstallImpl::Notify(const InstallStateInfo& info) {
  // The front end is held weakly, so a notice sent after it is gone is dropped.
  if (auto front_end = front_end_.lock()) front_end->OnInstallState(info);
}

void InstallImpl::PublishStatus(const std::string& status, const std::string& completed, const std::string& total) {
  GConfig& c = Config();
  SendInstallStatus(status, c.install_action == 1, c.sdk_product, c.install_params.app_id.value_or(""), c.rid, 0,
                    completed, total);
}

void InstallImpl::SetFinalState(int32_t state) {
  {
    std::lock_guard lk(state_mu_);
    // The store happens under state_mu_ even though state_ is atomic, so WaitJobFinished cannot
    // miss the change.
    state_.store(state);
  }
  state_cv_.notify_all();
}

void InstallImpl::NotifyStart() {
  MORVANE_LOG("NotifyStart");
  SetState(kStateStarted);
  Config().install_start_time = SystemTime100ns();
  // The toast appears only when install tips are configured.
  if (Config().show_install_tips)
    ShowToast(fmt::format("{}开始下载", kStoreFullName), fmt::format("{}将为您在电脑上启动手机软件，请稍候", kStoreFullName));
  Notify(InstallStateInfo(kStateStarted));
}

void InstallImpl::NotifyInstallStart() {
  MORVANE_LOG("NotifyInstallStart");
  install_start_ns_ = SteadyNowNs();
  SetState(kStateInstallStart);
  PublishStatus("BeginInstall");
  morvane_report::ReportWithCommonParams("installer_install_start");
  Notify(InstallStateInfo(kStateInstallStart));
}

void InstallImpl::NotifyInstalling(uint64_t index, int32_t type) {
  MORVANE_LOG("NotifyInstalling");
  SetState(kStateInstalling);
  // The percent counts the current component as done, e.g. index 1 of 4 components gives 50.
  const uint64_t count = components_.size();
  PublishStatus("Installing", std::to_string(index), std::to_string(count));
  if (type == static_cast<int32_t>(ComponentType::kEngine)) morvane_report::ReportWithCommonParams("engine_install");
  InstallStateInfo info(kStateInstalling);
  info.component_type = type;
  info.percent = ProgressPercent(index + 1, count);
  info.count = count;
  Notify(info);
}

void InstallImpl::NotifyInstallEnd() {
  MORVANE_LOG("NotifyInstallEnd");
  SetState(kStateInstalled);
  PublishStatus("Installed");
  morvane_report::ReportInstallComplete((SteadyNowNs() - install_start_ns_) / 1000000);
  Notify(InstallStateInfo(kStateInstalled));
}

void InstallImpl::NotifyComplete() {
  MORVANE_LOG("NotifyComplete");
  // The elapsed time is in 100 ns units since the start NotifyStart recorded.
  Config().install_elapsed = SystemTime100ns() - Config().install_start_time;
  SetFinalState(kStateComplete);
  Notify(InstallStateInfo(kStateComplete));
}

void InstallImpl::NotifyError() {
  MORVANE_LOG("NotifyError");
  // The state at the time of the error picks the status: before install start it is "error", from
  // there on "InstallError". The same state is also sent with the failure report.
  const int32_t before = state_.load();
  PublishStatus(before < kStateInstallStart ? "error" : "InstallError");
  morvane_report::ReportFailed(before);
  SetFinalState(kStateError);
  Notify(InstallStateInfo(kStateError));
}

void InstallImpl::NotifyCancel() {
  MORVANE_LOG("NotifyCancel");
  const int32_t before = state_.load();
  PublishStatus("removed");
  morvane_report::ReportCanceled(before);
  SetFinalState(kStateCancelled);
  Notify(InstallStateInfo(kStateCancelled));
}

int32_t InstallImpl::Run() {
  try {
    // Only std::bad_alloc is caught; any other exception leaves Run.
    return Main();
  } catch (const std::bad_alloc&) {
    // Unwound: what the failed step held is free again for the failure exit.
  }
  return BadExit("install job out of memory", kInstOutOfResources);
}

int32_t InstallImpl::BadExit(const std::string& reason, int32_t code_if_unset) {
  MORVANE_LOG("{}", reason);
  // The first code set is kept, e.g. a step that set kInstMd5Mismatch keeps it rather than the
  // caller's kInstSetupFailed.
  if (Config().error_code == kInstSuccess) Config().error_code = code_if_unset;
  // Unless a repair is needed, the product's key is deleted in both the machine hive and the user
  // hive.
  if (!NeedRepair()) {
    const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
    base::DeleteRegKeyTree(platform::RegHive::kLocalMachine, key);
    base::DeleteRegKeyTree(platform::RegHive::kCurrentUser, key);
  }
  Config().install_elapsed = SystemTime100ns() - Config().install_start_time;
  // A cancel code ends with NotifyCancel and every other code with NotifyError; both set a final
  // state and wake WaitJobFinished.
  if (Config().error_code == kInstCancelled) NotifyCancel();
  else NotifyError();
  return Config().error_code;
}

// --- Install-stage steps ---

bool InstallImpl::SetPreRegistry() {
  GConfig& c = Config();
  ProductEnv& env = ProductEnv::Instance();
  // First of all: until the product is registered, a later run takes it as not installed
  // and installs it again, whatever this run leaves when it is killed.
  bool ok = SetInstallInProgress();
  // Each write runs only after the one before it succeeded, and any failure sets the registry
  // error code.
  if (ok) ok = env.SetInstallPath(c.install_directory);
  // The data directory goes under the machine hive, while BrandCode 0 goes under the main client's
  // key in the user hive.
  if (ok) ok = base::WriteRegString(platform::RegHive::kLocalMachine, env.GetRegKey(ComponentType::kOther), "MorvaneData",
                                    c.data_directory);
  if (ok) ok = base::WriteRegDword(platform::RegHive::kCurrentUser, env.GetRegKey(ComponentType::kMainClient), "BrandCode", 0);
  if (!ok) c.error_code = kInstRegistryFailed;
  return ok;
}

bool InstallImpl::ReleaseUnzipTool() {
  const uint32_t rc = base::ExtractResourceToFile(base::GetCurrentModule(), "103", unzip_tool_path_, "CUSTOM");
  // A nonzero rc is the extraction's native error code; it is kept as detail code 0 together with
  // the target path.
  if (rc != 0) {
    MORVANE_LOG("ReleaseRC false, file path: {}, native code: {}", unzip_tool_path_, rc);
    GConfig& c = Config();
    c.error_code = kInstUnzipToolFailed;
    std::lock_guard lk(c.failure_mutex);
    c.detail_code_0 = static_cast<int32_t>(rc);
    c.error_message = unzip_tool_path_;
    return false;
  }
  // The library counts as released only once its file can be seen on disk.
  return WaitForFileLanded({unzip_tool_path_});
}

bool InstallImpl::WaitForFileLanded(const std::vector<std::string>& paths) {
  auto first_missing = [&]() -> const std::string* {
    for (const auto& p : paths)
      if (!platform::PathExists(p)) return &p;
    return nullptr;
  };
  // The paths are polled file_landed_rounds times, file_landed_wait apart, with one last check
  // after. With 10 rounds of 100 ms that is about a second. On failure only the file name of the
  // first missing path is recorded.
  for (int round = 0; round < timings_.file_landed_rounds; ++round) {
    if (!first_missing()) return true;
    timings_.sleeper(timings_.file_landed_wait);
  }
  const std::string* missing = first_missing();
  if (!missing) return true;
  GConfig& c = Config();
  c.error_code = kInstFileMissing;
  {
    std::lock_guard lk(c.failure_mutex);
    c.error_message = platform::FileName(*missing);
  }
  MORVANE_LOG("file not found, {}", *missing);
  return false;
}

bool InstallImpl::InstallComps() {
  GConfig& c = Config();
  // Components go in list order through notice, unpack, integrity check and setup. The first
  // failure stops the loop, and an engine failure is reported with the step that failed.
  for (size_t i = 0; i < components_.size(); ++i) {
    const data::Component& component = components_[i];
    const int32_t type = component.type;
    {
      std::lock_guard lk(c.failure_mutex);
      c.current_component = component.name.text();
    }
    component_start_ns_ = SteadyNowNs();
    morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kInstall, true, type, 0);
    const std::string folder = ComponentFolder(c.data_directory, component.name);
    NotifyInstalling(i, type);
    MORVANE_LOG("start install {}", component.name.text());
    const bool engine = type == static_cast<int32_t>(ComponentType::kEngine);
    if (!UnzipComponent(component, folder)) {
      if (engine) morvane_report::ReportEngineInstallFailed("extract error");
      return false;
    }
    MORVANE_LOG("extract file success");
    if (!CheckComponentIntegrity(component, folder)) {
      if (engine) morvane_report::ReportEngineInstallFailed("check integrity error");
      return false;
    }
    if (!ExecuteSetup(component, folder)) {
      if (engine) morvane_report::ReportEngineInstallFailed("execute setup error");
      return false;
    }
    MORVANE_LOG("execute setup success");
    if (engine) morvane_report::ReportWithCommonParams("engine_installed");
    morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kInstall, false, type, (SteadyNowNs() - component_start_ns_) / 1000000);
    // Only with install_ui 1 is the archive deleted after its component is installed.
    if (c.install_ui == 1) platform::DeleteFileAt(ArchivePath(c.download_directory, component.name));
    MORVANE_LOG("install success {}", component.name.text());
  }
  std::lock_guard lk(c.failure_mutex);
  c.current_component.clear();
  return true;
}

bool InstallImpl::UnzipComponent(const data::Component& component, const std::string& folder) {
  GConfig& c = Config();
  const std::string archive = ArchivePath(c.download_directory, component.name);
  bool failed_before = false;
  // Up to 3 attempts. Each one first removes the folder, so no files from an earlier attempt
  // remain, and loads the library anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (platform::PathExists(folder)) platform::RemoveTree(folder);
    bit7z::Bit7zLibrary library(unzip_tool_path_);
    // A library that fails to load counts as a failed attempt, just like a failed extraction.
    std::optional<bit7z::BitException> failure = library.error();
    if (library.ok()) {
      bit7z::BitFileExtractor extractor(library);
      // One decoding thread per processor this process may run on, as the library's own
      // default sizes it. Other work on the machine is left to the scheduler: fewer threads
      // would only make this install slower whenever something else runs.
      extractor.setThreadsCount(platform::AffinityProcessorCount());
      failure = extractor.extract(archive, folder);
    }
    if (!failure) {
      // A later success after a failed attempt resets the error code and detail code 0, so an
      // install that recovered is not reported with the earlier failure.
      if (failed_before) {
        c.error_code = kInstSuccess;
        std::lock_guard lk(c.failure_mutex);
        c.detail_code_0 = 0;
      }
      return true;
    }
    failed_before = true;
    c.error_code = kInstUnzipFailed;
    {
      std::lock_guard lk(c.failure_mutex);
      c.detail_code_0 = failure->code;
      c.error_message = failure->message;
    }
    MORVANE_LOG("extract file fail, error code: {}, error message: {}", failure->code, failure->message);
  }
  // After three failures the code, detail code and message of the last attempt remain.
  return false;
}

bool InstallImpl::CheckComponentIntegrity(const data::Component& component, const std::string& folder) {
  // Only the main client is checked, for its launcher, uninstaller and icon files.
  if (component.type != static_cast<int32_t>(ComponentType::kMainClient)) return true;
  return WaitForFileLanded({platform::JoinPath(folder, "MorvaneLauncher.exe"), platform::JoinPath(folder, "Uninstall.exe"),
                            platform::JoinPath(folder, "resources/icon/apk.ico")});
}

bool InstallImpl::ExecuteSetup(const data::Component& component, const std::string& folder) {
  GConfig& c = Config();
  std::map<std::string, std::string> options = {
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  // install-engine is added only for the main client when the relate-engine flag is set. A missing
  // auto_start_market counts as 1, so no-create-service is added only for an explicit 0.
  if (component.type == static_cast<int32_t>(ComponentType::kMainClient) && (c.ctrl_flags & kCtrlRelateEngine))
    options["install-engine"] = "1";
  if (c.install_params.auto_start_market.value_or(1) == 0) options["no-create-service"] = "";
  const std::string setup = platform::JoinPath(folder, "Setup.exe");
  // A nonzero result from Setup.exe becomes the setup error, with the result kept as detail code
  // 0.
  const uint32_t result =
      base::ShellExecuteAndWait(setup, base::BuildCommandLine(options), true, "", 1, timings_.setup_timeout_ms);
  if (result != 0) {
    c.error_code = kInstSetupFailed;
    {
      std::lock_guard lk(c.failure_mutex);
      c.detail_code_0 = static_cast<int32_t>(result);
    }
    MORVANE_LOG("execute setup fail, code: {}", result);
    return false;
  }
  return true;
}

bool InstallImpl::SetPostRegistry() {
  GConfig& c = Config();
  // Without a given client type, the value written is 0 when the list holds both an engine and an
  // image, and 1 otherwise. A given client type is written only when none is stored yet (-1), so a
  // stored value stays.
  if (c.install_params.client_type.value_or(-1) == -1) {
    bool engine = false, image = false;
    for (const auto& comp : components_) {
      engine |= comp.type == static_cast<int32_t>(ComponentType::kEngine);
      image |= comp.type == static_cast<int32_t>(ComponentType::kImage);
    }
    WriteClientType(engine && image ? 0 : 1);
  } else if (ReadClientType() == -1) {
    WriteClientType(*c.install_params.client_type);
  }
  ProductEnv::Instance().SetExperimentId(GetExperimentId());
  // Only the main-version write decides this step's result.
  if (!MultiInst::SetMainVersion(c.install_params.morvane_main_version.value_or(""), ProductEnv::Instance(),
                                 timings_.sleeper)) {
    c.error_code = kInstRegistryFailed;
    return false;
  }
  return true;
}

void RegisterUninstallAndProtocol(const std::string& version, bool engine) {
  const std::string root = ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient, true);
  const std::string uninstaller = platform::JoinPath(root, "Uninstall.exe");
  const std::string launcher = platform::JoinPath(root, "MorvaneLauncher.exe");
  // For example, with the engine this is "<root>/Uninstall.exe" --oem-uninstall=0
  // --uninstall-entry=1, and without the engine the last value is 2. The engine flag also picks
  // the entry's key name and display name.
  const std::string uninstall_string =
      fmt::format("\"{}\" --{}={} --{}={}", uninstaller, "oem-uninstall", 0, "uninstall-entry", engine ? 1 : 2);
  WriteUninstallEntry(engine ? "Morvane-ms" : "Morvane", uninstall_string, uninstaller,
                      engine ? kEngineDisplayName : kStoreFullName, version, kPublisher);
  // The URL class opens the main client's launcher.
  RegisterUrlProtocol("Morvane", "Morvane class", launcher);
}

void InstallImpl::RegisterUninstallEntry() {
  GConfig& c = Config();
  // The relate-engine control flag decides which uninstall entry is written.
  RegisterUninstallAndProtocol(c.install_params.morvane_main_version.value_or(""), (c.ctrl_flags & kCtrlRelateEngine) != 0);
}

void InstallImpl::ApplyAutoStartSwitch() {
  // A missing auto_start_market counts as on. The state is written both to the machine-hive value
  // under the store settings key and through WriteAppStoreAutoStartSwitch.
  const bool on = Config().install_params.auto_start_market.value_or(1) != 0;
  base::WriteRegDword(platform::RegHive::kLocalMachine, ProductEnv::Instance().GetStoreSettingsKey(),
                      "MorvaneAutoStartSwitch", on ? 1 : 0);
  WriteAppStoreAutoStartSwitch(on ? 1 : 0);
}
