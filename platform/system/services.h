// The service manager of the simulated machine, answered from machine facts: a service
// exists while machine.json has an object at "/services/<name>" ({"state": "running"},
// optionally "type": "kernel_driver", "image_path" and "display_name"). Opening the manager
// with all access needs elevation, as on Windows.
//
// Starting a kernel driver loads its image: the image path must name an existing regular
// file (2 otherwise). A running driver provides its devices (platform/device/device.h); the
// product's virtualization driver "cpuinfo_signed.sys" is answered there from machine facts.
//
// Failure switches (platform/core/fail_switch.h) make each step fail:
// "/fail/open_service_manager" (5), "/fail/create_service" (5), "/fail/open_service" (1060),
// "/fail/start_service" (1053), "/fail/stop_service" (1061), "/fail/delete_service" (5).
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceExists = 1073;

// OpenSCManager(all access): 0, or 5 when the process is not elevated.
uint32_t OpenServiceManager();
// CreateService of a kernel driver (SERVICE_KERNEL_DRIVER, demand start, error control
// ignore) with the image at `image_path` (a Windows path): 0, 1073 when a service of that
// name exists, 5 when not elevated. The service is created stopped.
uint32_t CreateKernelDriverService(std::string_view name, std::string_view display_name,
                                   std::string_view image_path);
// OpenService: 0 or 1060.
uint32_t OpenService(std::string_view name);
// StartService: 0, 1056 when it runs already, 1060, or 2 when a driver's image is not an
// existing regular file.
uint32_t StartService(std::string_view name);
// ControlService(stop): 0, 1060, or 1062 when it is not running.
uint32_t StopService(std::string_view name);
// DeleteService: 0 or 1060; the service is gone from the machine's facts.
uint32_t DeleteService(std::string_view name);

// The image path of a running kernel driver whose image file name is `image_file_name`
// (ignoring case), or none. The device layer asks it which drivers are loaded.
std::optional<std::string> RunningDriverImage(std::string_view image_file_name);

}  // namespace platform
