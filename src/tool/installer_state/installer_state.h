// The installer-state message: tells the store's SDK host (client type 20001) that the
// installer's own installation starts ("start_install"), ends ("end_install") or was
// cancelled ("cancel_install"), so a host that shows the installation follows it.
//
// On the wire it is message 80005 whose packet data is a JSON text value holding the
// record's compact JSON text ({"state":"end_install","product_id":"x"}), not the object.
//
// Threads: the caller's (the window's handlers, the message box); no state between calls.
// Failures of the sends are only logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

constexpr int32_t kInstallerStateMessageId = 80005;

struct InstallerStateMessage {
  std::string state;
  std::string product_id;
  std::optional<int32_t> hwnd;  // present only for "start_install" from the window
};

// {"state":..,"product_id":..[,"hwnd":..]}
nlohmann::json InstallerStateMessageToJson(const InstallerStateMessage& message);
// The packet data: a JSON string holding the object's compact text.
nlohmann::json InstallerStateMessagePayload(const InstallerStateMessage& message);

// Sends the message to the store SDK host, first in the global namespace, then in the local
// one; both are tried whatever the first gives.
void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd);
