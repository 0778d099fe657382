/*
 * Two ways of asking the back end about a package share one request body: the package name plus
 * the environment description. RequestAppInfo sends it over libcurl within the configured app-info
 * bound, retries once over WinHTTP, and hands back the answer's "data" as text.
 * FetchAppDetailCached looks in the memory cache first, then posts once over libcurl with no
 * fallback transport. It then either turns the answer into an AppDetail that it writes to both
 * caches, or reads the package's stored row back.
 */
#include "src/tool/app_info_fetcher/app_info_fetcher.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "src/base/text/json.h"
#include "src/config_table/config_table.h"
#include "src/logger/file_logger.h"
#include "src/logger/log_text.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/morvane_report/http/env_info.h"
#include "src/morvane_report/http/http_timings.h"
#include "src/morvane_report/http/winhttp_client.h"

using morvane_report::HttpResponse;

namespace {

struct AppDetailCache {
  std::mutex mu;
  std::unordered_map<std::string, AppDetail> entries;  // guarded by mu
};

AppDetailCache& Cache() {
  // Because the cache is never destroyed, a call made while static objects are being torn down
  // still finds a live mutex and map.
  static AppDetailCache* cache = new AppDetailCache();  // lives to the end of the process
  return *cache;
}

std::string AppDetailUrl() {
  return morvane_report::BackendUrl(morvane_report::kAppDetailPath, morvane_report::kAppDetailTestPath);
}

nlohmann::json AppDetailRequest(const std::string& pkg_name) {
  return nlohmann::json{{"pkg_name", pkg_name},
                        {"env_info", morvane_report::EnvInfoToJson(morvane_report::GetEnvInfo())}};
}

void LogResponseCheckFail(const std::string& url, const HttpResponse& response) {
  MORVANE_LOG("response check fail, url:{}", url);
  MORVANE_LOG("response check fail, http header:{}", OutsideTextForLog(response.headers));
  MORVANE_LOG("response check fail, http response:{}", OutsideTextForLog(response.body));
}

}  // namespace

void AppDetailFromJson(const nlohmann::json& j, AppDetail& detail) {
  // Filling a local record and moving it in only at the end leaves the caller's detail untouched
  // when any read throws.
  AppDetail d;
  d.pkg_name = j.at("pkg_name").get<std::string>();
  d.app_name = j.at("app_name").get<std::string>();
  d.icon = j.at("icon").get<std::string>();
  d.downloader_icon = j.at("downloader_icon").get<std::string>();
  // Any JSON number (a fraction cut) that has a 32-bit value; no boolean, no wrapped integer.
  d.game_type = base::JsonIntegerOrThrow<int32_t>(j.at("game_type"), true);
  // A present "developer" that is null or not a string throws, like a missing required key.
  if (j.contains("developer")) d.developer = j.at("developer").get<std::string>();
  detail = std::move(d);
}

nlohmann::json AppDetailToJson(const AppDetail& d) {
  nlohmann::json j{{"pkg_name", d.pkg_name},
                   {"app_name", d.app_name},
                   {"icon", d.icon},
                   {"downloader_icon", d.downloader_icon},
                   {"game_type", d.game_type}};
  if (d.developer) j["developer"] = *d.developer;
  return j;
}

std::string BuildAppDetailRequest(const std::string& pkg_name) { return base::DumpJson(AppDetailRequest(pkg_name)); }

std::string AppDetailCacheKey(const std::string& pkg_name) {
  return fmt::format("morvane.{}.fetcher.cache.app_detail", pkg_name);
}

std::pair<std::string, bool> RequestAppInfo(const std::string& pkg_name) {
  const std::string url = AppDetailUrl();
  std::string body;
  try {
    // A dump failure is logged and reported as false before anything is sent.
    body = base::DumpJson(AppDetailRequest(pkg_name));
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("post data json dump fail, message: {}", e.what());
    return {std::string(), false};
  }
  // The same value bounds both the connection and the whole transfer.
  const int bound_ms = morvane_report::GetHttpTimings().app_info_ms;
  HttpResponse response = morvane_report::CurlPost(url, body, bound_ms, bound_ms);
  MORVANE_LOG("retry update api, http code: {} error code: {} url: {}", response.http_code, response.error_code, url);
  if (morvane_report::PostFailed(response)) {
    MORVANE_LOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    // WinHTTP is tried only after libcurl failed, and its failure ends the call.
    response = morvane_report::WinHttpPostJson(url, body, "");
    if (morvane_report::PostFailed(response)) {
      MORVANE_LOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return {std::string(), false};
    }
  }
  try {
    nlohmann::json answer = base::ParseJson(response.body);
    // The JSON comparison ignores number type, so {"code":0,"data":{}} and {"code":0.0,...} pass,
    // while {"code":"0",...} or a missing "data" fails.
    if (!answer.contains("code") || !answer.contains("data") || answer.at("code") != nlohmann::json(0)) {
      LogResponseCheckFail(url, response);
      return {std::string(), false};
    }
    // The "data" member is dumped again in compact form, so the server's own spacing is not kept.
    std::string data = base::DumpJson(answer.at("data"));
    MORVANE_LOG("app_info:{}", data);
    return {data, true};
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("json parse fail, {}", e.what());
    return {std::string(), false};
  }
}

void ResetAppDetailCacheForTesting() {
  std::lock_guard lk(Cache().mu);
  Cache().entries.clear();
}

std::optional<AppDetail> FetchAppDetailCached(const std::string& pkg_name) {
  {
    std::lock_guard lk(Cache().mu);
    auto it = Cache().entries.find(pkg_name);
    // The hit is copied out while the lock is still held.
    if (it != Cache().entries.end()) return it->second;
  }
  std::string body;
  try {
    body = BuildAppDetailRequest(pkg_name);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  HttpResponse response = morvane_report::CurlPost(AppDetailUrl(), body, 0, 0);
  // A transport failure returns none without consulting the stored row.
  if (morvane_report::PostFailed(response)) return std::nullopt;

  std::optional<AppDetail> fetched;
  try {
    AppDetail detail;
    // Any missing level or wrong type is caught, leaving fetched empty so the stored row is used
    // instead.
    AppDetailFromJson(base::ParseJson(response.body).at("data").at("apps").at(pkg_name), detail);
    fetched = std::move(detail);
  } catch (const nlohmann::json::exception&) {
  }

  config_table::ConfigTable table(config_table::ConfigsDbPath());
  const std::string key = AppDetailCacheKey(pkg_name);
  if (fetched) {
    try {
      table.Set(config_table::ConfigRecord{key, base::DumpJson(AppDetailToJson(*fetched)), false, std::string()});
    } catch (const nlohmann::json::exception&) {
      // A record that cannot be written as JSON is only not stored.
    }
    // The memory cache is updated even when the row could not be written.
    std::lock_guard lk(Cache().mu);
    Cache().entries[pkg_name] = *fetched;
    return fetched;
  }
  // A record read back from the table is not cached, so the next call for this package asks the
  // back end again.
  auto row = table.Get(key);
  if (!row) return std::nullopt;
  try {
    AppDetail stored;
    // A stored row that no longer parses gives none rather than an exception.
    AppDetailFromJson(base::ParseJson(row->value), stored);
    return stored;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}
