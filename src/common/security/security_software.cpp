/*
 * Works out a flag sum for known security products and shares it through the registry.
 * EnumAntivirusProducts queries the Security Center through WMI for antivirus display names.
 * SumSecurityProductFlags maps each name to the first matching table fragment and adds each
 * distinct flag once. ComputeSecuritySoftwareType writes the sum only after a successful
 * enumeration. GetSecuritySoftwareType returns the in-memory cache when set, starts the
 * computation thread once when the module's file name contains "MorvaneStore.exe", and otherwise
 * reads the registry value, caching it when present.
 */
#include "src/common/security/security_software.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "platform/wmi/wmi.h"
#include "src/base/registry/registry.h"
#include "src/base/shell/shell.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"

namespace {

constexpr char kValueName[] = "SecuritySoftwareType";

// Fragment -> flag, in the order the rows are searched.
const std::vector<std::pair<std::string, int32_t>>& SecurityProductFlags() {
  // The flags are distinct powers of ten, so the sum keeps one decimal digit per product; for
  // example, 10 + 10000 = 10010.
  static const std::vector<std::pair<std::string, int32_t>> table = {
      {"瑞星", 1000}, {"金山", 100}, {"卫峰", 1}, {"360", 10}, {"火绒", 10000},
  };
  return table;
}

// -1 means nothing is cached; it is replaced only after a stored value has been read.
std::atomic<int32_t> g_cached{-1};

}  // namespace

bool IContains(std::string_view text, std::string_view fragment) {
  // Both sides are lowered by the same function; an empty fragment is found at position 0.
  return platform::ToLowerAscii(text).find(platform::ToLowerAscii(fragment)) != std::string::npos;
}

AntivirusProducts EnumAntivirusProducts() {
  AntivirusProducts result;
  if (!platform::Succeeded(platform::CoInitializeEx(platform::ComApartment::kMultithreaded)))
    return result;
  // ComScope is declared only after CoInitializeEx succeeded, so CoUninitialize matches a
  // successful initialisation and runs on every later return.
  struct ComScope {
    ~ComScope() { platform::CoUninitialize(); }
  } com;
  if (!platform::Succeeded(platform::CoInitializeSecurity())) return result;
  platform::WbemLocator locator;
  if (!platform::Succeeded(platform::CreateWbemLocator(&locator))) return result;
  platform::WbemServices services;
  if (!platform::Succeeded(platform::ConnectServer(locator, "ROOT\\SecurityCenter2", &services)))
    return result;
  if (!platform::Succeeded(platform::SetProxyBlanket(services))) return result;
  platform::WbemEnumerator enumerator;
  if (!platform::Succeeded(
          platform::ExecQuery(services, "WQL", "SELECT * FROM AntiVirusProduct", &enumerator)))
    return result;
  std::vector<std::string> names;
  for (;;) {
    platform::WbemObject object;
    uint32_t returned = 0;
    uint32_t hr = platform::EnumeratorNext(enumerator, &object, &returned);
    // A failing Next returns the result with ok false, dropping the names collected so far.
    if (!platform::Succeeded(hr)) return result;
    if (returned == 0) break;
    platform::Variant value;
    // Only non-empty string display names are kept; other values are skipped without failing the
    // enumeration.
    if (platform::Succeeded(platform::WbemGet(object, "displayName", &value)) &&
        value.type == platform::Variant::Type::kBstr && !value.bstr.empty())
      names.push_back(value.bstr);
  }
  result.ok = true;
  result.names = std::move(names);
  return result;
}

int32_t SumSecurityProductFlags(const std::vector<std::string>& names) {
  std::set<int32_t> counted;
  int32_t sum = 0;
  for (const auto& name : names) {
    for (const auto& [fragment, flag] : SecurityProductFlags()) {
      // find compares bytes, so this match is case-sensitive.
      if (name.find(fragment) == std::string::npos) continue;
      // The set stops double counting: two names that both hold the same fragment add its flag
      // once.
      if (flag != 0 && counted.insert(flag).second) sum += flag;
      // Only the first matching row counts for each name.
      break;
    }
  }
  return sum;
}

void ComputeSecuritySoftwareType() {
  AntivirusProducts products = EnumAntivirusProducts();
  if (!products.ok) return;
  const int32_t sum = SumSecurityProductFlags(products.names);
  base::WriteRegDword(platform::RegHive::kLocalMachine, ProductEnv::Instance().GetRegKey(ComponentType::kOther),
                      kValueName, static_cast<uint64_t>(static_cast<int64_t>(sum)));
}

void SecuritySoftwareThreadMain() { ComputeSecuritySoftwareType(); }

int32_t GetSecuritySoftwareType() {
  const int32_t cached = g_cached.load();
  if (cached != -1) return cached;
  // Only the module's file name is compared, case-insensitively.
  if (IContains(base::GetModuleFileNameOnly(), "MorvaneStore.exe")) {
    static std::once_flag once;
    std::call_once(once, [] {
      if (const int error = platform::TryStartDetached("probe.security", SecuritySoftwareThreadMain))
        MORVANE_LOG("security software thread not started: {}", platform::ThreadStartErrorText(error));
    });
  }
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
  // The presence check comes first, so an absent value returns 0 without caching and the next call
  // reads again.
  if (!base::ReadRegQword(key, kValueName)) return 0;
  const int32_t value = static_cast<int32_t>(
      base::ReadRegDword(platform::RegHive::kLocalMachine, key, kValueName, 0));
  g_cached.store(value);
  return value;
}
