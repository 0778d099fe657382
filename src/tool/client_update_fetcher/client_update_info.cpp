#include "src/tool/client_update_fetcher/client_update_info.h"

void ComponentFromJson(const nlohmann::json& j, data::Component& component) {
  data::Component comp;
  comp.size = j.at("size").get<uint64_t>();
  comp.type = j.at("type").get<int32_t>();
  comp.name = j.at("name").get<std::string>();
  comp.url = j.at("url").get<std::string>();
  comp.md5 = j.at("md5").get<std::string>();
  comp.version = j.at("version").get<std::string>();
  component = std::move(comp);
}

void ClientUpdateInfoFromJson(const nlohmann::json& j, data::ClientUpdateInfo& info) {
  data::ClientUpdateInfo out;
  out.version = j.at("version").get<std::string>();
  if (j.contains("exp_id")) out.exp_id = j.at("exp_id").get<std::string>();
  for (const auto& c : j.at("components")) {
    data::Component comp;
    ComponentFromJson(c, comp);
    out.components.push_back(std::move(comp));
  }
  info = std::move(out);
}
