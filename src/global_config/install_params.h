// The installer parameters: what the distribution service stamped into the installer file,
// or what a continue-install task or the calling program supplied.
//
// Every field is optional (present or absent); a default record has every field present
// except `report_info`. `from_json` fills a record key by key and stops at the first value
// of the wrong type (raising the JSON library's type error, which InitInstallConfig
// catches); `InstallParamsToJson` writes the present fields back. Plain data: the owner
// (the configuration) decides which thread touches it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct InstallParams {
  std::optional<uint64_t> channel_id = 2000;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<std::string> version = std::string("1.0.0.0");
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> morvane_main_version = std::string("1.0.0.0");
  std::optional<int32_t> ctrl_code = 0;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<int32_t> auto_start_market = 1;
  std::optional<int32_t> create_desktop_link = 1;
  std::optional<int32_t> create_start_menu_link = 1;
  std::optional<int32_t> auto_authorize = 0;  // only from the option "auto-authorize"
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = 0;
  std::optional<int32_t> pullup_type = 1;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
  std::optional<nlohmann::json> report_info;
};

// Fills `params` from `j` in the fixed key order; absent keys leave fields as they were.
// Raises nlohmann::json::type_error at the first value of the wrong type, a number without a
// value in its field's type counting as one (fields read before it keep their new values).
// A value that is not an object changes nothing.
void from_json(const nlohmann::json& j, InstallParams& params);

// The same without raising: false (with the library's message in `error`) on a mismatch.
bool InstallParamsFromJson(const nlohmann::json& j, InstallParams& params,
                           std::string* error = nullptr);

// One key per present field (`auto_authorize` has none); null when no field is present.
nlohmann::json InstallParamsToJson(const InstallParams& params);
