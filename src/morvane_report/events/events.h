// The builders of the installer's analytics events: the 17 common parameters that describe
// the installation being made, the exposures and clicks of the window's cards and message
// boxes ("dt_imp", "dt_imp_end", "dt_clck"), the failure event ("dt_error"), the stage
// timings ("installer_stage"), the download and install milestones, the engine's failure,
// the self-update, the store launch and the choice of the install drive.
//
// Each builder fills a parameter map (the caller's, or a fresh one; a key already present is
// overwritten), adds the common parameters unless said otherwise and hands the event to
// Reporter::Report. All values are text: numbers in decimal, flags "1" or "0", durations in
// whole milliseconds, "error_code" the configuration's result code at that moment.
//
//   ReportInstallerStage(InstallerStage::kDownload, true, 2, 0);
//     -> "installer_stage" {"state":"1","begin":"1","type":"2","duration":"0","error_code":"0", common...}
//   ReportClick("install_start_card", "expand_btn", {});
//     -> "dt_clck" {"page_id":"popup_install","card_id":"install_start_card","element_id":"expand_btn", common...}
//
// Threads: the card and click builders on the UI thread, the stage and milestone builders on
// the job's thread, the rest where their callers run; they only read the configuration (the
// experiment id under its own lock) and keep no state, so any thread may call. Nothing here
// fails: a missing value gives its default text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "src/morvane_report/reporter/reporter.h"

namespace morvane_report {

// Common parameters and card events.

// "appid", "apptype", "channel_id", "build_id", "installer_version", "from_source",
// "new_install", "exp_id", "sdk_product", "engine_type", "brand_code" ("0"), "disk_strategy",
// "is_relate_engine", "is_request_envtest", "is_show_progress", "from", "is_update".
void AddCommonReportParams(ReportParams& params);
// The configuration's result code now, as the events' "error_code" text.
std::string ErrorCodeText();
// "dt_imp" (shown) or "dt_imp_end" (hidden) of one element of a card; hiding
// "installing_card" adds "error_code" and "duration_time".
void ReportCardExposure(bool shown, const std::string& card_id, const std::string& element_id,
                        ReportParams params);
// The same with "legacy".
void ReportCardExposureLegacy(bool shown, const std::string& card_id, const std::string& element_id, bool legacy,
                              ReportParams params);
// "dt_clck" of one element; the legacy form adds "legacy".
void ReportClick(const std::string& card_id, const std::string& element_id, ReportParams params);
void ReportClickLegacy(const std::string& card_id, const std::string& element_id, bool legacy,
                       ReportParams params);
// "close_btn" then "mini_btn" of the card, each with "legacy".
void ReportWindowButtonsExposure(bool shown, const std::string& card_id, bool legacy);

// One event per element of the card, in the card's order.
void ReportStartCardExposure(bool shown, bool legacy);
void ReportCustomCardExposure(bool shown);
void ReportInstallingCardExposure(bool shown);
void ReportCompleteCardExposure(bool shown, bool legacy);
// The SDK page's cards, always hidden.
void ReportSdkStartCardExposure(bool legacy);
void ReportSdkInstallingCardExposure();

// The front end's card record: the card on show and the legacy flag it was shown with.
struct ReportCard {
  ReportCard(std::string id, bool legacy_flag = false) : card_id(std::move(id)), legacy(legacy_flag) {}
  ReportCard(const char* id, bool legacy_flag = false) : card_id(id), legacy(legacy_flag) {}
  std::string card_id;
  bool legacy = false;
};
// The card reporter of the page and card, hidden; cards without one report nothing.
void ReportCardHidden(const ReportCard& card);

// Every element of a message box (or of the feedback box "install_feedback_tip_card"), each
// with "source_card_id" and "error_code".
void ReportFeedbackBoxExposure(bool shown, const std::string& card_id, const std::string& source_card_id);
// "dt_clck" of a box element with "source_card_id" and "error_code"; "confirm_btn" of
// "quit_install_card" also "duration_time".
void ReportFeedbackClick(const std::string& card_id, const std::string& source_card_id,
                         const std::string& element_id, ReportParams params);
// "dt_error": the page, "installing_card", the current component, the result code with its
// four detail codes and three texts, and the job's elapsed milliseconds.
void ReportInstallError(ReportParams params);

// Stages, downloads, installs, updates and the store launch.

// `event` with `params` and the common parameters: the events that callers make without a
// builder of their own ("installer_request_start", "installer_download_start",
// "installer_install_start", "engine_install", "engine_installed", "installer_update_begin",
// and "common_action" with its "state").
void ReportWithCommonParams(const std::string& event, ReportParams params = {});

// The value of "state" of "installer_stage". 2 is not used.
enum class InstallerStage : int32_t {
  kInstallerRun = 0,  // the whole run: begin at start-up, end at shut-down
  kDownload = 1,      // one component's download
  kInstall = 3,       // one component's unpacking and setup
  kStartPage = 4,     // the window's start page: its end only
};

// "installer_stage": "state", "begin", "type", "duration", "error_code".
void ReportInstallerStage(InstallerStage stage, bool begin, int32_t component_type, int64_t duration_ms);
// "installer_download_complete" / "installer_install_complete": "error_code", "result" "0",
// "duration".
void ReportDownloadComplete(int64_t duration_ms);
void ReportInstallComplete(int64_t duration_ms);
// The download event when the job state before the failure (cancel) was 2, 3 or 4, else the
// install event; "error_code" and "result" "-1" ("-2"), no duration.
void ReportFailed(int32_t state);
void ReportCanceled(int32_t state);
// "engine_install_failed" with "msg".
void ReportEngineInstallFailed(const std::string& message);
// "installer_update_end" with "result": 0 newer installer started, 1 its download failed,
// 2 starting it failed.
void ReportUpdateEnd(int32_t result);
// "installer_update_exception" with "type": 1 going on with this installer, 2 the
// single-instance mutex not obtained again, 3 no message from the newer installer in 5 s.
void ReportUpdateException(int32_t type);
// "installer_launch_store" with "result" and the pseudo-protocol URL as "protocol".
void ReportLaunchStore(bool result, const std::string& protocol);
// "install_to_disk_event": "drive_letter", "is_ssd", "is_current_disk_content_sufficient",
// "is_recommended_drive_letter", "pkgname", "drive_current_storage".
void ReportInstallToDisk(const std::string& drive_letter, bool ssd, bool enough_space, bool recommended,
                         const std::string& pkgname, const std::string& drive_size);

// "MorvaneInstaller.exe_is_installing": the named mutex held while a first install runs.
std::string InstallingMutexName();

}  // namespace morvane_report
