/*
 * Builds device information sets of display adapters from the facts' "/display_adapters" array or,
 * failing that, from a scan of the host's sysfs PCI devices. The SetupDi functions then read that
 * snapshot by index only, so later changes to the facts never reach an existing set.
 * EnumDisplayDevices builds a fresh set on each call.
 */
#include "platform/device/setup_api.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/core/fail_switch.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/unicode.h"

namespace platform {

namespace {

// A missing or unreadable attribute yields 0; strtoul with base 16 also accepts a leading "0x".
uint32_t HostHex(const std::string& host_path) {
  std::string text;
  if (ReadFileBytes(WindowsPath(host_path), text) != 0) return 0;
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

std::vector<nlohmann::json> HostDisplayAdapters() {
  std::vector<nlohmann::json> out;
  const std::string base = "/sys/bus/pci/devices";
  for (const auto& e : ListDirectory(WindowsPath(base))) {
    const std::string dev = base + "/" + e.name;
    // The class attribute holds base class, subclass and interface in its three low bytes;
    // shifting by 16 keeps the base class, so 0x030000 passes and 0x020000 is skipped.
    if ((HostHex(dev + "/class") >> 16) != 0x03) continue;
    uint32_t vendor = HostHex(dev + "/vendor"), device = HostHex(dev + "/device");
    uint32_t sub_vendor = HostHex(dev + "/subsystem_vendor");
    uint32_t sub_device = HostHex(dev + "/subsystem_device");
    uint32_t revision = HostHex(dev + "/revision");
    // Subsystem device comes before subsystem vendor: vendor 0x1AB2, device 0x1234, subsystem
    // vendor 0x5678, subsystem device 0x8765 and revision 0xA1 give
    // "PCI\VEN_1AB2&DEV_1234&SUBSYS_87655678&REV_A1".
    std::string id = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", vendor,
                                 device, sub_device, sub_vendor, revision);
    // The suffix is the adapter's position before it is pushed, in four decimal digits, so the
    // third adapter found gets "\0002" after the lowercased GUID.
    out.push_back({{"description", fmt::format("PCI display adapter {:04X}:{:04X}", vendor, device)},
                   {"hardware_ids", {id, fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}", vendor, device)}},
                   {"driver_key", fmt::format("{}\\{:04}", ToLowerAscii(kDisplayClassGuid), out.size())}});
  }
  return out;
}

size_t Utf16Bytes(const std::string& utf8) { return Utf8ToUtf16(utf8).size() * 2; }

}  // namespace

uint32_t SetupDiGetClassDevs(std::string_view class_guid, DeviceInfoSet* out) {
  if (!out) return kErrorInvalidParameter;
  // Emptied before any check can fail, so a failed or other-class call leaves no stale devices.
  out->devices.clear();
  if (auto code = FailSwitch("/fail/setupdi_get_class_devs", kErrorInvalidDataSetup)) return *code;
  if (!EqualsNoCase(class_guid, kDisplayClassGuid)) return 0;
  auto facts = FactAt("/display_adapters");
  if (facts.is_array()) {
    // Non-object entries become empty objects so later entries keep their index; every property
    // query on them returns 13.
    for (const auto& d : facts) out->devices.push_back(d.is_object() ? d : nlohmann::json::object());
  } else {
    // Absent facts, or facts that are not an array, select the host scan; an empty array gives no
    // adapters.
    out->devices = HostDisplayAdapters();
  }
  return 0;
}

uint32_t SetupDiEnumDeviceInfo(const DeviceInfoSet& set, uint32_t index) {
  return index < set.devices.size() ? 0 : kErrorNoMoreItemsSetup;
}

uint32_t SetupDiGetDeviceRegistryProperty(const DeviceInfoSet& set, uint32_t index,
                                          uint32_t property, size_t buffer_bytes,
                                          std::vector<std::string>* texts) {
  if (!texts) return kErrorInvalidParameter;
  texts->clear();
  if (index >= set.devices.size()) return kErrorNoMoreItemsSetup;
  const nlohmann::json& d = set.devices[index];
  std::vector<std::string> values;
  // False only when the key is missing or neither string nor array; the callers turn that into 13.
  auto take = [&d, &values](const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return false;
    if (it->is_string()) {
      values.push_back(it->get<std::string>());
      return true;
    }
    if (!it->is_array()) return false;
    for (const auto& s : *it)
      if (s.is_string()) values.push_back(s.get<std::string>());
    return true;
  };
  bool multi = false;
  switch (property) {
    case kSpdrpDeviceDesc:
      if (!take("description")) return kErrorInvalidDataSetup;
      break;
    case kSpdrpHardwareId:
      multi = true;
      // The single "hardware_id" is tried only when "hardware_ids" is absent or of another type.
      if (!take("hardware_ids") && !take("hardware_id")) return kErrorInvalidDataSetup;
      break;
    case kSpdrpDriver:
      if (!take("driver_key")) return kErrorInvalidDataSetup;
      break;
    default:
      return kErrorInvalidDataSetup;
  }
  // The property's UTF-16 data with its terminators must fit the caller's buffer.
  size_t bytes = multi ? 2 : 0;
  // Each string counts its UTF-16 bytes plus a 2-byte terminator, and a multi-string adds 2 for
  // its closing empty string: "ab" and "cd" need 2 + 6 + 6 = 14 bytes, a lone "abc" needs 8.
  for (const auto& v : values) bytes += Utf16Bytes(v) + 2;
  if (bytes > buffer_bytes) return kErrorInsufficientBufferSetup;
  if (!multi && values.size() > 1) values.resize(1);
  *texts = std::move(values);
  return 0;
}

bool EnumDisplayDevices(uint32_t index, DisplayDevice* out) {
  DeviceInfoSet set;
  if (SetupDiGetClassDevs(kDisplayClassGuid, &set) != 0) return false;
  uint64_t at = 0;
  for (const auto& device : set.devices) {
    const auto outputs_it = device.find("outputs");
    uint64_t outputs = 1;
    // A missing, negative or non-integer value keeps the default 1; 0 makes the adapter take no
    // index.
    if (outputs_it != device.end() && outputs_it->is_number_unsigned()) outputs = outputs_it->get<uint64_t>();
    // at counts the outputs before this adapter: with outputs 2 then 1, indexes 0 and 1 give the
    // first adapter, 2 the second, and 3 returns false.
    if (index < at + outputs) {
      const auto desc = device.find("description");
      out->device_string = desc != device.end() && desc->is_string() ? desc->get<std::string>() : "";
      return true;
    }
    at += outputs;
  }
  return false;
}

}  // namespace platform
