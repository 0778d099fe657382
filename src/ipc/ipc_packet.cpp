/*
 * Converts IPC packets and query requests to and from JSON, frames a packet as NUL-terminated JSON
 * text for the wire, and builds new outgoing packets. PacketToJson always writes "from", "to",
 * "msg_id" and "data" and writes each optional field only when it is set. PacketFromJson reads the
 * same keys back through the helpers in the anonymous namespace: a required key that is missing or
 * invalid fails the whole packet, while a missing optional key leaves the struct default.
 * PacketWireText and PacketFromWire wrap these two around the trailing NUL, and MakeIpcPacket
 * stamps a fresh packet with elevation, time, a new GUID and the process id.
 */
#include "src/ipc/ipc_packet.h"

#include <chrono>
#include <limits>

#include "platform/core/machine.h"
#include "platform/process/process.h"
#include "src/base/process/strings.h"
#include "src/base/text/json.h"
#include "src/ipc/shm_primitives.h"

namespace ipc {
namespace {

using json = nlohmann::json;

// Required field: a missing key or a value that base::JsonInteger cannot give as int32_t fails,
// and `out` is left unchanged.
bool ReadInt32(const json& j, const char* key, int32_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  const auto v = base::JsonInteger<int32_t>(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// Absent: keeps `out`. Present: must have the right type.
bool ReadOptBool(const json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool ReadOptU64(const json& j, const char* key, std::optional<uint64_t>& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  const auto v = base::JsonInteger<uint64_t>(*it);  // negative and fractional numbers are not ids
  if (!v) return false;
  out = *v;
  return true;
}

bool ReadOptString(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

json PacketToJson(const IpcPacket& p) {
  json j = json::object();
  j["from"] = p.from;
  j["to"] = p.to;
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  // A field that is not set is left out rather than written as null, so reading the text back
  // gives the struct default instead: uac true, handle_self_ipc false, both process ids 0.
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
  return j;
}

std::optional<IpcPacket> PacketFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  IpcPacket p;
  if (!ReadInt32(j, "from", p.from) || !ReadInt32(j, "to", p.to) || !ReadInt32(j, "msg_id", p.msg_id))
    return std::nullopt;
  auto data = j.find("data");
  if (data == j.end()) return std::nullopt;
  // Only the key's presence is checked; "data" may hold any JSON value, including null.
  p.data = *data;
  if (!ReadOptBool(j, "uac", p.uac) || !ReadOptBool(j, "handle_self_ipc", p.handle_self_ipc) ||
      !ReadOptU64(j, "send_time_us", p.send_time_us) || !ReadOptString(j, "unique_id", p.unique_id) ||
      !ReadOptU64(j, "from_process_id", p.from_process_id) ||
      !ReadOptU64(j, "to_process_id", p.to_process_id) ||
      !ReadOptString(j, "response_channel", p.response_channel))
    return std::nullopt;
  return p;
}

std::string PacketWireText(const IpcPacket& packet) {
  std::string text = base::DumpJson(PacketToJson(packet));
  text.push_back('\0');
  return text;
}

std::optional<IpcPacket> PacketFromWire(const char* data, size_t size) {
  if (!data) return std::nullopt;
  size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  json j = base::ParseJsonOrDiscarded(std::string_view(data, n));
  if (j.is_discarded()) return std::nullopt;
  return PacketFromJson(j);
}

json QueryRequestToJson(const IpcQueryRequest& r) {
  return json{{"query_id", r.query_id}, {"data", r.data}};
}

std::optional<IpcQueryRequest> QueryRequestFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  IpcQueryRequest r;
  if (!ReadInt32(j, "query_id", r.query_id)) return std::nullopt;
  auto data = j.find("data");
  if (data == j.end()) return std::nullopt;
  r.data = *data;
  return r;
}

// Nanoseconds are divided by 100 and then by 10, with truncation each time: 1,234,567 ns gives
// 12,345, then 1,234 µs.
uint64_t NowMicros() {
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() /
               100;
  return static_cast<uint64_t>(ticks) / 10;
}

bool CachedElevation() {
  // A function-local static is initialised once, even with concurrent first calls, so a later
  // change in elevation is never seen.
  static const bool elevated = platform::IsElevated();
  return elevated;
}

IpcPacketPtr MakeIpcPacket(int32_t from, int32_t to, int32_t msg_id, json data, bool handle_self_ipc) {
  auto p = std::make_shared<IpcPacket>();
  p->from = from;
  p->to = to;
  p->msg_id = msg_id;
  p->data = std::move(data);
  p->handle_self_ipc = handle_self_ipc;
  p->uac = CachedElevation();
  p->send_time_us = NowMicros();
  p->unique_id = base::NewGuidString();
  p->from_process_id = platform::CurrentProcessId();
  // response_channel stays unset, so the packet is not a query.
  p->to_process_id = 0;
  return p;
}

}  // namespace ipc

nlohmann::json QueryStopDownloadToJson(const QueryStopDownload& q) {
  if (!q.channel_id) return nullptr;
  return nlohmann::json{{"channel_id", *q.channel_id}};
}
