#include "src/tool/self_update/self_update.h"

#include <algorithm>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/text/json.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "src/logger/file_logger.h"
#include "src/logger/log_text.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/morvane_report/http/env_info.h"
#include "src/morvane_report/http/winhttp_client.h"
#include "src/product_env/product_env.h"

using morvane_report::HttpResponse;

namespace {

// A policy number: a boolean as 0 or 1, a fraction cut to an integer; a number with no 32-bit
// value (4294967297 would wrap to 1, "take over") refuses the policy.
int32_t PolicyNumber(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return base::JsonIntegerOrThrow<int32_t>(v, true);
}

}  // namespace

void DownloaderPolicyFromJson(const nlohmann::json& j, DownloaderPolicy& policy) {
  DownloaderPolicy p;
  p.need_update = PolicyNumber(j.at("need_update"));
  p.policy_id = PolicyNumber(j.at("policy_id"));
  p.supply_id = PolicyNumber(j.at("supply_id"));
  p.download_url = j.at("download_url").get<std::string>();
  p.md5 = j.at("md5").get<std::string>();
  policy = std::move(p);
}

nlohmann::json BuildSelfUpdateRequest() {
  GConfig& config = GConfig::Instance();
  return nlohmann::json{
      {"env_info", morvane_report::EnvInfoToJson(morvane_report::GetEnvInfo())},
      {"report_data", config.install_source},
      {"version", config.install_params.version.value_or("")},
      {"enableNewPolicy", true},
  };
}

std::optional<DownloaderPolicy> GetInstallerUpdateInfo() {
  const std::string url = morvane_report::BackendUrl(morvane_report::kDownloaderPolicyPath);
  std::string body;
  try {
    body = base::DumpJson(BuildSelfUpdateRequest());
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  MORVANE_LOG("self update req: {}", body);
  HttpResponse response = morvane_report::CurlPost(url, body, 0, 0);
  if (morvane_report::PostFailed(response)) {
    response = morvane_report::WinHttpPostJson(url, body, "");
    if (morvane_report::PostFailed(response)) {
      MORVANE_LOG("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return std::nullopt;
    }
  }
  MORVANE_LOG("self update body: {}", OutsideTextForLog(response.body));
  try {
    nlohmann::json answer = base::ParseJson(response.body);
    if (answer.value("msg", nlohmann::json()).get<std::string>() != "SUCCESS") return std::nullopt;
    DownloaderPolicy policy;
    DownloaderPolicyFromJson(answer.at("data"), policy);
    return policy;
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

bool IsMd5Text(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::pair<std::string, bool> GetLatestInstaller(const std::string& url, const std::string& md5) {
  // The MD5 names a folder: anything but hex digits could lead the path elsewhere.
  if (!IsMd5Text(md5)) {
    MORVANE_LOG("installer md5 invalid: {}", OutsideTextForLog(md5));
    return {std::string(), false};
  }
  const std::string folder =
      platform::JoinPath(platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "install_update"), md5);
  const std::string target = platform::JoinPath(folder, "MorvaneInstaller.exe");
  MORVANE_LOG("expect target {}", target);
  platform::CreateDirectories(folder);
  const std::string expected = platform::ToLowerAscii(md5);
  if (platform::PathExists(target)) {
    MORVANE_LOG("target install exist");
    std::string actual = platform::ToLowerAscii(base::Md5HexOfFile(target));
    if (actual == expected) {
      MORVANE_LOG("target install md5 check success");
      return {target, true};
    }
    MORVANE_LOG("target install md5 check failed {} {}", actual, OutsideTextForLog(expected));
  }
  MORVANE_LOG("download latest installer");
  HttpResponse response = morvane_report::CurlDownloadToFile(url, target);
  if (morvane_report::TransferFailed(response)) {
    response = morvane_report::WinHttpGet(url, target);
    if (morvane_report::TransferFailed(response)) {
      MORVANE_LOG("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return {std::string(), false};
    }
  }
  // Whatever came down must be the installer the policy names before anyone starts it.
  std::string actual = platform::ToLowerAscii(base::Md5HexOfFile(target));
  if (actual != expected) {
    MORVANE_LOG("downloaded installer md5 check failed {} {}", actual, OutsideTextForLog(expected));
    platform::DeleteFileAt(target);
    return {std::string(), false};
  }
  return {target, true};
}

std::string BuildInstallerResPath(const std::string& sub, const std::string& name) {
  std::string path = platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "installer_res");
  return platform::JoinPath(platform::JoinPath(path, sub), name);
}
