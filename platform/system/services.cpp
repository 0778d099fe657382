#include "platform/system/services.h"

#include <string>

#include "platform/core/files.h"
#include "platform/core/machine.h"

namespace platform {

namespace {

std::string Pointer(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '~') escaped += "~0";
    else if (c == '/') escaped += "~1";
    else escaped += c;
  }
  return "/services/" + escaped;
}

}  // namespace

uint32_t OpenServiceManager() { return IsElevated() ? 0 : kErrorAccessDenied; }

uint32_t OpenService(std::string_view name) {
  return FactAt(Pointer(name)).is_object() ? 0 : kErrorServiceDoesNotExist;
}

uint32_t StopService(std::string_view name) {
  auto s = FactAt(Pointer(name));
  if (!s.is_object()) return kErrorServiceDoesNotExist;
  if (s.value("state", "stopped") != "running") return kErrorServiceNotActive;
  return SetFact(Pointer(name) + "/state", "stopped") ? 0 : kErrorAccessDenied;
}

uint32_t DeleteService(std::string_view name) {
  if (!FactAt(Pointer(name)).is_object()) return kErrorServiceDoesNotExist;
  return SetFact(Pointer(name), nullptr) ? 0 : kErrorAccessDenied;
}

}  // namespace platform
