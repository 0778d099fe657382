/*
 * Answers the installation-state queries. The three on-disk answers (installed, fully installed,
 * needing repair) are each computed once through a CachedAnswer of their own and kept until the
 * test reset. The in-progress mark is read and written in both registry hives on every call. The
 * configuration rules read a given GConfig or the process-wide one. NeedRepair's computation calls
 * IsInstalled and IsFullyInstalled, and IsFullyInstalled's calls IsInstalled, so a first
 * NeedRepair also fills the other two caches.
 */
#include "src/global_config/install_state.h"

#include <mutex>
#include <optional>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/strings.h"
#include "src/base/registry/registry.h"
#include "src/global_config/global_config.h"
#include "src/product_env/product_env.h"

namespace {

constexpr const char* kInstallInProgressValue = "InstallInProgress";

bool ComputeFullyInstalled() {
  if (!IsInstalled()) return false;
  if (platform::PathExists(GetStoreUiDllPath())) return true;
  ProductEnv& env = ProductEnv::Instance();
  // An absent BrandCode value reads as 0, which never matches the check below.
  uint64_t brand = base::ReadRegDword(platform::RegHive::kCurrentUser, env.GetRegKey(ComponentType::kMainClient),
                                      "BrandCode", 0);
  if (brand == 10) return false;
  return base::CompareVersion(env.GetMainVersion(), "3.0.87.0") < 0;
}


// One answer computed at its first use and kept; concurrent first callers wait for the one
// computing. Reset only by ResetInstallStateForTesting.
class CachedAnswer {
 public:
  bool Get(bool (*compute)()) {
    std::lock_guard lk(mu_);
    // compute runs while mu_ is held, so it must never query the same CachedAnswer, because
    // std::mutex is not recursive. The other answers have mutexes of their own, so the nesting in
    // NeedRepair and ComputeFullyInstalled does not block.
    if (!value_) value_ = compute();
    return *value_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    value_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<bool> value_;  // guarded by mu_
};

CachedAnswer g_installed;
CachedAnswer g_fully_installed;
CachedAnswer g_need_repair;

}  // namespace

bool IsInstalled() {
  // The mark is looked at first: the main client's check records a version when it finds
  // none, which a half-installed product must not gain.
  return g_installed.Get([] { return !IsInstallInProgress() && ProductEnv::Instance().IsMainClientInstalled(); });
}

void ResetInstallStateForTesting() {
  g_installed.Reset();
  g_fully_installed.Reset();
  g_need_repair.Reset();
}

bool SetInstallInProgress() {
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
  const bool hklm = base::WriteRegDword(platform::RegHive::kLocalMachine, key, kInstallInProgressValue, 1);
  base::WriteRegDword(platform::RegHive::kCurrentUser, key, kInstallInProgressValue, 1);
  return hklm;
}

void ClearInstallInProgress() {
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
  platform::RegDeleteValue(platform::RegHive::kLocalMachine, key, kInstallInProgressValue);
  platform::RegDeleteValue(platform::RegHive::kCurrentUser, key, kInstallInProgressValue);
}

bool IsInstallInProgress() {
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
  return base::ReadRegDword(platform::RegHive::kLocalMachine, key, kInstallInProgressValue, 0) != 0 ||
         base::ReadRegDword(platform::RegHive::kCurrentUser, key, kInstallInProgressValue, 0) != 0;
}

bool IsFullyInstalled() { return g_fully_installed.Get(ComputeFullyInstalled); }

bool NeedRepair() {
  return g_need_repair.Get([] { return IsInstalled() && !IsFullyInstalled(); });
}

// An absent install_mode counts as 0, which is not silent.
bool IsSilentMode(const GConfig& c) { return c.install_params.install_mode.value_or(0) == 2; }

bool HasAppToInstall(const GConfig& c) {
  const std::string app = c.install_params.app_id.value_or("");
  if (app.empty()) return false;
  // rfind at position 0 is a starts-with test: an app id that begins with kSdkSelfInstallPrefix is
  // not an app for the store to install.
  if (app.rfind(kSdkSelfInstallPrefix, 0) == 0) return false;
  // An app_pullup_type of 2 also means no app to install, even when an app id is present.
  if (c.install_params.app_pullup_type && *c.install_params.app_pullup_type == 2) return false;
  return true;
}

bool IsFromStoreSdk(const GConfig& c) {
  return c.install_params.source_trace.value_or("") == kStoreSdkTag;
}

std::string AppIdAsName(const GConfig& c) {
  const std::string app = c.install_params.app_id.value_or("");
  return platform::IsPlainName(app) ? app : std::string();
}

bool IsSilentMode() { return IsSilentMode(GConfig::Instance()); }
bool HasAppToInstall() { return HasAppToInstall(GConfig::Instance()); }
bool IsFromStoreSdk() { return IsFromStoreSdk(GConfig::Instance()); }

std::string GetStoreUiDllPath() {
  return platform::JoinPath(ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, false),
                            "store_ui_dll.dll");
}
