#include "src/boot/initialize.h"

#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "src/base/registry/registry.h"
#include "platform/registry/registry.h"
#include "platform/resources/resources.h"
#include "src/base/shell/shell.h"
#include "src/base/text/text.h"
#include "src/common/crash_filter/crash_filter.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install_types.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/machine_facts/machine_facts.h"
#include "src/morvane_report/events/events.h"
#include "src/morvane_report/params/report_params.h"
#include "src/morvane_report/params/report_setup.h"
#include "src/morvane_report/reporter/reporter.h"
#include "report_sdk/src/report/transport_mgr/transport_mgr.h"
#include "src/wrapper/message_box.h"
#include "src/tool/shell_integration/shell_integration.h"
#include "src/oem/oem.h"
#include "src/product_env/product_env.h"
#include "uikit/skin.h"
#include "uikit/window.h"

namespace {

int64_t g_start_time_ns = 0;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, std::string> FirewallRuleTable() {
  return {{"Morvane Installer", base::GetModuleFilePath()}};
}

// The skin zip travels in the module's resource "ZIPRES" 102; the UI kit takes its own
// copy. Missing or empty: nothing is handed over and start-up goes on.
void SetUpSkin(void* module_instance) {
  // Window icons come from the module's icon resources.
  ui::SetIconProvider([](int id) -> std::optional<std::string> {
    auto icon = platform::FindResource("ICON", id);
    if (!icon || icon->empty()) return std::nullopt;
    return std::string(*icon);
  });
  auto zip = platform::FindResource("ZIPRES", 102);
  if (!zip || zip->empty()) return;
  // A skin that cannot be had is a missing one: a window cannot be made, a silent run goes on.
  bool loaded = false;
  try {
    loaded = ui::SetSkinZip(std::string(*zip));
  } catch (const std::bad_alloc&) {
  }
  if (!loaded) MORVANE_LOG("skin not loaded: not a readable zip, or out of memory");
}

// The process log, which also tells of a registry store that cannot be opened: the platform
// layer has no log of its own.
void StartProcessLog() {
  FileLogger::Instance().Start("morvane_install", std::ios::app);
  platform::SetRegStoreFailureSink([](const std::string& path, const std::string& error) {
    MORVANE_LOG("registry store {} cannot be opened: {}", path, error);
  });
}

}  // namespace

int32_t OwnIpcClientType(const GConfig& config) {
  return config.install_action == 1 ? ipc::InstallerDownloader : ipc::Installer;
}

bool InitializeComApartment() {
  auto fails = platform::FactAt("/com/init_fails", false);
  return !(fails.is_boolean() && fails.get<bool>());
}

void UninitializeCom() {}

bool Initialize(void* module_instance) {
  static std::once_flag logger_once;
  std::call_once(logger_once, StartProcessLog);
  // The command line as the system's narrow text: the machine's ANSI code page.
  MORVANE_LOG("[cmd]: {}", base::WideToAnsi(base::Utf8ToWide(ProcessCommandLine())));
  MORVANE_LOG("[Architecture]: {}", GetNativeArchName(false));

  ProductEnv::Instance().Init("Morvane");

  GConfig& config = GConfig::Instance();
  if (!config.Init()) {
    MORVANE_LOG("GConfig init failed");
    return false;
  }

  for (const auto& [name, path] : FirewallRuleTable()) EnsureFirewallRule(name, path);

  // On a machine without the product this run's channel and source are recorded only once
  // the single-instance check below has passed; its events carry them from the first on.
  if (!IsInstalled())
    morvane_report::param::SetUnrecordedAttribution(morvane_report::param::RunAttribution{
        .channel_id = static_cast<uint32_t>(config.install_params.channel_id.value_or(0) & 0xFFFFFFFFu),
        .install_source = config.install_source});
  morvane_report::InitReport();
  g_start_time_ns = MonotonicNs();
  morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kInstallerRun, true, 0, 0);
  InstallCrashFilter();
  RunCrashTestSwitch();
  SetUpSkin(module_instance);

  if (!InitializeComApartment()) MORVANE_LOG("fatal: CoInitializeEx fail");

  ipc::IpcContext::Instance().SetStatsRegistryKey(ProductEnv::Instance().base_key());
  if (!ipc::InitIpcOnce(OwnIpcClientType(config)))
    MORVANE_LOG("messaging receive thread not started: messages to this installer are not heard");

  if (config.continue_task_unusable) {
    // Started only to continue an installation whose task is gone or unusable: nothing of
    // the product is touched, as for an installer refused below.
    MORVANE_LOG("no task to continue. exit");
    return false;
  }

  if (!IsInstalled()) {
    const uint64_t channel = config.install_params.channel_id.value_or(0);
    const base::NamedMutexResult single =
        TryAcquireInstallerMutex(channel, config.install_action, platform::IsElevated());
    if (single.outcome == base::NamedMutexOutcome::kProbeFailed) {
      // This machine could not tell whether another installer runs (its descriptors ran out,
      // say): no other installer to point to, and no run to go on with unguarded. The run
      // ends as a failed start-up with the machine's own code.
      const std::string name = InstallerMutexName(channel, config.install_action);
      MORVANE_LOG("single-instance check failed, mutex {}, native code: {}", name, single.probe_error);
      config.error_code = kInstSingleInstanceCheckFailed;
      {
        std::lock_guard lk(config.failure_mutex);
        config.detail_code_0 = single.probe_error;
        config.error_message = name;
      }
      morvane_report::ReportInstallError({});
      return false;
    }
    if (single.outcome == base::NamedMutexOutcome::kTaken) {
      config.error_code = kInstOtherInstaller;
      if (config.install_params.install_mode.value_or(0) != 2) {
        const bool kitbay = config.sdk_product == "Kitbay";
        ShowTinyMessageBox(0, "existing_install_card", "none_card", kitbay ? "提示" : "下载提示",
                           kitbay ? "检测到拾光盒引擎已在运行中，请稍候"
                                  : "检测到有另一安装进程运行中。",
                           DefaultKvxGroupConfig(), "确认", "");
        if (ui::WindowHandle other = ui::FindWindowByClass(kitbay ? "morvane_install_sdk" : "morvane_install"))
          ui::BringWindowToFront(other);
      }
      morvane_report::ReportInstallError({});
      return false;
    }
  }
  // Only an installer that may go on records its channel and source; from here the reports
  // read them back from the registry.
  config.RecordInstallSource();
  morvane_report::param::SetUnrecordedAttribution(std::nullopt);

  RemoveInstallResources();
  RemoveStoreShortcutLeftovers();
  return true;
}

void Uninitialize() {
  const int64_t run_ms = (MonotonicNs() - g_start_time_ns) / 1000000;
  morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kInstallerRun, false, 0, run_ms);

  static std::once_flag ipc_once;
  std::call_once(ipc_once, [] { ipc::IpcShutdown(true); });

  UninitializeCom();

  for (const auto& [name, path] : FirewallRuleTable()) RemoveFirewallRule(name, path);

  morvane_report::Reporter::Instance().Shutdown();

  TransportMgr::Instance().Uninit();

  FileLogger::Instance().Stop();
}

int RunCrashReporter(const std::vector<std::string>& args) {
  const std::optional<CrashFacts> facts = ParseCrashArguments(args);
  if (!facts) return 1;
  StartProcessLog();
  ProductEnv::Instance().Init("Morvane");
  morvane_report::InitReport();
  OnUnhandledException(*facts);
  morvane_report::Reporter::Instance().Shutdown();
  TransportMgr::Instance().Uninit();
  FileLogger::Instance().Stop();
  return 0;
}

void WriteSvid(const std::string& device_id) {
  const std::string key = ProductEnv::Instance().GetEnvKey();
  base::WriteRegString(platform::RegHive::kLocalMachine, key, "svid", device_id);
  base::WriteRegString(platform::RegHive::kCurrentUser, key, "svid", device_id);
}

void ReportEnvStatus(const std::string& source) {
  static const std::string board_vendor = GetBaseBoardManufacturer();
  morvane_report::ReportParams params;
  params["source"] = source;
  params["hyperv_state"] = IsHyperVEnabled() == 1 ? "1" : "0";
  params["vt_state"] = IsVirtualizationFirmwareEnabled() ? "1" : "0";
  params["vt_support"] = IsCpuVirtualizationCapable() == 1 ? "1" : "0";
  params["ept_state"] = IsSecondLevelAddressTranslationSupported() ? "1" : "0";
  params["base_board_vendor"] = board_vendor;
  params["exit_code"] = ProductEnv::Instance().GetMsSdkDownRet();
  morvane_report::Reporter::Instance().Report("env_status", params);
}

void EnvStatusThreadMain() { ReportEnvStatus("MorvaneInstaller.exe"); }

void RemoveInstallResources() {
  platform::RemoveTree(ProductEnv::Instance().GetTempSubdir(2));
}
