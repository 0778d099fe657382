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

// The answers about the disk, each computed once and kept. The lock is held while an answer
// is computed, so concurrent first callers wait for it; it is recursive because one answer
// asks for another on the same thread.
std::recursive_mutex g_state_mu;
std::optional<bool> g_installed;  // guarded by g_state_mu
std::optional<bool> g_fully;      // guarded by g_state_mu
std::optional<bool> g_repair;     // guarded by g_state_mu

template <typename F>
bool Cached(std::optional<bool>& slot, F compute) {
  std::lock_guard lk(g_state_mu);
  if (!slot) slot = compute();
  return *slot;
}

bool ComputeFullyInstalled() {
  if (!IsInstalled()) return false;
  if (platform::PathExists(GetStoreUiDllPath())) return true;
  ProductEnv& env = ProductEnv::Instance();
  uint64_t brand = base::ReadRegDword(platform::RegHive::kCurrentUser, env.GetRegKey(ComponentType::kMainClient),
                                      "BrandCode", 0);
  if (brand == 10) return false;
  return base::CompareVersion(env.GetMainVersion(), "3.0.87.0") < 0;
}

}  // namespace

bool IsInstalled() {
  return Cached(g_installed, [] { return ProductEnv::Instance().IsMainClientInstalled(); });
}

bool IsFullyInstalled() { return Cached(g_fully, ComputeFullyInstalled); }

bool NeedRepair() {
  return Cached(g_repair, [] { return IsInstalled() && !IsFullyInstalled(); });
}

void ResetInstallStateForTesting() {
  std::lock_guard lk(g_state_mu);
  g_installed.reset();
  g_fully.reset();
  g_repair.reset();
}

bool IsSilentMode(const GConfig& c) { return c.install_params.install_mode.value_or(0) == 2; }

bool HasAppToInstall(const GConfig& c) {
  const std::string app = c.install_params.app_id.value_or("");
  if (app.empty()) return false;
  if (app.rfind(kSdkSelfInstallPrefix, 0) == 0) return false;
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
