// The installer's traces on the machine that carry a name: the HKLM "OemCounter" bit mask
// of the client products that installed the product, the store shortcut with its display
// name and the "LastLnk" record, the desktop-link mark, and the single-instance mutex of
// the installer.
//
// The counter is changed at most once per process (its flag is not locked: the install
// job's worker thread is its only caller). The mutex is what keeps two installers apart
// across processes; its handle stays in the process-wide named-mutex table until released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "src/base/process/named_mutex.h"
#include "src/tool/shell_integration/shell_integration.h"

class ClientTypeCounter {
 public:
  static ClientTypeCounter& Instance();
  ClientTypeCounter();
  // Sets the client's bit in HKLM "OemCounter" once per process.
  void MarkClientInstalled(const std::string& name);

 private:
  std::map<std::string, uint64_t> bits_;
  bool marked_ = false;
};

// Desktop shortcut display name for the current client type.
std::string GetDesktopLinkName();
// HKCU "<product key>\Env\Values" "LastLnk".
void SaveLastLinkPath(const std::string& display_name);

// A folder operation of the shell integration: creates the shortcut described, returns
// whether it exists afterwards.
using ShortcutFolderOperation = std::function<bool(const ShortcutInfo&, int)>;
bool CreateStoreShortcut(const ShortcutFolderOperation& operation, int from);
void CreateSdkDesktopLink();
// Removes what saves of the store shortcuts (both display names, on the desktop and in the
// Start menu) left behind when their process was killed mid-way.
void RemoveStoreShortcutLeftovers();

// Name of the single-instance mutex without namespace prefix, and whether it is global.
std::string InstallerMutexName(uint64_t channel_id, int32_t install_action);
bool InstallerMutexIsGlobal(int32_t install_action, bool global);
// True when another process already holds the mutex (or that could not be told).
bool AcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global);
// AcquireInstallerMutex with its outcome told apart: kTaken when another installer holds
// it, kProbeFailed when this machine could not tell (its Win32 code in probe_error).
base::NamedMutexResult TryAcquireInstallerMutex(uint64_t channel_id, int32_t install_action, bool global);
// True when this process held it and has released it.
bool ReleaseInstallerMutex(uint64_t channel_id, int32_t install_action, bool global);
// True while some process holds it; asked without taking it.
bool InstallerMutexIsHeld(uint64_t channel_id, int32_t install_action, bool global);

constexpr const char* kDesktopLinkMark = "zezuv.sdk.desktop_link.mark";
