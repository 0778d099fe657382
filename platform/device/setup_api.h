// The device-installation functions (SetupAPI) for the display adapters of the simulated
// machine: the set of present devices of a class, enumeration by index and the device
// registry properties.
//
// Display adapters come from machine.json "/display_adapters" (an array of objects with
// "description", "hardware_ids" (texts, or one text "hardware_id"), "driver_key" and
// "outputs" (the number of its display outputs, default 1); a
// missing key is a property the device does not have), or else from the host's PCI display
// controllers (/sys/bus/pci/devices, class 0x03: their vendor, device, subsystem and
// revision numbers make the hardware identifier). A driver key names the key below
// HKLM "SYSTEM\CurrentControlSet\Control\Class" where the simulated registry keeps the
// driver's values ("DriverDate", "DriverVersion"), as Windows does. Other device classes
// have no devices. Failure switch "/fail/setupdi_get_class_devs" (13). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

constexpr char kDisplayClassGuid[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

// Device registry properties (SPDRP_*).
constexpr uint32_t kSpdrpDeviceDesc = 0;
constexpr uint32_t kSpdrpHardwareId = 1;
constexpr uint32_t kSpdrpDriver = 9;

constexpr uint32_t kErrorInvalidDataSetup = 13;
constexpr uint32_t kErrorNoMoreItemsSetup = 259;
constexpr uint32_t kErrorInsufficientBufferSetup = 122;

// A device information set: the devices as they were when it was made.
struct DeviceInfoSet {
  std::vector<nlohmann::json> devices;
};

// SetupDiGetClassDevs(DIGCF_PRESENT) of a class GUID (any case, with braces): 0 and the set,
// or the failure switch's code.
uint32_t SetupDiGetClassDevs(std::string_view class_guid, DeviceInfoSet* out);
// SetupDiEnumDeviceInfo: 0 when a device stands at `index`, 259 past the end.
uint32_t SetupDiEnumDeviceInfo(const DeviceInfoSet& set, uint32_t index);
// SetupDiGetDeviceRegistryProperty into a buffer of `buffer_bytes`: 0 and the texts (one for
// a REG_SZ property, each string of a REG_MULTI_SZ one), 13 when the device lacks the
// property, 122 when its UTF-16 data does not fit the buffer, 259 for a bad index.
uint32_t SetupDiGetDeviceRegistryProperty(const DeviceInfoSet& set, uint32_t index,
                                          uint32_t property, size_t buffer_bytes,
                                          std::vector<std::string>* texts);

// EnumDisplayDevices with no device name: display device `index` of the machine, counted over
// every output of every display adapter (an adapter's "outputs", default 1, each output a
// device of its own with the adapter's description as its DeviceString). False past the end
// or when the adapters cannot be listed.
struct DisplayDevice {
  std::string device_string;
};
bool EnumDisplayDevices(uint32_t index, DisplayDevice* out);

}  // namespace platform
