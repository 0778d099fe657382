/*
 * Turns install-status records into JSON, stores a normalised copy in the install-state table and
 * sends the record over IPC. A job calls SendInstallStatus, which builds the record with
 * BuildInstallStatus and passes it to PublishAppInstallStatus. That function first asks
 * ToPersistedStatus whether and how the status is kept, saves that copy under its pkgname, and
 * then sends the record as given.
 */
#include "src/impl/install_status.h"

#include <fmt/format.h>

#include "src/config_table/config_table.h"
#include "src/global_config/install_state.h"
#include "src/ipc/ipc.h"

namespace {

template <typename T>
void PutOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  // A disengaged optional leaves the key out entirely rather than writing a JSON null.
  if (value) j[key] = *value;
}

}  // namespace

nlohmann::json ProgressInfoToJson(const ProgressInfo& info) {
  return {{"percent", info.percent},
          {"completed_length", info.completed_length},
          {"total_length", info.total_length},
          {"download_speed", info.download_speed}};
}

nlohmann::json AppletReportInfoToJson(const AppletReportInfo& info) {
  // Starting from an explicit object makes an info with nothing set serialise as {} instead of
  // null.
  nlohmann::json j = nlohmann::json::object();
  PutOptional(j, "from_source", info.from_source);
  PutOptional(j, "jzwgamead_id", info.jzwgamead_id);
  PutOptional(j, "jzwgamead_pos_id", info.jzwgamead_pos_id);
  PutOptional(j, "jzwgamead_scene_id", info.jzwgamead_scene_id);
  PutOptional(j, "jzwgamead_card_id", info.jzwgamead_card_id);
  PutOptional(j, "is_jzwgamead", info.is_jzwgamead);
  PutOptional(j, "appname", info.appname);
  return j;
}

nlohmann::json AppInstallStatusToJson(const AppInstallStatus& s) {
  nlohmann::json j = {{"pkgname", s.pkgname},
                      {"actualPkgname", s.actualPkgname},
                      {"percent", s.percent},
                      {"status", s.status},
                      {"completedLength", s.completedLength},
                      {"totalLength", s.totalLength},
                      {"downloadSpeed", s.downloadSpeed},
                      {"engineProgress", s.engineProgress}};
  PutOptional(j, "engine_name", s.engine_name);
  // gameType and installing_market start engaged (0 and false) in the struct, so these keys appear
  // unless a caller resets them.
  PutOptional(j, "gameType", s.gameType);
  PutOptional(j, "installing_market", s.installing_market);
  PutOptional(j, "last_modify_utc_ms", s.last_modify_utc_ms);
  PutOptional(j, "source", s.source);
  PutOptional(j, "code", s.code);
  PutOptional(j, "notify_source", s.notify_source);
  PutOptional(j, "recommend_id", s.recommend_id);
  // The nested objects come from their own converters and appear only when present.
  if (s.progress_info) j["progress_info"] = ProgressInfoToJson(*s.progress_info);
  PutOptional(j, "first_launch", s.first_launch);
  if (s.applet_report_info) j["applet_report_info"] = AppletReportInfoToJson(*s.applet_report_info);
  PutOptional(j, "from_source", s.from_source);
  return j;
}

std::optional<AppInstallStatus> ToPersistedStatus(const AppInstallStatus& status) {
  const std::string& s = status.status;
  AppInstallStatus copy = status;
  // The comparisons are exact and case-sensitive. For example, "LaunchError" is stored as
  // "Installed", "Installing" as "paused", and any unlisted text, including an empty status, gives
  // nullopt.
  if (s == "Installed" || s == "paused") return copy;
  if (s == "NeedUpdate" || s == "BeginLaunch" || s == "CompleteLaunch" || s == "LaunchError") {
    copy.status = "Installed";
    return copy;
  }
  if (s == "BeginInstall" || s == "InstallError" || s == "Installing" || s == "BeginUninstall" ||
      s == "UnInstalling" || s == "UnInstallError" || s == "active" || s == "error" || s == "complete") {
    copy.status = "paused";
    return copy;
  }
  return std::nullopt;
}

void PublishAppInstallStatus(const AppInstallStatus& status) {
  if (auto kept = ToPersistedStatus(status)) {
    // Nothing is saved when the table cannot be opened or the status is not kept. Either way, the
    // send below still happens.
    if (auto db = OpenInstallStatesDb()) SaveInstallState(*db, kept->pkgname, AppInstallStatusToJson(*kept));
  }
  // The packet carries the unnormalised record, so receivers see statuses such as "Installing"
  // that the table stores as "paused".
  auto packet = ipc::MakeIpcPacket(ipc::IpcContext::Instance().own_type(), ipc::VovavOdi, 80001,
                                   AppInstallStatusToJson(status), false);
  // The same packet goes out twice, once with each flag value.
  ipc::IpcSend(packet, true);
  ipc::IpcSend(packet, false);
}

AppInstallStatus BuildInstallStatus(const std::string& status, bool sdk, const std::string& source,
                                    const std::string& app_id, const std::string& recommend_id, float percent,
                                    const std::string& completed, const std::string& total) {
  AppInstallStatus s;
  // For an SDK run app_id is ignored; with source "abc" the name is the prefix followed by "abc".
  s.pkgname = sdk ? fmt::format("{}{}", kSdkSelfInstallPrefix, source) : app_id;
  s.source = source;
  s.status = status;
  s.completedLength = completed;
  s.totalLength = total;
  // fmt's {:f} prints six decimals, so 12.5 becomes "12.500000"; exactly 0 leaves the text empty
  // rather than "0.000000".
  s.percent = percent != 0 ? fmt::format("{:f}", static_cast<double>(percent)) : std::string();
  // These two fields are set to the same values for every record built here, whatever the caller
  // passes.
  s.installing_market = true;
  s.notify_source = 2;
  s.recommend_id = recommend_id;
  return s;
}

void SendInstallStatus(const std::string& status, bool sdk, const std::string& source, const std::string& app_id,
                       const std::string& recommend_id, float percent, const std::string& completed,
                       const std::string& total) {
  PublishAppInstallStatus(BuildInstallStatus(status, sdk, source, app_id, recommend_id, percent, completed, total));
}
