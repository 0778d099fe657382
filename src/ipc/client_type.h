// Client types of the product's processes. A type's name is also the name of the channel on
// which processes of that type receive and the variable part of their running-mutex name.
// The table is built once on first use and is read-only afterwards; any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace ipc {

enum ClientType : int32_t {
  UNKNOWN = 0,
  AppStore = 10001,
  Emulator = 10002,
  Service = 10003,
  Update = 10004,
  Uninstall = 10005,
  Assistant = 10006,
  UnknownLegacy = 10007,  // named "UNKNOWN": can neither be addressed nor receive
  Installer = 10008,
  Launcher = 10009,
  VirtualFileSystem = 10010,
  InstallerDownloader = 10011,
  EvixCrashNotifyHelper = 10013,
  EvixHeadless = 10014,
  zEvOvodezozi = 10015,
  GameService = 10016,
  MorvaneVm = 10017,
  dOdIroVuvodu = 10018,
  MorvaneSetup = 10019,
  VovavOdi = 20001,
  ZezuvAssistant = 20002,
  OvkpcgameSdk = 30001,
  DwkqAppstore = 40001,
  IztSdk = 50001,
  WembSdk = 60001,
  Netbar = 70001,
  AppletSdkAdapter = 80001,
};

// Name of the type; "UNKNOWN" for any value outside the table.
std::string ClientTypeName(int32_t type);

}  // namespace ipc
