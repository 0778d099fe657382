/*
 * Simulates the service control manager on top of the machine facts: each service is a JSON object
 * under /services keyed by its escaped name, and each operation reads or rewrites that record
 * through FactAt and SetFact. Most calls first check their failure switch, then resolve the
 * service with FindService, which tries the exact key before a case-insensitive scan. Starting a
 * kernel driver also requires its image file to exist, and RunningDriverImage lets other code ask
 * which drivers are running.
 */
#include "platform/system/services.h"

#include <string>

#include "platform/core/fail_switch.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

// Builds a JSON Pointer, writing '~' as ~0 and '/' as ~1, so a name such as a/b becomes
// /services/a~1b rather than a nested path.
std::string Pointer(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '~') escaped += "~0";
    else if (c == '/') escaped += "~1";
    else escaped += c;
  }
  return "/services/" + escaped;
}

// The service's record under its name as written, or else under any case of it (service
// names ignore case on Windows).
std::optional<std::pair<std::string, nlohmann::json>> FindService(std::string_view name) {
  auto exact = FactAt(Pointer(name));
  if (exact.is_object()) return std::make_pair(Pointer(name), exact);
  auto all = FactAt("/services");
  if (!all.is_object()) return std::nullopt;
  // A case-insensitive hit returns the pointer of the stored key, not of the name asked for, so
  // later writes through that pointer update the existing record instead of creating a second one.
  for (auto it = all.begin(); it != all.end(); ++it)
    if (EqualsNoCase(it.key(), name) && it.value().is_object())
      return std::make_pair(Pointer(it.key()), it.value());
  return std::nullopt;
}

}  // namespace

uint32_t OpenServiceManager() {
  // FailSwitch yields a code only when its switch is set; otherwise elevation alone decides.
  if (auto code = FailSwitch("/fail/open_service_manager", kErrorAccessDenied)) return *code;
  return IsElevated() ? 0 : kErrorAccessDenied;
}

uint32_t CreateKernelDriverService(std::string_view name, std::string_view display_name,
                                   std::string_view image_path) {
  // Elevation is checked before the failure switch, so an unelevated process gets access denied
  // whatever code the switch names.
  if (!IsElevated()) return kErrorAccessDenied;
  if (auto code = FailSwitch("/fail/create_service", kErrorAccessDenied)) return *code;
  if (name.empty()) return kErrorInvalidParameter;
  // Any case variant of an existing name counts as taken: creating Foo when foo exists returns
  // kErrorServiceExists.
  if (FindService(name)) return kErrorServiceExists;
  nlohmann::json record = {{"state", "stopped"},
                           {"type", "kernel_driver"},
                           {"display_name", std::string(display_name)},
                           {"image_path", std::string(image_path)}};
  // A failed write of the facts is reported as access denied.
  return SetFact(Pointer(name), record) ? 0 : kErrorAccessDenied;
}

uint32_t OpenService(std::string_view name) {
  if (auto code = FailSwitch("/fail/open_service", kErrorServiceDoesNotExist)) return *code;
  return FindService(name) ? 0 : kErrorServiceDoesNotExist;
}

uint32_t StartService(std::string_view name) {
  if (auto code = FailSwitch("/fail/start_service", kErrorServiceRequestTimeout)) return *code;
  auto s = FindService(name);
  if (!s) return kErrorServiceDoesNotExist;
  const nlohmann::json& record = s->second;
  // A record with no state field is treated as stopped.
  if (record.value("state", "stopped") == "running") return kErrorServiceAlreadyRunning;
  if (record.value("type", "") == "kernel_driver") {
    // Loading the driver reads its image file.
    std::string image = record.value("image_path", "");
    // Only kernel drivers check their image; other service types start with just a state change.
    if (image.empty() || !IsRegularFile(image)) return kErrorFileNotFound;
  }
  // Writes only the state field through the stored key's pointer, leaving the other fields of the
  // record untouched.
  return SetFact(s->first + "/state", "running") ? 0 : kErrorAccessDenied;
}

uint32_t StopService(std::string_view name) {
  if (auto code = FailSwitch("/fail/stop_service", kErrorServiceCannotAcceptControl)) return *code;
  auto s = FindService(name);
  if (!s) return kErrorServiceDoesNotExist;
  // Stopping needs the state to be exactly running; a missing state counts as stopped and yields
  // kErrorServiceNotActive.
  if (s->second.value("state", "stopped") != "running") return kErrorServiceNotActive;
  return SetFact(s->first + "/state", "stopped") ? 0 : kErrorAccessDenied;
}

uint32_t DeleteService(std::string_view name) {
  if (auto code = FailSwitch("/fail/delete_service", kErrorAccessDenied)) return *code;
  auto s = FindService(name);
  if (!s) return kErrorServiceDoesNotExist;
  // Writes null over the record; FindService accepts only objects, so the name no longer resolves
  // afterwards.
  return SetFact(s->first, nullptr) ? 0 : kErrorAccessDenied;
}

std::optional<std::string> RunningDriverImage(std::string_view image_file_name) {
  auto all = FactAt("/services");
  if (!all.is_object()) return std::nullopt;
  for (auto it = all.begin(); it != all.end(); ++it) {
    const auto& r = it.value();
    // Non-object records and non-driver services are skipped; the first running driver whose image
    // file name matches, ignoring case, wins and its full image path is returned.
    if (!r.is_object() || r.value("type", "") != "kernel_driver") continue;
    if (r.value("state", "stopped") != "running") continue;
    std::string image = r.value("image_path", "");
    if (EqualsNoCase(FileName(image), image_file_name)) return image;
  }
  return std::nullopt;
}

}  // namespace platform
