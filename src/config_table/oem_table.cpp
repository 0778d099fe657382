#include "src/config_table/oem_table.h"

#include <cstdint>

#include "platform/core/paths.h"
#include "src/base/text/json.h"

namespace oem {

OemTable::OemTable() : OemTable(platform::JoinPath(LocalDbFolder(), "OTable.db")) {}

OemTable::OemTable(const std::string& path) : config_table::ConfigTable(path) {}

std::string ClientUpdateInfoKey(uint64_t channel_id) {
  return "oem.channel.client_update_info." + std::to_string(channel_id);
}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  auto row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  return ParseClientUpdateInfo(row->value);
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  config_table::ConfigRecord r;
  r.key = ClientUpdateInfoKey(channel_id);
  r.value = base::DumpJson(ClientUpdateInfoToJson(info));
  Set(r);
}

}  // namespace oem

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text) {
  try {
    // The same reader as the back end's answer: a row that the answer's rules refuse (a list
    // that is no array, a size or type that is no integer in range, a bad name) is missing.
    const nlohmann::json j = base::ParseJson(text);
    data::ClientUpdateInfo info;
    ClientUpdateInfoFromJson(j, info);
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::json ComponentToJson(const data::Component& c) {
  return {{"size", c.size}, {"type", c.type}, {"name", c.name.text()},
          {"url", c.url},   {"md5", c.md5},   {"version", c.version}};
}

nlohmann::json ClientUpdateInfoToJson(const data::ClientUpdateInfo& info) {
  nlohmann::json j;
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  j["components"] = nlohmann::json::array();
  for (const auto& c : info.components) j["components"].push_back(ComponentToJson(c));
  return j;
}
