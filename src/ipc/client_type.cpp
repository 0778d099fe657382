/*
 * Turns a client type number into its name by looking it up in a fixed table, so the name can
 * serve as a channel name; every number not in the table comes back as "UNKNOWN".
 */
#include "src/ipc/client_type.h"

#include <unordered_map>

namespace ipc {

std::string ClientTypeName(int32_t type) {
  // Entries 0 and 10007 both map to "UNKNOWN", the same text a miss yields, so callers that reject
  // "UNKNOWN" refuse these types too.
  static const std::unordered_map<int32_t, std::string> kNames = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "EvixCrashNotifyHelper"},
      {10014, "EvixHeadless"},
      {10015, "zEvOvodezozi"},
      {10016, "GameService"},
      {10017, "MorvaneVm"},
      {10018, "dOdIroVuvodu"},
      {10019, "MorvaneSetup"},
      {20001, "VovavOdi"},
      {20002, "ZezuvAssistant"},
      {30001, "OvkpcgameSdk"},
      {40001, "DwkqAppstore"},
      {50001, "IztSdk"},
      {60001, "WembSdk"},
      {70001, "Netbar"},
      {80001, "AppletSdkAdapter"},
  };
  auto it = kNames.find(type);
  // A number between entries, such as 10012, is a miss and also yields "UNKNOWN".
  return it == kNames.end() ? "UNKNOWN" : it->second;
}

}  // namespace ipc
