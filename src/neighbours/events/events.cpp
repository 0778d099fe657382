/*
 * Builds the installer's analytics events. Each Report function fills a string map with its own
 * fields, merges in the shared install parameters through AddCommonReportParams, and hands the map
 * to the reporter singleton. InitReport has to run first: it starts the report SDK with settings
 * read from the registry and the product's app-data folder, starts the reporter's pool, and once
 * per process launches a detached thread that runs the virtualization and graphics probes after
 * half a second. Every event reads GConfig when it is sent, so its fields show the configuration
 * at that moment.
 */
#include "src/neighbours/events/events.h"

#include <mutex>
#include <thread>

#include "src/common/graphics/graphic_info_detector.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/common/virtualization/vt_driver_probe.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/base/registry/registry.h"
#include "src/logger/file_logger.h"
#include "src/machine_facts/machine_facts.h"
#include "src/product_env/product_env.h"

namespace morvane_report {

namespace {

// The probe thread's work: the Hyper-V and VT states for the product's other programs
// (not on Windows 7), then the graphics record marked ready (on every version).
void StoreVirtualizationStates() {
  StoreHyperVAndVtStates();
  GraphicInfoDetector::Instance().UpdateOpenglInfo();
}

// The report SDK's configuration: the application key is the one the device-identifier
// library gets too (a deployment setting); debug mode follows the product key's
// "DEV_enable_tolvex_debug" (1 only); the queue lives in the product's "db" folder.
TolvexConfig ReportSdkConfig() {
  TolvexConfig config;
  config.app_key = sarvo_tesk::ReportAppKey();
  config.transport = 1;
  config.debug = base::ReadRegDword(platform::RegHive::kLocalMachine,
                                    ProductEnv::Instance().GetRegKey(ComponentType::kOther),
                                    "DEV_enable_tolvex_debug", 0) == 1;
  // Index 4 of GetAppDataSubdir is the "db" entry, and true creates the folder when it is missing,
  // before the SDK is pointed at it.
  config.db_path = ProductEnv::Instance().GetAppDataSubdir(4, true);
  config.storage_enabled = 1;
  config.uninit_wait_ms = 1000;
  return config;
}

}  // namespace

void InitReport() {
  const TolvexConfig config = ReportSdkConfig();
  // The SDK is initialised before the reporter starts, so the reporter's later
  // TolvexClient::Report calls come after InitSDK.
  TolvexClient::InitSDK(config);
  MORVANE_LOG("report sdk started, queue folder: {}", config.db_path);
  Reporter::Instance().Init();
  // call_once keeps a repeated InitReport from starting a second probe thread; the SDK start and
  // Reporter::Init still run on every call, and Init creates its pool only once.
  static std::once_flag probe_once;
  std::call_once(probe_once, [] {
    // Detached and never joined, so the process may end before or during the probes.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      StoreVirtualizationStates();
    }).detach();
  });
}

// Assigning overwrites keys the caller already set, so a caller's key that shares a name with a
// common one is replaced. Absent optional install parameters become "" or "0"; for example, no
// channel_id gives "channel_id" = "0".
void AddCommonReportParams(ReportParams& params) {
  GConfig& c = GConfig::Instance();
  const InstallParams& p = c.install_params;
  params["appid"] = p.app_id.value_or("");
  params["apptype"] = std::to_string(static_cast<uint32_t>(p.app_type.value_or(0)));
  params["channel_id"] = std::to_string(p.channel_id.value_or(0));
  params["build_id"] = std::to_string(p.build_id.value_or(0));
  params["installer_version"] = p.version.value_or("");
  params["from_source"] = c.install_source;
  // Inverted: "1" means IsInstalled() returned false when the event was built.
  params["new_install"] = IsInstalled() ? "0" : "1";
  params["exp_id"] = GetExperimentId();
  params["sdk_product"] = c.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(c.engine_type));
  params["brand_code"] = "0";
  params["disk_strategy"] = std::to_string(c.disk_strategy);
  // Each control flag is masked out of ctrl_flags and sent as its own "0" or "1" field.
  params["is_relate_engine"] = (c.ctrl_flags & kCtrlRelateEngine) ? "1" : "0";
  params["is_request_envtest"] = (c.ctrl_flags & kCtrlRequestEnvTest) ? "1" : "0";
  params["is_show_progress"] = (c.ctrl_flags & kCtrlShowProgress) ? "1" : "0";
  params["from"] = std::to_string(c.from);
  params["is_update"] = c.use_outer_resource ? "1" : "0";
}

// error_code is the global value at the moment of the call, not one tied to this stage or
// component.
void ReportInstallerStage(int32_t stage, bool begin, int32_t component_type, int64_t duration_ms) {
  ReportParams params;
  params["state"] = std::to_string(stage);
  params["begin"] = begin ? "1" : "0";
  params["type"] = std::to_string(component_type);
  params["duration"] = std::to_string(duration_ms);
  params["error_code"] = std::to_string(GConfig::Instance().error_code);
  AddCommonReportParams(params);
  Reporter::Instance().Report("installer_stage", params);
}

void ReportInstallError(const ReportParams& extra) {
  GConfig& c = GConfig::Instance();
  ReportParams params;
  params["page_id"] = c.install_ui == 1 ? "popup_sdk_install" : "popup_install";
  params["card_id"] = "installing_card";
  params["current_component"] = c.current_component;
  params["error_code"] = std::to_string(c.error_code);
  params["detail_code_0"] = std::to_string(c.detail_code_0);
  params["detail_code_1"] = std::to_string(c.detail_code_1);
  params["detail_code_2"] = std::to_string(c.detail_code_2);
  params["detail_code_3"] = std::to_string(c.detail_code_3);
  params["error_message"] = c.error_message;
  params["error_message_1"] = c.error_message_1;
  params["error_message_2"] = c.error_message_2;
  // Integer division by 10000; for example, an install_elapsed of 123456789 is sent as "12345".
  params["duration_time"] = std::to_string(c.install_elapsed / 10000);
  // Extra keys are copied after the error fields, so they replace any error field with the same
  // name; AddCommonReportParams then runs last and wins for the common keys.
  for (const auto& [k, v] : extra) params[k] = v;
  AddCommonReportParams(params);
  Reporter::Instance().Report("dt_error", params);
}

namespace {

// When with_duration is false, the duration key is left out entirely rather than sent as 0.
void ReportResult(const char* event, const std::string& result, int64_t duration_ms, bool with_duration) {
  ReportParams params;
  params["error_code"] = std::to_string(GConfig::Instance().error_code);
  params["result"] = result;
  if (with_duration) params["duration"] = std::to_string(duration_ms);
  AddCommonReportParams(params);
  Reporter::Instance().Report(event, params);
}

// States 2, 3 and 4 map to the download event; for example, state 5 or -1 gives the install event.
const char* CompleteEventOfState(int32_t state) {
  return state >= 2 && state <= 4 ? "installer_download_complete" : "installer_install_complete";
}

}  // namespace

void ReportInstallComplete(int64_t duration_ms) {
  ReportResult("installer_install_complete", "0", duration_ms, true);
}

void ReportDownloadComplete(int64_t duration_ms) {
  ReportResult("installer_download_complete", "0", duration_ms, true);
}

void ReportFailed(int32_t state) { ReportResult(CompleteEventOfState(state), "-1", 0, false); }

void ReportCanceled(int32_t state) { ReportResult(CompleteEventOfState(state), "-2", 0, false); }

void ReportEngineInstallFailed(const std::string& message) {
  ReportParams params;
  params["msg"] = message;
  AddCommonReportParams(params);
  Reporter::Instance().Report("engine_install_failed", params);
}

void ReportLaunchStore(bool result, const std::string& url) {
  ReportParams params;
  params["result"] = result ? "1" : "0";
  params["protocol"] = url;
  AddCommonReportParams(params);
  Reporter::Instance().Report("installer_launch_store", params);
}

}  // namespace morvane_report
