/*
 * Reads and writes the store's two registry switches under the store settings key, and reports the
 * installer module's own file version. The auto-start switch lives in HKLM and the pre-download
 * switch in HKCU. Both fall back to the compiled-in default of 1 when the value is absent.
 */
#include "src/global_config/store_switches.h"

#include <fmt/format.h>

#include <map>

#include "platform/resources/resources.h"
#include "platform/resources/version.h"
#include "src/base/process/registry_mark.h"
#include "src/base/registry/registry.h"
#include "src/product_env/product_env.h"

namespace {

// Compiled-in defaults of the store's settings.
const std::map<std::string, int>& StoreSettingDefaults() {
  // at() throws std::out_of_range for a name missing here, so every switch read through this table
  // needs an entry.
  static const std::map<std::string, int> table = {{"AppStoreAutoStartSwitch", 1},
                                                   {"PreDownloadSwitch", 1}};
  return table;
}

}  // namespace

uint32_t GetAppStoreAutoStartSwitch() {
  const int def = StoreSettingDefaults().at("AppStoreAutoStartSwitch");
  return static_cast<uint32_t>(base::ReadRegDword(platform::RegHive::kLocalMachine,
                                                  ProductEnv::Instance().GetStoreSettingsKey(),
                                                  "AppStoreAutoStartSwitch",
                                                  static_cast<uint64_t>(def)));
}

void WriteAppStoreAutoStartSwitch(int state) {
  // The mark is set on the first write and left as it is afterwards.
  base::RegistryMark mark("bugfix.switch.autostart.mark");
  if (!mark.IsSet()) mark.Set();
  base::WriteRegDword(platform::RegHive::kLocalMachine, ProductEnv::Instance().GetStoreSettingsKey(),
                      "AppStoreAutoStartSwitch", state == 1 ? 1 : 0);
}

uint32_t GetPreDownloadSwitch() {
  const int def = StoreSettingDefaults().at("PreDownloadSwitch");
  return static_cast<uint32_t>(base::ReadRegDword(platform::RegHive::kCurrentUser,
                                                  ProductEnv::Instance().GetStoreSettingsKey(),
                                                  "PreDownloadSwitch", static_cast<uint64_t>(def)));
}

std::string GetOwnFileVersion() {
  // The module that holds this code: the installer itself.
  const std::string module =
      platform::ModulePathOf(reinterpret_cast<const void*>(&GetOwnFileVersion));
  if (module.empty()) return "1.0.0.0";
  auto record = platform::ReadVersionRecord(module);
  if (!record) return "1.0.0.0";
  const auto& v = record->file_version;
  return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]);
}
