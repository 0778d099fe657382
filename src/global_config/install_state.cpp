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


bool ComputeFullyInstalled() {
  if (!IsInstalled()) return false;
  if (platform::PathExists(GetStoreUiDllPath())) return true;
  ProductEnv& env = ProductEnv::Instance();
  uint64_t brand = base::ReadRegDword(platform::RegHive::kCurrentUser, env.GetRegKey(ComponentType::kMainClient),
                                      "BrandCode", 0);
  if (brand == 10) return false;
  return base::CompareVersion(env.GetMainVersion(), "3.0.87.0") < 0;
}

// The answers kept for the process; a first caller computes one under the lock while the
// others wait (recursive: the later answers ask for the earlier ones).
struct KeptAnswers {
  std::recursive_mutex mu;
  std::optional<bool> installed;  // guarded by mu
  std::optional<bool> fully;      // guarded by mu
  std::optional<bool> repair;     // guarded by mu
};

KeptAnswers& Kept() {
  static KeptAnswers* kept = new KeptAnswers();  // callers may run during static destruction
  return *kept;
}

}  // namespace

bool IsInstalled() {
  KeptAnswers& k = Kept();
  std::lock_guard lk(k.mu);
  if (!k.installed) k.installed = ProductEnv::Instance().IsMainClientInstalled();
  return *k.installed;
}

bool IsFullyInstalled() {
  KeptAnswers& k = Kept();
  std::lock_guard lk(k.mu);
  if (!k.fully) k.fully = ComputeFullyInstalled();
  return *k.fully;
}

bool NeedRepair() {
  KeptAnswers& k = Kept();
  std::lock_guard lk(k.mu);
  if (!k.repair) k.repair = IsInstalled() && !IsFullyInstalled();
  return *k.repair;
}

void ResetInstallStateForTesting() {
  KeptAnswers& k = Kept();
  std::lock_guard lk(k.mu);
  k.installed.reset();
  k.fully.reset();
  k.repair.reset();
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
