// Delivery statistics: per (sender type, addressee type, message number), how many sends were
// tried and succeeded, and how many packets arrived with their mean latency. Kept in memory
// by the messaging context and added at shut-down to the totals of earlier runs, stored as
// compact JSON in the HKCU values "ipc_send_analysis" and "ipc_recv_analysis".
//
// Counting may happen on any thread (sends) and on the receive task (receipts); one mutex
// serialises the counts and the save.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace ipc {

struct IpcQualityKey {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  bool operator==(const IpcQualityKey&) const = default;
};

struct IpcQualityKeyHash {
  size_t operator()(const IpcQualityKey& k) const;
};

struct IpcSendStat {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct IpcRecvStat {
  uint64_t total = 0;
  uint64_t avg_cost = 0;  // microseconds; unsigned arithmetic, written as a signed number
};

using SendStatMap = std::unordered_map<IpcQualityKey, IpcSendStat, IpcQualityKeyHash>;
using RecvStatMap = std::unordered_map<IpcQualityKey, IpcRecvStat, IpcQualityKeyHash>;

constexpr const char* kSendStatsValue = "ipc_send_analysis";
constexpr const char* kRecvStatsValue = "ipc_recv_analysis";

class IpcQualityMonitor {
 public:
  void CountSend(const IpcQualityKey& key, bool success);
  void CountRecv(const IpcQualityKey& key, uint64_t latency_us);

  // Read the stored value under HKCU\`reg_key` (deleting it in every case); empty on any
  // failure.
  static SendStatMap LoadSendStats(const std::string& reg_key);
  static RecvStatMap LoadRecvStats(const std::string& reg_key);
  // Merge the stored totals into the live counters and write them back.
  void SaveSendStats(const std::string& reg_key);
  void SaveRecvStats(const std::string& reg_key);

  SendStatMap send_stats() const;
  RecvStatMap recv_stats() const;

  // The JSON forms (exposed for tests).
  static nlohmann::json SendStatsToJson(const SendStatMap& m);
  static nlohmann::json RecvStatsToJson(const RecvStatMap& m);
  static SendStatMap SendStatsFromJson(const nlohmann::json& j);
  static RecvStatMap RecvStatsFromJson(const nlohmann::json& j);

 private:
  mutable std::mutex mu_;
  SendStatMap send_;
  RecvStatMap recv_;
};

}  // namespace ipc
