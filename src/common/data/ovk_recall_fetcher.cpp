/*
 * Sends one recall command to the back end. The request body is built as compact JSON, posted with
 * libcurl and three headers, and the answer body is parsed to pull out the first item's "fieldS".
 * Each failure along the way (building, transport or parsing) is logged and returns an empty
 * optional, so callers only test for a value.
 */
#include "src/common/data/ovk_recall_fetcher.h"

#include <fmt/format.h>

#include "src/base/process/strings.h"
#include "src/base/text/json.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/morvane_report/reporter/reporter.h"

std::string BuildRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& list_s) {
  // The requestId is drawn anew through base::NewGuidString on each call, so repeated calls with
  // equal arguments still differ in that field.
  nlohmann::json request{
      {"condition", {{"bid", bid}, {"listS", list_s}}},
      {"reqHead",
       {{"cmd", cmd},
        {"requestId", base::NewGuidString()},
        {"expSceneIds", "92403"},
        {"userInfo", {{"guid", TolvexClient::TolvexDeviceId()}}}}},
  };
  return base::DumpJson(request);
}

std::optional<nlohmann::json> FetchOvkRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& list_s) {
  const std::string url = morvane_report::BackendUrl(morvane_report::kRecallPath);
  std::string body;
  try {
    body = BuildRecallRequest(cmd, bid, list_s);
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
  curl_slist* headers = nullptr;
  // The Content-Length header is computed from the finished body, which is why the body is built
  // before the header list.
  for (const std::string& line : {std::string("Content-Type: application/json"),
                                  fmt::format("Content-Length: {}", body.size()),
                                  fmt::format("Ual-Access-Businessid: {}", bid)}) {
    // curl_slist_append returns null on failure and leaves the old list intact, so keeping the
    // previous pointer drops only that header and not the ones already added.
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  }
  morvane_report::HttpResponse response = morvane_report::CurlPerformPost(url, headers, body, 0, 0);
  // The list is freed whether or not the post succeeded.
  curl_slist_free_all(headers);
  if (morvane_report::PostFailed(response)) {
    MORVANE_LOG("curl request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    return std::nullopt;
  }
  try {
    // The mutable index operators take a missing key or element as null on the way.
    nlohmann::json answer = base::ParseJson(response.body);
    return nlohmann::json(answer["queue"][0]["items"][0]["fieldS"]);
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}
