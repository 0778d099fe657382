// Stand-in for the installer's analytics-event builders that start-up and shut-down call,
// until the reporting subsystem replaces it under the same names. The common parameters
// are the real ones; `InitReport` configures and starts the report SDK, then the stand-in
// reporter and the one-shot probe thread. Any thread may call the builders.
#pragma once

#include <cstdint>
#include <string>

#include "src/neighbours/report/reporter.h"

namespace morvane_report {

void InitReport();
void AddCommonReportParams(ReportParams& params);
void ReportInstallerStage(int32_t stage, bool begin, int32_t component_type, int64_t duration_ms);
void ReportInstallError(const ReportParams& extra);
void ReportInstallComplete(int64_t duration_ms);
void ReportDownloadComplete(int64_t duration_ms);
// "installer_download_complete" for job states 2 to 4, else "installer_install_complete",
// with result "-1" (failed) or "-2" (cancelled).
void ReportFailed(int32_t state);
void ReportCanceled(int32_t state);
void ReportEngineInstallFailed(const std::string& message);
void ReportLaunchStore(bool result, const std::string& url);

}  // namespace morvane_report
