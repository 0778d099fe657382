// The message packet that every process of the product exchanges, its JSON form, and the
// query request that rides inside a query packet.
//
// Packets are handled through shared pointers; a packet is not shared between threads while
// one of them changes it (IpcSend stamps the send time in place). The readers and writers
// are pure functions, callable from any thread; they throw nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/ipc/client_type.h"

namespace ipc {

// Message number that marks a query; its data is an IpcQueryRequest.
constexpr int32_t kQueryMsgId = 9999;

struct IpcPacket {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  nlohmann::json data;  // null by default
  std::optional<bool> uac = true;
  std::optional<bool> handle_self_ipc = false;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id = 0;
  std::optional<uint64_t> to_process_id = 0;
  std::optional<std::string> response_channel;  // non-empty: the packet is a query
};
using IpcPacketPtr = std::shared_ptr<IpcPacket>;

enum QueryId : int32_t {
  kQueryAppStoreState = 1,
  kQueryStopDownloadId = 50001,
  kQueryAssistantState = 70001,
};

struct IpcQueryRequest {
  int32_t query_id = 0;
  nlohmann::json data;
};

nlohmann::json PacketToJson(const IpcPacket& packet);
// Fails on a non-object, a missing "from", "to", "msg_id" or "data", or a value of the wrong
// type or range; optional keys that are absent keep the defaults above.
std::optional<IpcPacket> PacketFromJson(const nlohmann::json& j);
// Compact JSON text of the packet followed by one NUL byte: what travels on a channel.
std::string PacketWireText(const IpcPacket& packet);
// The bytes before the first NUL, parsed and read; none when either fails.
std::optional<IpcPacket> PacketFromWire(const char* data, size_t size);

nlohmann::json QueryRequestToJson(const IpcQueryRequest& request);
std::optional<IpcQueryRequest> QueryRequestFromJson(const nlohmann::json& j);

// Microseconds since 1970-01-01 UTC from the system clock.
uint64_t NowMicros();
// Elevation of this process, read on the first call and cached.
bool CachedElevation();

// A packet from `from` to `to`: uac = elevation, send time now, a new unique id, the own
// process id, to_process_id 0, no response channel.
IpcPacketPtr MakeIpcPacket(int32_t from, int32_t to, int32_t msg_id, nlohmann::json data,
                           bool handle_self_ipc);

}  // namespace ipc

// Argument of query 50001 (asked of a downloader-role installer to stop its download).
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};
// {"channel_id": n} when the id is present, else null.
nlohmann::json QueryStopDownloadToJson(const QueryStopDownload& q);
