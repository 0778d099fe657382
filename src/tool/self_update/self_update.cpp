#include "src/tool/self_update/self_update.h"

#include <algorithm>

#include "platform/core/file.h"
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

namespace {

constexpr const char* kInstallerName = "MorvaneInstaller.exe";
// Beside a newer installer that was started and failed: its MD5 is not started again.
constexpr const char* kFailedMark = "MorvaneInstaller.exe.failed";

std::string InstallUpdateFolder() {
  return platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "install_update");
}

std::string InstallerFolder(const std::string& md5) { return platform::JoinPath(InstallUpdateFolder(), md5); }

// Opens the file at `target` and checks it: a regular file of this user with no other name
// (no link to it from elsewhere), whose bytes, read from the open file, have the MD5
// `expected`, and that the name still names once they are read. On success the file stays
// open in `file` and `actual` is empty; otherwise `actual` is the digest found ("changed"
// when the name was given to another file during the check).
bool OpenCheckedInstaller(const std::string& target, const std::string& expected, platform::File* file,
                          std::string* actual) {
  platform::File::Options options;
  options.no_follow = true;
  options.regular_only = true;
  if (file->Open(target, platform::File::Mode::kRead, options) != 0) {
    *actual = "null";
    return false;
  }
  if (!file->IsPrivateRegularFile()) {
    *actual = "not private";
  } else {
    *actual = platform::ToLowerAscii(base::Md5HexOfOpenFile(*file));
    if (*actual == expected && !file->NamesFile(target)) *actual = "changed";
  }
  if (*actual == expected) {
    actual->clear();
    return true;
  }
  file->Close();
  return false;
}

}  // namespace

std::pair<std::string, bool> GetLatestInstaller(const std::string& url, const std::string& md5,
                                                platform::File* opened) {
  // The MD5 names a folder: anything but hex digits could lead the path elsewhere.
  if (!IsMd5Text(md5)) {
    MORVANE_LOG("installer md5 invalid: {}", OutsideTextForLog(md5));
    return {std::string(), false};
  }
  const std::string folder = InstallerFolder(md5);
  const std::string target = platform::JoinPath(folder, kInstallerName);
  MORVANE_LOG("expect target {}", target);
  if (InstallerFailedBefore(md5)) {
    MORVANE_LOG("installer {} failed before. not used again", OutsideTextForLog(md5));
    return {std::string(), false};
  }
  platform::CreateDirectories(folder);
  // Only this account may change what lies there between the check and the start.
  if (platform::MakeFolderPrivate(InstallUpdateFolder()) != 0 || platform::MakeFolderPrivate(folder) != 0) {
    MORVANE_LOG("installer folder is not private: {}", folder);
    return {std::string(), false};
  }
  const std::string expected = platform::ToLowerAscii(md5);
  platform::File file;
  std::string actual;
  if (platform::PathExists(target)) {
    MORVANE_LOG("target install exist");
    if (OpenCheckedInstaller(target, expected, &file, &actual)) {
      MORVANE_LOG("target install md5 check success");
      if (opened) *opened = std::move(file);
      return {target, true};
    }
    MORVANE_LOG("target install md5 check failed {} {}", actual, OutsideTextForLog(expected));
    // Written afresh, never through whatever stands there (a link's target included).
    platform::DeleteFileAt(target);
  }
  MORVANE_LOG("download latest installer");
  HttpResponse response = morvane_report::CurlDownloadToFile(url, target);
  if (morvane_report::TransferFailed(response)) {
    response = morvane_report::WinHttpGet(url, target);
    if (morvane_report::TransferFailed(response)) {
      MORVANE_LOG("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      // A piece of the installer, or an error page, is no installer.
      platform::DeleteFileAt(target);
      return {std::string(), false};
    }
  }
  // Whatever came down must be the installer the policy names before anyone starts it.
  if (!OpenCheckedInstaller(target, expected, &file, &actual)) {
    MORVANE_LOG("downloaded installer md5 check failed {} {}", actual, OutsideTextForLog(expected));
    platform::DeleteFileAt(target);
    return {std::string(), false};
  }
  if (opened) *opened = std::move(file);
  return {target, true};
}

bool InstallerFailedBefore(const std::string& md5) {
  return IsMd5Text(md5) && platform::PathExists(platform::JoinPath(InstallerFolder(md5), kFailedMark));
}

void MarkInstallerFailed(const std::string& md5) {
  if (!IsMd5Text(md5)) return;
  const std::string folder = InstallerFolder(md5);
  platform::DeleteFileAt(platform::JoinPath(folder, kInstallerName));
  platform::WriteFileBytes(platform::JoinPath(folder, kFailedMark), std::string());
}

std::string BuildInstallerResPath(const std::string& sub, const std::string& name) {
  std::string path = platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "installer_res");
  return platform::JoinPath(platform::JoinPath(path, sub), name);
}
