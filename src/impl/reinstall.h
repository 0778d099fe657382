// Reinstall: the repair job for a product that is installed but incomplete. It downloads
// nothing and runs no setup: it makes the shortcuts the parameters ask for, registers the
// .apk association, the context menus, the uninstall entry and the URL class, puts the
// store's UI library back from its backup (last, since its presence marks the product
// complete), tells a running store how to show itself and gives the AI assistant a chance
// to answer. To the front end and the store it looks like a short
// installation: 1, 5, 7, 8. Cancel, Pause and Resume do nothing. Worker thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/impl/install_impl.h"

struct NormalModeOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};
nlohmann::json ShowOptionsToJson(const NormalModeOptions& options);

class Reinstall : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  int32_t Main() override;
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}

  bool SwitchToNormalMode(const std::string& version, const NormalModeOptions& options);
};

namespace store_ui::support {
// The store's UI library made at a name beside its place ("store_ui_dll.dll.repair"): the
// backup copied (3 attempts, 1 s apart), else an empty file. False when neither could be made.
bool StageStoreUiDll(const base::RetrySleeper& sleeper = base::SteadySleep);
// The staged library renamed into place, replacing what is there; from then on the product
// counts as complete.
bool PlaceStoreUiDll();
// Both, one after the other.
bool RestoreStoreUiDll(const base::RetrySleeper& sleeper = base::SteadySleep);
std::string GetStagedStoreUiDllPath();
}
bool RegisterContextMenus();
std::string GetWin11ContextMenuAppPath();
std::string GetContextMenuExtPath();
std::string GetAiAssistantContextMenuPath();
std::string GetStoreUiBackupPath();
