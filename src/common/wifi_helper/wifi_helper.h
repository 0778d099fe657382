// The SSID of the Wi-Fi network the machine is connected to, for the report parameter
// "wifi" (read for every event). Each query opens and closes its own WLAN client handle and
// shares nothing, so any thread may call. Failures of the WLAN calls are logged with their
// error codes and give the empty SSID.
#pragma once

#include <string>
#include <vector>

#include "platform/network/wlan.h"

// The result of one query: the SSID and the WLAN resources it holds, released with it.
class WlanSession {
 public:
  WlanSession() = default;
  ~WlanSession() { Release(); }
  WlanSession(WlanSession&& other) noexcept;
  WlanSession& operator=(WlanSession&& other) noexcept;
  WlanSession(const WlanSession&) = delete;
  WlanSession& operator=(const WlanSession&) = delete;

  // Closes the client handle and drops the interface list and the connection attributes.
  void Release();

  std::string ssid;  // UTF-8; empty without a connected network
  platform::WlanHandle handle;
  std::vector<platform::WlanInterfaceInfo> interfaces;
  bool has_attributes = false;
  platform::WlanConnectionAttributes attributes;
};

// The SSID of the last connected interface (in the system's order) whose connection could be
// read; its bytes are decoded as UTF-8, invalid sequences becoming U+FFFD.
WlanSession WifiSsid();
// The "wifi" getter: WifiSsid's text, the session released.
std::string GetWifiParam();
