/*
 * Builds the component-list request from the device id, channel and environment info, then posts
 * it with libcurl through RetryUntil. When every libcurl attempt fails, it falls back to one
 * WinHTTP post. The answer becomes ClientUpdateInfo only when its code is 0 and its list is
 * non-empty. Failures go into GConfig's error_code and, under failure_mutex, its detail codes.
 */
#include "src/tool/client_update_fetcher/client_update_fetcher.h"

#include "platform/core/machine.h"
#include "src/base/text/json.h"
#include "src/global_config/global_config.h"
#include "src/logger/file_logger.h"
#include "src/logger/log_text.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/morvane_report/http/env_info.h"
#include "src/morvane_report/http/winhttp_client.h"
#include "src/morvane_report/reporter/reporter.h"

using morvane_report::HttpResponse;

namespace {

// InstErrorCode values this request writes.
constexpr int32_t kRequestFailed = 1;
constexpr int32_t kAnswerUnusable = 6;
constexpr int32_t kBodyNotBuilt = 104;

// Headers and body come from the server, so they pass through OutsideTextForLog before logging.
void LogResponseCheckFail(const std::string& url, const HttpResponse& response) {
  MORVANE_LOG("response check fail, url:{}", url);
  MORVANE_LOG("response check fail, http header:{}", OutsideTextForLog(response.headers));
  MORVANE_LOG("response check fail, http response:{}", OutsideTextForLog(response.body));
}

}  // namespace

int ClientUpdateRetryWaitMs() {
  // A setting that is absent, not an integer, negative or above the default yields the default;
  // for example, 500 is used as is and 5000 becomes 2000.
  const auto v = base::JsonInteger<int64_t>(platform::SettingAt("/backend/client_update_retry_ms"));
  if (v && *v >= 0 && *v <= kClientUpdateRetryWaitMs) return static_cast<int>(*v);
  return kClientUpdateRetryWaitMs;
}

nlohmann::json BuildClientUpdateRequest() {
  // A missing channel id becomes 2000; the cast keeps only the low 32 bits of the 64-bit value.
  const uint64_t channel = GConfig::Instance().install_params.channel_id.value_or(2000);
  return nlohmann::json{
      {"guid", TolvexClient::TolvexDeviceId()},
      {"scene", 2},
      {"supply_channel", static_cast<uint32_t>(channel)},
      {"oem_type", 0},
      {"env_info", morvane_report::EnvInfoToJson(morvane_report::GetEnvInfo())},
  };
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const base::RetrySleeper& sleeper) {
  GConfig& config = GConfig::Instance();
  std::string body;
  try {
    body = base::DumpJson(BuildClientUpdateRequest());
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("post data json dump fail, message: {}", e.what());
    config.error_code = kBodyNotBuilt;
    return std::nullopt;
  }
  const std::string url = morvane_report::BackendUrl(morvane_report::kClientUpdatePath);

  HttpResponse response;
  // Each attempt overwrites response, so after the loop it holds the last attempt's status and
  // error codes.
  bool ok = base::RetryUntil(
      [&] {
        response = morvane_report::CurlPost(url, body, 0, 0);
        MORVANE_LOG("retry update api, http code: {} error code: {} url: {}", response.http_code,
                    response.error_code, url);
        return !morvane_report::PostFailed(response);
      },
      kClientUpdateAttempts, ClientUpdateRetryWaitMs(), sleeper);
  if (!ok) {
    config.error_code = kRequestFailed;
    {
      std::lock_guard lk(config.failure_mutex);
      config.detail_code_0 = response.http_code;
      config.detail_code_1 = response.error_code;
    }
    MORVANE_LOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    // WinHTTP gets one try with the same URL and body; if it succeeds, its response replaces the
    // libcurl one and is parsed below.
    response = morvane_report::WinHttpPostJson(url, body, "");
    if (morvane_report::PostFailed(response)) {
      {
        std::lock_guard lk(config.failure_mutex);
        config.detail_code_2 = response.http_code;
        config.detail_code_3 = response.error_code;
      }
      MORVANE_LOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      LogResponseCheckFail(url, response);
      return std::nullopt;
    }
    // The fallback brought the answer: the request did not fail after all, and no later
    // failure that writes only its result code inherits these details.
    config.error_code = 0;
    std::lock_guard lk(config.failure_mutex);
    config.detail_code_0 = 0;
    config.detail_code_1 = 0;
  }

  try {
    nlohmann::json answer = base::ParseJson(response.body);
    // value() with a null default lets a missing code compare unequal to 0 instead of throwing.
    if (answer.value("code", nlohmann::json()) == nlohmann::json(0)) {
      data::ClientUpdateInfo info;
      ClientUpdateInfoFromJson(answer.at("data"), info);
      if (!info.components.empty()) return info;
    }
  } catch (const nlohmann::json::exception& e) {
    // An answer that cannot be read is a failed request, not a success with nothing.
    MORVANE_LOG("json parse fail, {}", e.what());
    config.error_code = kAnswerUnusable;
    return std::nullopt;
  }
  // A nonzero code or an empty component list ends here with the same result code as unreadable
  // JSON, and the response is logged.
  config.error_code = kAnswerUnusable;
  LogResponseCheckFail(url, response);
  return std::nullopt;
}
