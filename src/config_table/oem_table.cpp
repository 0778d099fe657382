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

namespace {

// The shape the reader relies on but does not test itself: iterating a null or an object
// as the component list would read it as an empty or a made-up list, and the numbers would
// be converted and wrapped instead of refused.
bool HasComponentListShape(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  auto list = j.find("components");
  if (list == j.end() || !list->is_array()) return false;
  for (const auto& c : *list) {
    if (!c.is_object()) return false;
    auto size = c.find("size");
    auto type = c.find("type");
    if (size == c.end() || !size->is_number_unsigned()) return false;
    if (type == c.end() || !type->is_number_integer()) return false;
    if (type->is_number_unsigned() ? type->get<uint64_t>() > INT32_MAX
                                   : (type->get<int64_t>() < INT32_MIN ||
                                      type->get<int64_t>() > INT32_MAX))
      return false;
  }
  return true;
}

}  // namespace

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text) {
  try {
    const nlohmann::json j = base::ParseJson(text);
    if (!HasComponentListShape(j)) return std::nullopt;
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
