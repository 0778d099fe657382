// The events of the installer's stages, downloads, installs, self-update, store launch and
// drive choice.
#include <fmt/format.h>

#include "src/global_config/global_config.h"
#include "src/morvane_report/events/events.h"

namespace morvane_report {

// Reads the configuration's result code at the moment of the call, so events built at different
// moments of one run may carry different codes.
std::string ErrorCodeText() { return std::to_string(GConfig::Instance().error_code.load()); }

namespace {

// Job states 2 to 4 belong to the download stage.
const char* CompletionEventOfState(int32_t state) {
  // ReportFailed(3) reports "installer_download_complete" with "result" "-1"; a state of 1 or 5
  // falls to "installer_install_complete".
  return state >= 2 && state <= 4 ? "installer_download_complete" : "installer_install_complete";
}

// A null `duration_ms` leaves the "duration" key out altogether, as failures and cancels do; the
// common parameters are added afterwards by ReportWithCommonParams.
void ReportResult(const char* event, const char* result, const int64_t* duration_ms) {
  ReportParams params;
  params["error_code"] = ErrorCodeText();
  params["result"] = result;
  if (duration_ms) params["duration"] = std::to_string(*duration_ms);
  ReportWithCommonParams(event, std::move(params));
}

}  // namespace

// `params` arrives by value, so the common parameters go into this copy and the caller's map stays
// as it was.
void ReportWithCommonParams(const std::string& event, ReportParams params) {
  AddCommonReportParams(params);
  Reporter::Instance().Report(event, params);
}

void ReportInstallerStage(InstallerStage stage, bool begin, int32_t component_type, int64_t duration_ms) {
  ReportParams params;
  // The enum's number becomes the text: ReportInstallerStage(InstallerStage::kInstall, false, 5,
  // 1200) gives "state" "3", "begin" "0", "type" "5", "duration" "1200".
  params["state"] = std::to_string(static_cast<int32_t>(stage));
  params["begin"] = begin ? "1" : "0";
  params["type"] = std::to_string(component_type);
  params["duration"] = std::to_string(duration_ms);
  params["error_code"] = ErrorCodeText();
  ReportWithCommonParams("installer_stage", std::move(params));
}

void ReportDownloadComplete(int64_t duration_ms) {
  ReportResult("installer_download_complete", "0", &duration_ms);
}

void ReportInstallComplete(int64_t duration_ms) { ReportResult("installer_install_complete", "0", &duration_ms); }

void ReportFailed(int32_t state) { ReportResult(CompletionEventOfState(state), "-1", nullptr); }

void ReportCanceled(int32_t state) { ReportResult(CompletionEventOfState(state), "-2", nullptr); }

void ReportEngineInstallFailed(const std::string& message) {
  ReportParams params;
  // The common parameters go in first and "msg" after them, so "msg" replaces any common key of
  // that name.
  AddCommonReportParams(params);
  params["msg"] = message;
  Reporter::Instance().Report("engine_install_failed", params);
}

void ReportUpdateEnd(int32_t result) {
  // The braced list builds the map directly; ReportUpdateEnd(2) sends "result" "2".
  ReportWithCommonParams("installer_update_end", {{"result", std::to_string(result)}});
}

void ReportUpdateException(int32_t type) {
  ReportWithCommonParams("installer_update_exception", {{"type", std::to_string(type)}});
}

void ReportLaunchStore(bool result, const std::string& protocol) {
  // The protocol text is sent as given, without cutting.
  ReportWithCommonParams("installer_launch_store", {{"result", result ? "1" : "0"}, {"protocol", protocol}});
}

void ReportInstallToDisk(const std::string& drive_letter, bool ssd, bool enough_space, bool recommended,
                         const std::string& pkgname, const std::string& drive_size) {
  ReportParams params;
  params["drive_letter"] = drive_letter;
  params["is_ssd"] = ssd ? "1" : "0";
  params["is_current_disk_content_sufficient"] = enough_space ? "1" : "0";
  params["is_recommended_drive_letter"] = recommended ? "1" : "0";
  params["pkgname"] = pkgname;
  params["drive_current_storage"] = drive_size;
  ReportWithCommonParams("install_to_disk_event", std::move(params));
}

// Joins the two parts with an underscore, giving "MorvaneInstaller.exe_is_installing".
std::string InstallingMutexName() { return fmt::format("{}_{}", "MorvaneInstaller.exe", "is_installing"); }

}  // namespace morvane_report
