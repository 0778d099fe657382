// The Native Wi-Fi client of the simulated machine (WlanOpenHandle, WlanEnumInterfaces,
// WlanQueryInterface for the current connection, WlanCloseHandle), answered from
// machine.json "/wifi":
//   {"fail_open": code, "fail_enum": code,
//    "interfaces": [{"description": "...", "state": "connected" | "disconnected" | ...,
//                    "ssid": "text" or "ssid_hex": "hex bytes", "fail_query": code}]}
// Without "/wifi" the WLAN service runs and the machine has no wireless interface. SSIDs are
// raw bytes (at most 32), as an access point sends them. Handles are plain values; nothing
// is shared between them. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kWlanClientVersion2 = 2;
constexpr uint32_t kErrorServiceNotActiveWlan = 1062;

// WLAN_INTERFACE_STATE values.
enum class WlanInterfaceState : uint32_t {
  kNotReady = 0,
  kConnected = 1,
  kAdHocNetworkFormed = 2,
  kDisconnecting = 3,
  kDisconnected = 4,
  kAssociating = 5,
  kDiscovering = 6,
  kAuthenticating = 7,
};

struct WlanHandle {
  bool open = false;
};

struct WlanInterfaceInfo {
  uint32_t index = 0;  // stands for the interface GUID
  std::string description;
  WlanInterfaceState state = WlanInterfaceState::kDisconnected;
};

struct WlanConnectionAttributes {
  WlanInterfaceState state = WlanInterfaceState::kDisconnected;
  uint32_t ssid_length = 0;
  uint8_t ssid[32] = {};
};

// 0 and an open handle (negotiated version 2), or the error code (1062 when the WLAN
// service does not run).
uint32_t WlanOpenHandle(uint32_t client_version, uint32_t* negotiated_version, WlanHandle* out);
uint32_t WlanCloseHandle(WlanHandle* handle);
// 0 and the interfaces in the system's order, or the error code.
uint32_t WlanEnumInterfaces(const WlanHandle& handle, std::vector<WlanInterfaceInfo>* out);
// wlan_intf_opcode_current_connection: 0 and the attributes, 0x139F (ERROR_INVALID_STATE)
// when the interface is not connected, or the error code.
uint32_t WlanQueryCurrentConnection(const WlanHandle& handle, uint32_t interface_index,
                                    WlanConnectionAttributes* out);

}  // namespace platform
