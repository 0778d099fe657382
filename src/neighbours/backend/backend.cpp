#include "src/neighbours/backend/backend.h"

#include "src/logger/file_logger.h"

void ClientUpdateInfoFromJson(const nlohmann::json& j, data::ClientUpdateInfo& info) {
  data::ClientUpdateInfo out;
  out.version = j.at("version").get<std::string>();
  if (j.contains("exp_id")) out.exp_id = j.at("exp_id").get<std::string>();
  for (const auto& c : j.at("components")) {
    data::Component comp;
    comp.size = c.at("size").get<uint64_t>();
    comp.type = c.at("type").get<int32_t>();
    comp.name = c.at("name").get<std::string>();
    comp.url = c.at("url").get<std::string>();
    comp.md5 = c.at("md5").get<std::string>();
    comp.version = c.at("version").get<std::string>();
    out.components.push_back(std::move(comp));
  }
  info = std::move(out);
}

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  MORVANE_LOG("app detail of \"{}\": no back end yet", pkg_name);
  return std::nullopt;
}
