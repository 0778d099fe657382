// Stand-in for the back-end requests and records that start-up and the local tables use,
// until the back-end subsystem replaces it under the same names.
//
// `RequestAppInfo` has no back end to ask yet and answers nothing (the caller then assumes
// the default space requirement). The component-list records and their JSON reader are the
// real ones. Stateless; any thread may call.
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

// Fills `info` from `j`; raises the JSON library's exception when a required key is missing
// or has the wrong type.
void ClientUpdateInfoFromJson(const nlohmann::json& j, data::ClientUpdateInfo& info);

// The "data" of the app-detail answer as compact JSON text, or none.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);
