/*
 * Records the installer's traces in the registry and the shell, and names the installer's
 * single-instance mutex. ClientTypeCounter maps four client names to bits and ORs the matching bit
 * into the HKLM "OemCounter" value. Shortcut creation builds a ShortcutInfo and hands it to the
 * caller's folder operation; the desktop variant also saves the display name and sets the
 * desktop-link mark when the operation succeeds. The mutex functions all derive the same name and
 * scope from the channel id and install action, so acquire, probe and release must be called with
 * matching arguments.
 */
#include "src/oem/oem.h"

#include <fmt/format.h>

#include "platform/core/paths.h"
#include "src/base/process/strings.h"
#include "src/base/process/named_mutex.h"
#include "src/base/process/registry_mark.h"
#include "src/base/registry/registry.h"
#include "src/base/shell/shell.h"
#include "src/product_env/product_env.h"

namespace {
constexpr const char* kDefaultLinkName = "维创拾光盒-畅玩手机软件游戏";
constexpr const char* kMiniGameLinkName = "拾光盒：小游戏盒子";
constexpr const char* kInstallerExe = "MorvaneInstaller.exe";
}  // namespace

ClientTypeCounter& ClientTypeCounter::Instance() {
  static ClientTypeCounter* c = new ClientTypeCounter();
  return *c;
}

ClientTypeCounter::ClientTypeCounter()
    : bits_{{"ovk", 1}, {"izt", 2}, {"wemb", 4}, {"vedurud", 8}} {}

void ClientTypeCounter::MarkClientInstalled(const std::string& name) {
  // marked_ is set before the name is looked up, so the first call uses up the once-per-process
  // chance even for an unknown name or an already-set bit.
  if (marked_) return;
  marked_ = true;
  auto it = bits_.find(name);
  if (it == bits_.end()) return;
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
  uint64_t counter = base::ReadRegDword(platform::RegHive::kLocalMachine, key, "OemCounter", 0);
  // A bit that is already present skips the write; for example, with counter 5, "izt" (2) writes
  // 7, while "wemb" (4) writes nothing.
  if (counter & it->second) return;
  base::WriteRegDword(platform::RegHive::kLocalMachine, key, "OemCounter", counter | it->second);
}

std::string GetDesktopLinkName() {
  return ReadClientType() == 4 ? kMiniGameLinkName : kDefaultLinkName;
}

void SaveLastLinkPath(const std::string& display_name) {
  base::WriteRegString(platform::RegHive::kCurrentUser,
                       ProductEnv::Instance().GetEnvKey() + "\\Values", "LastLnk", display_name);
}

bool CreateStoreShortcut(const ShortcutFolderOperation& operation, int from) {
  ShortcutInfo info;
  info.arguments = base::BuildCommandLine(
      {{"from", std::to_string(from)}, {"launch-proc-name", "MorvaneStore.exe"}});
  info.link_path = std::string(kDefaultLinkName) + ".lnk";
  info.target_path = platform::JoinPath(ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient, true),
                                   "MorvaneLauncher.exe");
  // from == 2 is the desktop case: the name follows the client type and is recorded as LastLnk,
  // while other values keep the default name.
  if (from == 2) {
    std::string name = GetDesktopLinkName();
    info.link_path = name + ".lnk";
    SaveLastLinkPath(name);
  }
  return operation(info, 0);
}

void CreateSdkDesktopLink() {
  if (CreateStoreShortcut(EnsureDesktopShortcut, 2)) base::RegistryMark(kDesktopLinkMark).Set();
}

void RemoveStoreShortcutLeftovers() {
  for (int csidl : {base::kCsidlDesktop, base::kCsidlCommonPrograms}) {
    const std::string folder = base::QueryShellFolder(csidl).value_or("");
    for (const char* name : {kDefaultLinkName, kMiniGameLinkName})
      RemoveShortcutLeftovers(folder, std::string(name) + ".lnk");
  }
}

std::string InstallerMutexName(uint64_t channel_id, int32_t install_action) {
  // Only install action 1 appends the channel and honours the caller's global flag; for example,
  // channel 2000 gives the exe name plus "-2000". Any other action gives a global mutex with the
  // plain exe name.
  if (install_action == 1) return fmt::format("{}-{}", kInstallerExe, channel_id);
  return kInstallerExe;
}

bool InstallerMutexIsGlobal(int32_t install_action, bool global) {
  return install_action == 1 ? global : true;
}

bool AcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global) {
  // Any outcome other than kCreated counts as "held", including a failed probe.
  return TryAcquireInstallerMutex(channel_id, install_action, global).outcome !=
         base::NamedMutexOutcome::kCreated;
}

base::NamedMutexResult TryAcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global) {
  return base::TryCreateNamedMutex(InstallerMutexName(channel_id, install_action),
                                   InstallerMutexIsGlobal(install_action, global));
}

bool InstallerMutexIsHeld(uint64_t channel_id, int32_t install_action, bool global) {
  return base::NamedMutexIsHeld(InstallerMutexName(channel_id, install_action),
                                InstallerMutexIsGlobal(install_action, global));
}

bool ReleaseInstallerMutex(uint64_t channel_id, int32_t install_action, bool global) {
  return base::ReleaseNamedMutex(InstallerMutexName(channel_id, install_action),
                                 InstallerMutexIsGlobal(install_action, global));
}
