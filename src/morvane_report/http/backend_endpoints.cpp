/*
 * Resolves the back end's production and test base URLs from the machine's settings, falling back
 * to compiled-in defaults, and joins them with request paths. Test or production is chosen afresh
 * on every call.
 */
#include "src/morvane_report/http/backend_endpoints.h"

#include "platform/core/machine.h"
#include "src/product_env/product_env.h"

namespace morvane_report {

namespace {

std::string TextSetting(const char* pointer, const char* fallback) {
  auto v = platform::SettingAt(pointer);
  std::string text = v.is_string() ? v.get<std::string>() : std::string(fallback);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string ProductionBaseUrl() { return TextSetting("/backend/production_url", kDefaultProductionBaseUrl); }

std::string TestBaseUrl() { return TextSetting("/backend/test_url", kDefaultTestBaseUrl); }

bool UsesTestBackend() { return ProductEnv::Instance().IsApiDebugMode() && !TestBaseUrl().empty(); }

std::string BackendBaseUrl() { return UsesTestBackend() ? TestBaseUrl() : ProductionBaseUrl(); }

std::string BackendUrl(std::string_view path) { return BackendBaseUrl() + std::string(path); }

std::string BackendUrl(std::string_view production_path, std::string_view test_path) {
  // The choice is made once, so the base and the path always belong to the same service.
  bool test = UsesTestBackend();
  return (test ? TestBaseUrl() : ProductionBaseUrl()) + std::string(test ? test_path : production_path);
}

}  // namespace morvane_report
