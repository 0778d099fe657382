/*
 * Counts, per (from, to, msg_id), send attempts and successes, and receipts with their running
 * mean latency, all under one mutex. The counts are stored as compact JSON arrays of [key-object,
 * counter-object] pairs in HKCU string values. Loading is static and destructive: it deletes the
 * stored value whether or not the value parses. Saving loads the stored totals, adds them into the
 * live map, and writes the combined map back, so afterwards the live map holds those combined
 * totals.
 */
#include "src/ipc/quality_monitor.h"

#include <limits>

#include "src/base/registry/registry.h"
#include "src/base/text/json.h"

namespace ipc {
namespace {

using json = nlohmann::json;

// 64-bit FNV-1a over the four bytes of `v`, least significant byte first.
uint64_t Fnv1a(int32_t v) {
  uint64_t h = 1469598103934665603ull;
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) {
    h ^= (u >> (8 * i)) & 0xFF;
    h *= 1099511628211ull;
  }
  return h;
}

json KeyToJson(const IpcQualityKey& k) { return json{{"from", k.from}, {"msg_id", k.msg_id}, {"to", k.to}}; }

bool Int32At(const json& j, const char* name, int32_t& out) {
  auto it = j.find(name);
  if (it == j.end()) return false;
  const auto v = base::JsonInteger<int32_t>(*it);
  if (!v) return false;
  out = *v;
  return true;
}

bool U64At(const json& j, const char* name, uint64_t& out) {
  auto it = j.find(name);
  if (it == j.end()) return false;
  const auto v = base::JsonInteger<uint64_t>(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// Walks [[key, counters], ...]; any malformed element makes the whole text worthless.
template <class Map, class ReadCounters>
Map PairsFromJson(const json& j, ReadCounters read) {
  // Anything other than an array yields an empty map. A bad element returns empty too, which
  // throws away the pairs already read.
  Map out;
  if (!j.is_array()) return {};
  for (const auto& pair : j) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_object() || !pair[1].is_object()) return {};
    IpcQualityKey k;
    if (!Int32At(pair[0], "from", k.from) || !Int32At(pair[0], "to", k.to) || !Int32At(pair[0], "msg_id", k.msg_id))
      return {};
    typename Map::mapped_type v;
    if (!read(pair[1], v)) return {};
    out.emplace(k, v);  // a key seen twice: the first pair counts
  }
  return out;
}

// An absent value comes back as "DEFAULT_VALUE", which is not JSON, so it parses as discarded and
// the FromJson readers return an empty map. The value is deleted before parsing.
json LoadValue(const std::string& reg_key, const char* name) {
  std::string text = base::ReadRegString(base::RegRoot::kCurrentUser, reg_key, name, "DEFAULT_VALUE");
  base::DeleteRegValue(reg_key, {name});
  return base::ParseJsonOrDiscarded(text);
}

}  // namespace

size_t IpcQualityKeyHash::operator()(const IpcQualityKey& k) const {
  // XOR of the per-field hashes is symmetric, so keys that differ only by swapping from and to
  // hash alike; only operator== tells them apart.
  return static_cast<size_t>(Fnv1a(k.from) ^ Fnv1a(k.to) ^ Fnv1a(k.msg_id));
}

void IpcQualityMonitor::CountSend(const IpcQualityKey& key, bool success) {
  std::lock_guard lk(mu_);
  auto& s = send_[key];
  s.total += 1;
  if (success) s.success += 1;
}

void IpcQualityMonitor::CountRecv(const IpcQualityKey& key, uint64_t latency_us) {
  std::lock_guard lk(mu_);
  auto& r = recv_[key];
  uint64_t n = r.total;
  r.total = n + 1;
  // Integer running mean: after 2 receipts averaging 100, a latency of 130 gives (2*100+130)/3 =
  // 110, truncated.
  r.avg_cost = (n * r.avg_cost + latency_us) / (n + 1);
}

json IpcQualityMonitor::SendStatsToJson(const SendStatMap& m) {
  json arr = json::array();
  for (const auto& [k, v] : m) arr.push_back(json::array({KeyToJson(k), json{{"success", v.success}, {"total", v.total}}}));
  return arr;
}

json IpcQualityMonitor::RecvStatsToJson(const RecvStatMap& m) {
  json arr = json::array();
  for (const auto& [k, v] : m)
    arr.push_back(json::array({KeyToJson(k), json{{"avg_cost", static_cast<int64_t>(v.avg_cost)}, {"total", v.total}}}));
  return arr;
}

SendStatMap IpcQualityMonitor::SendStatsFromJson(const json& j) {
  return PairsFromJson<SendStatMap>(j, [](const json& c, IpcSendStat& v) {
    return U64At(c, "success", v.success) && U64At(c, "total", v.total);
  });
}

RecvStatMap IpcQualityMonitor::RecvStatsFromJson(const json& j) {
  return PairsFromJson<RecvStatMap>(j, [](const json& c, IpcRecvStat& v) {
    auto it = c.find("avg_cost");
    if (it == c.end() || !it->is_number_integer()) return false;
    // A negative integer is converted back to uint64_t, which restores a value written through the
    // signed cast in RecvStatsToJson.
    v.avg_cost = it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
    return U64At(c, "total", v.total);
  });
}

SendStatMap IpcQualityMonitor::LoadSendStats(const std::string& reg_key) {
  return SendStatsFromJson(LoadValue(reg_key, kSendStatsValue));
}

RecvStatMap IpcQualityMonitor::LoadRecvStats(const std::string& reg_key) {
  return RecvStatsFromJson(LoadValue(reg_key, kRecvStatsValue));
}

void IpcQualityMonitor::SaveSendStats(const std::string& reg_key) {
  std::lock_guard lk(mu_);
  for (const auto& [k, s] : LoadSendStats(reg_key)) {
    auto& l = send_[k];
    l.total += s.total;
    l.success += s.success;
  }
  // The write happens under the same lock as the merge, so a count added in between is neither
  // lost nor written without being merged.
  base::WriteRegString(base::RegRoot::kCurrentUser, reg_key, kSendStatsValue, base::DumpJson(SendStatsToJson(send_)));
}

void IpcQualityMonitor::SaveRecvStats(const std::string& reg_key) {
  std::lock_guard lk(mu_);
  for (const auto& [k, s] : LoadRecvStats(reg_key)) {
    auto& l = recv_[k];
    uint64_t n = l.total + s.total;
    // Count-weighted mean: live 2 at 100 and stored 3 at 200 give n = 5 and (2*100 + 3*200)/5 =
    // 160. The zero check covers two empty totals.
    l.avg_cost = n == 0 ? 0 : ((n - s.total) * l.avg_cost + s.total * s.avg_cost) / n;
    l.total = n;
  }
  base::WriteRegString(base::RegRoot::kCurrentUser, reg_key, kRecvStatsValue, base::DumpJson(RecvStatsToJson(recv_)));
}

// The copy is taken under the lock, so callers read a consistent snapshot without holding mu_.
SendStatMap IpcQualityMonitor::send_stats() const {
  std::lock_guard lk(mu_);
  return send_;
}

RecvStatMap IpcQualityMonitor::recv_stats() const {
  std::lock_guard lk(mu_);
  return recv_;
}

}  // namespace ipc
