// Install-status records published to the store's SDK host (message 80001) and kept,
// normalised, in the local install-state table so a later process sees where an
// interrupted installation stopped.
//
// Called on the job's worker thread and on the downloader's progress task; nothing here
// keeps state between calls. Failures of the table or the sends are not reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ProgressInfo {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> jzwgamead_id;
  std::optional<std::string> jzwgamead_pos_id;
  std::optional<std::string> jzwgamead_scene_id;
  std::optional<std::string> jzwgamead_card_id;
  std::optional<int32_t> is_jzwgamead;
  std::optional<std::string> appname;
};

struct AppInstallStatus {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
};

nlohmann::json ProgressInfoToJson(const ProgressInfo& info);
nlohmann::json AppletReportInfoToJson(const AppletReportInfo& info);
nlohmann::json AppInstallStatusToJson(const AppInstallStatus& status);

// The copy to keep in the table ("Installed" or "paused"), or none for statuses not kept.
std::optional<AppInstallStatus> ToPersistedStatus(const AppInstallStatus& status);
// Keeps the normalised copy, then sends the record as given: message 80001 to the store SDK
// host, first in the global, then in the local namespace.
void PublishAppInstallStatus(const AppInstallStatus& status);
// Builds the record the jobs publish: "pkgname" is "com.vovavodi.install.<source>" for an
// SDK run, else the app id; percent 0 gives an empty percent text, any other "%f".
void SendInstallStatus(const std::string& status, bool sdk, const std::string& source, const std::string& app_id,
                       const std::string& recommend_id, float percent, const std::string& completed,
                       const std::string& total);
// The record SendInstallStatus publishes, for tests.
AppInstallStatus BuildInstallStatus(const std::string& status, bool sdk, const std::string& source,
                                    const std::string& app_id, const std::string& recommend_id, float percent,
                                    const std::string& completed, const std::string& total);
