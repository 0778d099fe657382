// The network adapters of the simulated machine as the IP helper (GetAdaptersInfo) and
// NetBIOS (Netbios NCBENUM, NCBRESET, NCBASTAT) report them.
//
// Adapters come from machine.json "/network/adapters" (an array of objects: "name", the
// adapter's GUID text; "description"; "mac" as six hexadecimal pairs separated by "-" or
// ":"; "type", the interface type number, 6 Ethernet, 23 PPP, 71 wireless), or else from the
// host's interfaces that have a 6-byte hardware address (getifaddrs, loopback left out;
// wireless when /sys/class/net/<name>/wireless exists), named after the host interface.
// "/network/iphlpapi_missing" makes the IP helper library absent; the failure switch
// "/fail/get_adapters_info" makes the call fail.
//
// NetBIOS numbers one LAN adapter per adapter of that list unless "/network/netbios" gives
// its own: {"lanas": [{"number": n, "mac": "...", "fail_reset": bool, "fail_status": bool}],
// "fail_enum": bool}. The adapter-status address of a LAN adapter is its MAC. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorNoData = 232;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypePpp = 23;
constexpr uint32_t kIfTypeIeee80211 = 71;
// Size of one IP_ADAPTER_INFO record: what a caller's buffer must hold per adapter.
constexpr size_t kAdapterInfoBytes = 640;

struct AdapterInfo {
  std::string name;         // "{4F1A...}"
  std::string description;
  std::vector<uint8_t> address;
  uint32_t type = kIfTypeEthernet;
};

// Whether "iphlpapi.dll" can be loaded from the system folder and exports GetAdaptersInfo.
bool IpHelperAvailable();
// GetAdaptersInfo into a buffer of `buffer_bytes`: 0 and the adapters in the system's order,
// 111 when they need more room than that, 232 when there is none.
uint32_t GetAdaptersInfo(size_t buffer_bytes, std::vector<AdapterInfo>* out);

// NetBIOS return codes.
constexpr uint8_t kNrcGoodRet = 0x00;
constexpr uint8_t kNrcBridge = 0x23;    // invalid LAN adapter number
constexpr uint8_t kNrcSysErr = 0x40;
constexpr uint8_t kNrcEnvNotDef = 0x34;

// NCBENUM: the LAN adapter numbers (at most 254, the room of a LANA_ENUM).
uint8_t NetbiosEnum(std::vector<uint8_t>* lanas);
// NCBRESET of one LAN adapter.
uint8_t NetbiosReset(uint8_t lana);
// NCBASTAT with the call name `call_name` ("*" and blanks for the local adapter): the first 6
// bytes of the adapter status (its address).
uint8_t NetbiosAdapterStatus(uint8_t lana, std::string_view call_name,
                             std::array<uint8_t, 6>* address);

// "00-1A-2B-3C-4D-5E" or "00:1a:..." -> bytes; empty when malformed.
std::vector<uint8_t> ParseMac(std::string_view text);

}  // namespace platform
