#include "src/neighbours/backend/backend.h"

#include "src/logger/file_logger.h"

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  MORVANE_LOG("app detail of \"{}\": no back end yet", pkg_name);
  return std::nullopt;
}
