/*
 * Builds the feedback group's number and join link. Defaults come from settings or compiled-in
 * values, then one recall request keyed by the scene may override them from the first entry of the
 * answer's "content" text, which is parsed as JSON. Any JSON error is logged and keeps whatever
 * had already been set.
 */
#include "src/common/data/feedback_config_fetcher.h"

#include <nlohmann/json.hpp>

#include "platform/core/machine.h"
#include "src/base/text/json.h"
#include "src/common/data/ovk_recall_fetcher.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/http/backend_endpoints.h"

namespace {

constexpr const char* kDefaultKvxNumber = "731526480";
constexpr const char* kDefaultKvxGroupLink =
    "http://kvx-group.veltrix.example/wpa/join?_wv=1027&k=Qm7xT2vLpR9cWz4NhJ8sKd3FyA6gE1bU"
    "&authKey=v3pN%2Bq8LrT2xWm5YcZ7kHd1sJf9GbE4aR6uQ0oIt%2FyXw&noverify=0&group_code=731526480";

// Used for each default: a setting that is missing or is not a string, such as a number, gives the
// fallback.
std::string TextSetting(const char* pointer, const char* fallback) {
  auto v = platform::SettingAt(pointer);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

}  // namespace

KvxGroupConfig DefaultKvxGroupConfig() {
  return {TextSetting("/feedback/kvx_number", kDefaultKvxNumber),
          TextSetting("/feedback/kvx_group_link", kDefaultKvxGroupLink)};
}

KvxGroupConfig FetchKvxGroupCfg(const std::string& scene) {
  KvxGroupConfig config = DefaultKvxGroupConfig();
  nlohmann::json list_s{
      {"scene", {{"repStr", nlohmann::json::array({scene.empty() ? std::string("unkown") : scene})}}},
      {"error_code", {{"repStr", nlohmann::json::array({"0"})}}},
  };
  auto value = FetchOvkRecall("RecallBbsFeedbackCfg", morvane_report::kRecallBusinessId, list_s);
  // With no answer, whether from a transport or a parse failure, both defaults stand untouched.
  if (!value) return config;
  try {
    nlohmann::json content = base::ParseJson(value->at("content").get<std::string>());
    // at(0) throws when "content" is an empty array or not an array, so such an answer also keeps
    // both defaults.
    const nlohmann::json& first = content.at(0);
    // A negative number is no group number (it would wrap to a 20-digit one).
    config.kvx_number = std::to_string(base::JsonIntegerOrThrow<uint64_t>(first.at("kvx_number"), true));
    config.kvx_group_link = first.at("kvx_group_link").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    MORVANE_LOG("FetchKvxGroupCfg json parse error, {}", e.what());
  }
  return config;
}
