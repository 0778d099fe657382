/*
 * Builds the store's pseudo-protocol URLs from the global install configuration and hands one to
 * the store. GetExtraInfo, GetApkChannel and GetReportInfoJson each parse the install-source JSON
 * afresh, falling back to null, "" or the bare control flags on any JSON error. The Build
 * functions combine these with install parameters into percent-encoded queries; the Launch
 * functions pass a URL to LaunchMarketEx, which messages a running store and otherwise starts the
 * store executable.
 */
#include "src/tool/launch_market/launch_market.h"

#include <fmt/format.h>

#include <map>

#include "src/base/process/process.h"
#include "src/base/process/strings.h"
#include "src/base/text/json.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/ipc/client_type.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/tool/check_environment/check_environment.h"

namespace {

constexpr const char* kStoreExe = "MorvaneStore.exe";
// Message id of the pseudo-protocol request to a running store.
constexpr int32_t kPseudoProtocolMessage = 10003;

std::string Enc(std::string_view text) { return base::UrlEncode(text); }

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string ReportFlagsText() {
  nlohmann::json flags;
  // Only the control-flag bits, without any "report_info" from the install JSON;
  // BuildInstallAppUrl uses this, the other builders use GetReportInfoJson.
  ReportFlagsToJson(flags, GetCtrlFlagBits());
  return base::DumpJson(flags);
}

// The extra info with "source": "installer" (and "show_env_check" when given); left as it
// is, with a log line, when it is neither an object nor null.
std::string ExtraInfoText(std::optional<bool> show_env_check) {
  // A null extra info becomes an object here on the first key insert; an array, text or number
  // throws and is sent unchanged.
  nlohmann::json extra = GetExtraInfo();
  try {
    extra["source"] = "installer";
    if (show_env_check) extra["show_env_check"] = *show_env_check;
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("json insert fail, message: {}", e.what());
  }
  return base::DumpJson(extra);
}

// Defaults when absent: channel 0 and client type -1.
uint64_t ChannelId() { return Config().install_params.channel_id.value_or(0); }
int32_t ClientType() { return Config().install_params.client_type.value_or(-1); }

}  // namespace

nlohmann::json GetExtraInfo() {
  const std::string& source = Config().install_source;
  // No install source: null, without parsing.
  if (source.empty()) return nullptr;
  try {
    nlohmann::json j = base::ParseJson(source);
    // Returned as found, of any type; a non-object root or a missing key gives null.
    if (j.is_object() && j.contains("extra_info")) return j["extra_info"];
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("json parse fail, message: {}", e.what());
  }
  return nullptr;
}

std::string GetApkChannel() {
  const nlohmann::json extra = GetExtraInfo();
  try {
    // A non-text "apk_channel" throws in get and ends as "" through the catch.
    if (extra.is_object() && extra.contains("apk_channel")) return extra["apk_channel"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("json parse fail, message: {}", e.what());
  }
  return {};
}

std::string GetReportInfoJson() {
  nlohmann::json flags;
  ReportFlagsToJson(flags, GetCtrlFlagBits());
  const std::string& source = Config().install_source;
  if (!source.empty()) {
    try {
      nlohmann::json j = base::ParseJson(source);
      if (j.is_object() && j.contains("report_info")) {
        const nlohmann::json& info = j["report_info"];
        // Thrown so a non-object "report_info" takes the same logged fallback as a parse error.
        if (!info.is_object()) throw nlohmann::json::type_error::create(302, "report_info is not an object", nullptr);
        // Keys of "report_info" override the flag bits; a null value there removes that flag key.
        flags.merge_patch(info);
      }
    } catch (const nlohmann::json::exception& e) {
      MORVANE_LOG("json parse fail, message: {}", e.what());
      // Rebuilt so the result is the bare control flags, whatever the failed step left in `flags`.
      ReportFlagsToJson(flags, GetCtrlFlagBits());
    }
  }
  return base::DumpJson(flags);
}

std::string BuildInstallAppUrl(bool show_env_check) {
  GConfig& c = Config();
  return fmt::format(
      "morvane://app/installAndNoticeDownloader?ovk_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      ChannelId(), Enc(c.install_params.app_id.value_or("")), c.install_params.app_type.value_or(0),
      Enc(GetApkChannel()), ClientType(), Enc(ExtraInfoText(show_env_check)), Enc(ReportFlagsText()),
      Bool(!IsInstalled()));
}

std::string BuildWithAppUrl() {
  GConfig& c = Config();
  const ReportFlags bits = GetCtrlFlagBits();
  // Silent when pullup type is 2, or either flag is set; an absent pullup type counts as 1.
  const bool silent = c.install_params.pullup_type.value_or(1) == 2 || bits.is_relate_engine || bits.is_show_progress;
  // An absent app pullup type is sent as 2.
  const int32_t app_pullup = c.install_params.app_pullup_type ? *c.install_params.app_pullup_type : 2;
  return fmt::format(
      "morvane://app/callAppAutoAdaptiveEnv?ovk_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      ChannelId(), Enc(c.install_params.app_id.value_or("")), c.install_params.app_type.value_or(0),
      Enc(ExtraInfoText(std::nullopt)), Enc(GetReportInfoJson()), silent ? 1 : 0, app_pullup, ClientType(),
      Enc(c.window_config), Bool(!IsInstalled()));
}

std::string BuildWindowActiveUrl() {
  return fmt::format("morvane://client/windowActive?ovk_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
                     ChannelId(), Enc(GetReportInfoJson()), Config().install_params.pullup_type.value_or(1) != 1 ? 1 : 0,
                     ClientType());
}

bool LaunchMarketInstallApp(bool show_env_check) {
  const std::string url = BuildInstallAppUrl(show_env_check);
  MORVANE_LOG("send install app protocol {}", url);
  // Same silence rule as the window-active URL: only a pullup type set to something other than 1.
  return LaunchMarketEx(url, Config().install_params.pullup_type.value_or(1) != 1);
}

bool LaunchMarketWithApp(std::string& url) {
  url = BuildWithAppUrl();
  return LaunchMarketEx(url, Config().install_params.pullup_type.value_or(1) != 1);
}

bool LaunchMarketWindowActive(std::string& url) {
  url = BuildWindowActiveUrl();
  return LaunchMarketEx(url, Config().install_params.pullup_type.value_or(1) != 1);
}

bool LaunchMarketEx(const std::string& url, bool silent) {
  // A process id of 0 means no store is running, so the message is skipped and the store is
  // started.
  if (base::FindProcessIdByName(kStoreExe) != 0) {
    const auto packet = ipc::MakeOwnIpcPacket(ipc::AppStore, kPseudoProtocolMessage, {{"content", url}}, true);
    // Only the first IPC mode is tried; a failed send falls through to starting the store.
    if (ipc::IpcSend(packet, true)) return true;
    MORVANE_LOG("ipc pseudo protocol fail, protocol_string: {}", url);
  }
  std::map<std::string, std::string> options = {{"from", "1002"}, {"pseudo-protocol", url}};
  // "silent" carries no value; its presence alone is the option.
  if (silent) options["silent"] = "";
  const std::string store =
      ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, true) + "\\" + kStoreExe;
  const uint32_t rc = base::ShellExecuteAndWait(store, base::BuildCommandLine(options), false, "", 1, 0);
  // Any nonzero result from starting the store is a failed launch.
  if (rc != 0) {
    MORVANE_LOG("execute store fail, error_code: {}, protocol_string: {}", rc, url);
    return false;
  }
  return true;
}
