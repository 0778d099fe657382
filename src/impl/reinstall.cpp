/*
 * Implements the repair job and its helpers. These build the component, backup and staged paths,
 * stage the store's UI library and move it into place, and register the context menus.
 * Reinstall::Main turns the install parameters into NormalModeOptions and runs SwitchToNormalMode.
 * That function stages the library first, does the shortcut, association, context-menu and
 * uninstall registrations, then moves the staged file into place, and finally messages the store
 * and queries the assistant. The job reports completion only when the library was both staged and
 * placed.
 */
#include "src/impl/reinstall.h"

#include <fmt/format.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/base/process/process.h"
#include "src/base/text/retry.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"
#include "src/oem/oem.h"
#include "src/product_env/product_env.h"
#include "src/tool/shell_integration/shell_integration.h"

namespace {

std::string ComponentDir() { return ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, true); }

struct NtVersion {
  int64_t major = 0, minor = 0, build = 0;
};
// The system's version numbers as RtlGetNtVersionNumbers gives them (build in the low 16 bits).
NtVersion NtVersionNumbers() {
  NtVersion v;
  v.major = platform::FactAt("/os/major", 10).get<int64_t>();
  v.minor = platform::FactAt("/os/minor", 0).get<int64_t>();
  // The mask keeps only the low 16 bits, so a fact of 0x10000 + 22000 yields build 22000.
  v.build = platform::FactAt("/os/build", 19045).get<int64_t>() & 0xFFFF;
  return v;
}

}  // namespace

nlohmann::json ShowOptionsToJson(const NormalModeOptions& options) {
  nlohmann::json j = nlohmann::json::object();
  // Only engaged options become keys; with both unset the result is {}.
  if (options.show_tray) j["show_tray"] = *options.show_tray;
  if (options.show_main_window) j["show_main_window"] = *options.show_main_window;
  return j;
}

std::string GetWin11ContextMenuAppPath() {
  return platform::JoinPath(platform::JoinPath(ComponentDir(), "win11_context_menu"), "ZEzuvContextMenuApp.exe");
}
std::string GetContextMenuExtPath() { return platform::JoinPath(ComponentDir(), "context_menu_ext.dll"); }
std::string GetAiAssistantContextMenuPath() {
  return platform::JoinPath(ComponentDir(), "MorvaneAiAssistantContextMenu.dll");
}
std::string GetStoreUiBackupPath() {
  return platform::JoinPath(ProductEnv::Instance().GetAppDataSubdir(1, false), "morvane.bak");
}

namespace store_ui::support {

std::string GetStagedStoreUiDllPath() { return GetStoreUiDllPath() + ".repair"; }

bool StageStoreUiDll(const base::RetrySleeper& sleeper) {
  const std::string staged = GetStagedStoreUiDllPath();
  const std::string backup = GetStoreUiBackupPath();
  // Success means the copy call returned 0. When every attempt fails, the code falls through to
  // making an empty placeholder.
  if (base::RetryUntil([&] { return platform::CopyFileTo(backup, staged, false) == 0; }, 3, 1000, sleeper)) return true;
  const std::string folder = platform::ParentPath(staged);
  // The folder may be missing on an incomplete product, so it is created before the empty file is
  // written there.
  if (!platform::IsDirectory(folder)) platform::CreateDirectories(folder);
  return platform::WriteFileBytes(staged, std::string()) == 0;
}

bool PlaceStoreUiDll() {
  // A return of 0 means the move succeeded; any other value is logged and makes the placement
  // fail.
  const uint32_t moved = platform::MoveFileTo(GetStagedStoreUiDllPath(), GetStoreUiDllPath(), true);
  if (moved != 0) MORVANE_LOG("place store ui dll failed {}", moved);
  return moved == 0;
}

// The && means nothing is moved into place when staging failed.
bool RestoreStoreUiDll(const base::RetrySleeper& sleeper) { return StageStoreUiDll(sleeper) && PlaceStoreUiDll(); }

}  // namespace store_ui::support

bool RegisterContextMenus() {
  NtVersion v = NtVersionNumbers();
  // Build 22000 and up on major version 10 gets the separate context-menu app run with "/i".
  if (v.major == 10 && v.build > 21999)
    base::ShellExecuteAndWait(GetWin11ContextMenuAppPath(), "/i", true, "", 0, 15000);
  // The version is read again rather than reusing v, and the regsvr32 step uses its own, broader
  // test (6.4 or any major above 9).
  v = NtVersionNumbers();
  if ((v.major == 6 && v.minor == 4) || v.major > 9)
    base::ShellExecuteAndWait("regsvr32", fmt::format("/s \"{}\"", GetContextMenuExtPath()), true, "", 0, 15000);
  // Every registration result is ignored; the function returns true even if each command failed.
  if (platform::PathExists(GetAiAssistantContextMenuPath())) base::RegisterDllSilently(GetAiAssistantContextMenuPath());
  return true;
}

bool Reinstall::SwitchToNormalMode(const std::string& version, const NormalModeOptions& options) {
  // The store's UI library is what makes the product count as complete, so it is made
  // beside its place first (a failure still ends the switch before anything is done) and
  // renamed into place only once everything else is registered: a repair killed half-way
  // leaves the product needing a repair, and the next run does it all again.
  if (!store_ui::support::StageStoreUiDll(timings_.sleeper)) return false;
  MORVANE_LOG("store ui dll staged");
  if (options.create_desktop_link) CreateSdkDesktopLink();
  if (options.create_start_menu_link) CreateStoreShortcut(EnsureStartMenuShortcut, 4);
  MORVANE_LOG("shortcuts done");
  RegisterApkAssociation();
  MORVANE_LOG("apk association done");
  RegisterContextMenus();
  MORVANE_LOG("context menus done");
  RegisterUninstallAndProtocol(version, false);
  MORVANE_LOG("uninstall entry and protocol done");
  // A failed move returns after every registration is already done and leaves the staged file
  // behind; a later repair stages it again.
  if (!store_ui::support::PlaceStoreUiDll()) return false;
  MORVANE_LOG("store ui dll placed");
  ipc::IpcSend(ipc::MakeIpcPacket(ipc::IpcContext::Instance().own_type(), ipc::AppStore, 10011,
                                  ShowOptionsToJson(options), true),
               true);
  // This blocks until the query's future is ready, bounded by the configured timeout. Its outcome
  // is not examined, and the switch returns true either way.
  ipc::IpcQuerier::Query(ipc::zEvOvodezozi, 70001, nullptr, timings_.assistant_query_timeout_ms).wait();
  return true;
}

int32_t Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  GConfig& c = GConfig::Instance();
  NormalModeOptions options;
  // Only an explicit 1 asks for a link; a missing value counts as 0.
  options.create_desktop_link = c.install_params.create_desktop_link.value_or(0) == 1;
  options.create_start_menu_link = c.install_params.create_start_menu_link.value_or(0) == 1;
  // With pullup_type unset or 1, both the main window and the tray show; 3 shows neither; any
  // other value, such as 2, shows the tray only.
  options.show_main_window = c.install_params.pullup_type.value_or(1) == 1;
  options.show_tray = c.install_params.pullup_type.value_or(1) != 3;
  // A missing version is passed on as an empty string.
  if (SwitchToNormalMode(c.install_params.morvane_main_version.value_or(""), options)) {
    NotifyInstallEnd();
    NotifyComplete();
    return 0;
  }
  // The store's UI library could not be put back.
  return BadExit("switch to normal mode fail", kInstFileMissing);
}
