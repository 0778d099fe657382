/*
 * Both requests write a log line and return an empty optional; the component-list request also
 * sets the global error code to 1.
 */
#include "src/neighbours/backend/backend.h"

#include "src/global_config/global_config.h"
#include "src/logger/file_logger.h"

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  MORVANE_LOG("app detail of \"{}\": no back end yet", pkg_name);
  return std::nullopt;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo() {
  MORVANE_LOG("component list: no back end yet");
  GConfig::Instance().error_code = 1;
  return std::nullopt;
}
