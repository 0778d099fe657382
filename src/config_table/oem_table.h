// The component-list cache per channel in "OTable.db": one "configs" row per channel under
// the key "oem.channel.client_update_info.<channel id>" holding the compact JSON of the
// list. Used by the install job's worker thread; nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/config_table/config_table.h"
#include "src/tool/client_update_fetcher/client_update_info.h"

namespace oem {

class OemTable : public config_table::ConfigTable {
 public:
  // "OTable.db" in the application-data "db" folder.
  OemTable();
  explicit OemTable(const std::string& path);

  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  void SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
};

std::string ClientUpdateInfoKey(uint64_t channel_id);

}  // namespace oem

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text);
nlohmann::json ClientUpdateInfoToJson(const data::ClientUpdateInfo& info);
nlohmann::json ComponentToJson(const data::Component& component);
