/*
 * Answers the Native Wi-Fi calls from the "/wifi" fact, reading it again on every call. A handle
 * carries nothing but its open flag. An interface's index is its position in the "interfaces"
 * array, and that is the value WlanQueryCurrentConnection takes.
 */
#include "platform/network/wlan.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/machine.h"

namespace platform {

namespace {

constexpr uint32_t kErrorInvalidState = 0x139F;
constexpr uint32_t kErrorGenFailureWlan = 31;

// A non-object fact becomes an empty object, so every lookup then finds neither a failure nor an
// interface.
nlohmann::json Wifi() {
  auto w = FactAt("/wifi");
  return w.is_object() ? w : nlohmann::json::object();
}

// An integer is returned as the error itself, and integer 0 means no failure. A true value maps to
// the generic failure code; false or any other type means no failure.
uint32_t Code(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return static_cast<uint32_t>(it->get<int64_t>());
  if (it->is_boolean() && it->get<bool>()) return kErrorGenFailureWlan;
  return 0;
}

// Unknown state names read as disconnected, the same as a missing "state".
WlanInterfaceState StateOf(const std::string& s) {
  static const std::pair<const char*, WlanInterfaceState> kStates[] = {
      {"not_ready", WlanInterfaceState::kNotReady},
      {"connected", WlanInterfaceState::kConnected},
      {"ad_hoc_network_formed", WlanInterfaceState::kAdHocNetworkFormed},
      {"disconnecting", WlanInterfaceState::kDisconnecting},
      {"disconnected", WlanInterfaceState::kDisconnected},
      {"associating", WlanInterfaceState::kAssociating},
      {"discovering", WlanInterfaceState::kDiscovering},
      {"authenticating", WlanInterfaceState::kAuthenticating}};
  for (const auto& [name, state] : kStates)
    if (s == name) return state;
  return WlanInterfaceState::kDisconnected;
}

// Decodes hex digit pairs into raw bytes and stops at the first pair holding a non-hex character.
// An odd final digit is ignored, so five digits give two bytes.
std::string HexBytes(const std::string& hex) {
  std::string out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

uint32_t WlanOpenHandle(uint32_t client_version, uint32_t* negotiated_version, WlanHandle* out) {
  // Only versions 1 and 2 are accepted, and the negotiated version simply echoes the one asked
  // for.
  if (!out || (client_version != 1 && client_version != kWlanClientVersion2)) return kErrorInvalidParameter;
  *out = WlanHandle{};
  if (uint32_t code = Code(Wifi(), "fail_open")) return code;
  if (negotiated_version) *negotiated_version = client_version;
  out->open = true;
  return 0;
}

uint32_t WlanCloseHandle(WlanHandle* handle) {
  // A second close of the same handle returns the invalid-handle error.
  if (!handle || !handle->open) return kErrorInvalidHandle;
  handle->open = false;
  return 0;
}

uint32_t WlanEnumInterfaces(const WlanHandle& handle, std::vector<WlanInterfaceInfo>* out) {
  if (!out) return kErrorInvalidParameter;
  out->clear();
  if (!handle.open) return kErrorInvalidHandle;
  auto w = Wifi();
  if (uint32_t code = Code(w, "fail_enum")) return code;
  auto list = w.find("interfaces");
  // Without an "interfaces" array the call still succeeds, with no interfaces.
  if (list == w.end() || !list->is_array()) return 0;
  uint32_t index = 0;
  for (const auto& j : *list) {
    WlanInterfaceInfo info;
    info.index = index++;
    // Entries that are not objects still take an index; they appear with an empty description and
    // the disconnected state.
    if (j.is_object()) {
      info.description = j.value("description", "");
      info.state = StateOf(j.value("state", "disconnected"));
    }
    out->push_back(std::move(info));
  }
  return 0;
}

uint32_t WlanQueryCurrentConnection(const WlanHandle& handle, uint32_t interface_index,
                                    WlanConnectionAttributes* out) {
  if (!out) return kErrorInvalidParameter;
  *out = WlanConnectionAttributes{};
  if (!handle.open) return kErrorInvalidHandle;
  auto w = Wifi();
  auto it = w.find("interfaces");
  // An index past the end is an invalid parameter, whereas a non-object entry is an invalid state.
  if (it == w.end() || !it->is_array() || interface_index >= it->size()) return kErrorInvalidParameter;
  const auto& j = (*it)[interface_index];
  if (!j.is_object()) return kErrorInvalidState;
  // "fail_query" is checked before the state, so it fails even a disconnected interface.
  if (uint32_t code = Code(j, "fail_query")) return code;
  WlanInterfaceState state = StateOf(j.value("state", "disconnected"));
  if (state != WlanInterfaceState::kConnected) return kErrorInvalidState;
  // "ssid_hex" wins whenever the key exists, even if "ssid" is also given; hex text lets the SSID
  // hold any byte, zero included.
  std::string ssid = j.contains("ssid_hex") ? HexBytes(j.value("ssid_hex", "")) : j.value("ssid", "");
  if (ssid.size() > 32) ssid.resize(32);
  out->state = state;
  out->ssid_length = static_cast<uint32_t>(ssid.size());
  std::memcpy(out->ssid, ssid.data(), ssid.size());
  return 0;
}

}  // namespace platform
