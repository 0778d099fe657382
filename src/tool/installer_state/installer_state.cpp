/*
 * Builds the installer-state record as JSON, wraps its compact text as a JSON string, and sends
 * that as message 80005 to the store's SDK host, trying both IPC modes in turn and only logging
 * failed sends.
 */
#include "src/tool/installer_state/installer_state.h"

#include "src/base/text/json.h"
#include "src/ipc/ipc.h"
#include "src/logger/file_logger.h"

nlohmann::json InstallerStateMessageToJson(const InstallerStateMessage& message) {
  nlohmann::json j = {{"state", message.state}, {"product_id", message.product_id}};
  // "hwnd" is left out entirely when absent, not written as null.
  if (message.hwnd) j["hwnd"] = *message.hwnd;
  return j;
}

nlohmann::json InstallerStateMessagePayload(const InstallerStateMessage& message) {
  return base::DumpJson(InstallerStateMessageToJson(message));
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  MORVANE_LOG("send state:{}", state);
  const auto packet = ipc::MakeOwnIpcPacket(ipc::VovavOdi, kInstallerStateMessageId,
                                            InstallerStateMessagePayload({state, product_id, hwnd}), true);
  if (!ipc::IpcSend(packet, true)) MORVANE_LOG("send ipc to pcovksdk failed. is uac mode:true");
  // Tried even when the first send succeeded.
  if (!ipc::IpcSend(packet, false)) MORVANE_LOG("send ipc to pcovksdk uac failed.is uac mode:false");
}
