/*
 * Opens a WLAN client handle, lists the interfaces and reads the current connection of each
 * connected one. The SSID of the last interface that answers is kept. The returned WlanSession
 * owns the handle and the interface list, so its destructor or Release closes them. GetWifiParam
 * copies the text out and then releases the session.
 */
#include "src/common/wifi_helper/wifi_helper.h"

#include <utility>

#include "platform/core/unicode.h"
#include "src/logger/file_logger.h"

WlanSession::WlanSession(WlanSession&& other) noexcept { *this = std::move(other); }

WlanSession& WlanSession::operator=(WlanSession&& other) noexcept {
  if (this != &other) {
    // Release runs first so that a handle this object already holds is closed before it is
    // overwritten. Resetting the source's handle keeps its destructor from closing the same handle
    // a second time.
    Release();
    ssid = std::move(other.ssid);
    handle = other.handle;
    other.handle = platform::WlanHandle{};
    interfaces = std::move(other.interfaces);
    has_attributes = other.has_attributes;
    attributes = other.attributes;
    other.has_attributes = false;
  }
  return *this;
}

void WlanSession::Release() {
  if (handle.open) platform::WlanCloseHandle(&handle);
  interfaces.clear();
  has_attributes = false;
}

WlanSession WifiSsid() {
  WlanSession session;
  uint32_t negotiated = 0;
  if (uint32_t rc = platform::WlanOpenHandle(platform::kWlanClientVersion2, &negotiated, &session.handle)) {
    MORVANE_LOG("WlanOpenHandle failed with error: {}", rc);
    return session;
  }
  if (uint32_t rc = platform::WlanEnumInterfaces(session.handle, &session.interfaces)) {
    MORVANE_LOG("WlanEnumInterfaces failed with error: {}", rc);
    return session;
  }
  // Each connected interface overwrites the previous result, so with two connected adapters the
  // second one's SSID wins. A failed query skips that interface and leaves any earlier result in
  // place.
  for (const auto& info : session.interfaces) {
    if (info.state != platform::WlanInterfaceState::kConnected) continue;
    platform::WlanConnectionAttributes attributes;
    if (uint32_t rc = platform::WlanQueryCurrentConnection(session.handle, info.index, &attributes)) {
      MORVANE_LOG("WlanQueryInterface failed with error: {}", rc);
      continue;
    }
    session.attributes = attributes;
    session.has_attributes = true;
    // The copied length is capped at 32 bytes: a reported 40 copies 32, and a reported 10 copies
    // 10.
    const uint32_t length = attributes.ssid_length > 32 ? 32 : attributes.ssid_length;
    const std::string bytes(reinterpret_cast<const char*>(attributes.ssid), length);
    session.ssid = platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
  }
  return session;
}

std::string GetWifiParam() {
  WlanSession session = WifiSsid();
  std::string ssid = session.ssid;
  session.Release();
  return ssid;
}
