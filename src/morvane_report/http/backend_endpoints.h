// The back-end service: its two base URLs (production and test), the request paths and the
// business ids that the "Ual-Access-Businessid" header carries.
//
// The base URLs are deployment settings: "/backend/production_url" and "/backend/test_url"
// of the machine's settings.json, with the compiled-in defaults below. A request goes to the
// test service when the product's "api_debug_mode" is 1 (HKCU, then HKLM) and the test URL
// is not empty; the choice is made anew for each request. Any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace morvane_report {

inline constexpr const char* kDefaultProductionBaseUrl = "https://ovk-api.veltrix.example";
inline constexpr const char* kDefaultTestBaseUrl = "https://ovk-api-test.veltrix.example";

inline constexpr const char* kPcOvkBusinessId = "pc_ovk";
inline constexpr const char* kRecallBusinessId = "ovkpcclient";

inline constexpr const char* kDownloaderPolicyPath = "/pc_ovk/zezuv_get_downloader_policy";
inline constexpr const char* kClientUpdatePath = "/v3/zezuv_client_update";
inline constexpr const char* kAppDetailPath = "/pc_ovk_client/zezuv_get_app_detail";
inline constexpr const char* kAppDetailTestPath = "/pc_ovk/zezuv_get_app_detail";
inline constexpr const char* kRecallPath = "/pcovkopen/zezuv_recall";
inline constexpr const char* kDiagnosisUploadPath = "/upload/callback_log";

std::string ProductionBaseUrl();
// May be empty (then every request goes to production).
std::string TestBaseUrl();
bool UsesTestBackend();
// The base URL of a request made now, without a trailing "/".
std::string BackendBaseUrl();
// The base URL followed by the path of the service chosen: BackendUrl(kClientUpdatePath).
std::string BackendUrl(std::string_view path);
std::string BackendUrl(std::string_view production_path, std::string_view test_path);

}  // namespace morvane_report
