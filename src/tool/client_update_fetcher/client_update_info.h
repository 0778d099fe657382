// The component list that the back end answers for a first install, and its JSON form,
// shared by the install jobs, the component-list request and the local cache of an answer.
// Records are plain values; the readers are stateless and any thread may call them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace data {

struct Component {
  uint64_t size = 0;
  int32_t type = 0;  // ComponentType
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

}  // namespace data

// Fill the record from `j`; raise the JSON library's type or out-of-range exception when a
// required key is missing or has the wrong type ("exp_id" is read only when present).
void ComponentFromJson(const nlohmann::json& j, data::Component& component);
void ClientUpdateInfoFromJson(const nlohmann::json& j, data::ClientUpdateInfo& info);
