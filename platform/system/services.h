// The service manager of the simulated machine, answered from machine facts: a service
// exists while machine.json has an object at "/services/<name>" ({"state": "running"}).
// Opening the manager with all access needs elevation, as on Windows. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;

// OpenSCManager(all access): 0, or 5 when the process is not elevated.
uint32_t OpenServiceManager();
// OpenService: 0 or 1060.
uint32_t OpenService(std::string_view name);
// ControlService(stop): 0, 1060, or 1062 when it is not running.
uint32_t StopService(std::string_view name);
// DeleteService: 0 or 1060; the service is gone from the machine's facts.
uint32_t DeleteService(std::string_view name);

}  // namespace platform
