#include "platform/device/device.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/fail_switch.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/processor.h"
#include "platform/system/services.h"

namespace platform {

namespace {

constexpr char kDriverImage[] = "cpuinfo_signed.sys";

struct Disk {
  std::string serial, model, firmware, bus = "SATA";
  bool smart = false;
  uint32_t ide_device_map = 0;
  bool atapi = false;
  bool scsi = false;
  uint32_t scsi_port = 0;
  uint32_t scsi_position = 0;
  bool storage_query = true;
  std::string descriptor_serial;
  nlohmann::json fail_open;
};

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

// The descriptor's serial as ATA disks report it: the 20-character identify field (blank
// padded) with each pair of characters swapped.
std::string SwapPairs(const std::string& s) {
  std::string out = s;
  if (out.size() < 20) out.resize(20, ' ');
  if (out.size() % 2) out.push_back(' ');
  for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

std::string HostText(const std::string& host_path) {
  std::string text;
  ReadFileBytes(WindowsPath(host_path), text);
  return Trimmed(text);
}

// The host's disks: whole block devices that stand for hardware (no loop, RAM, mapper or
// optical devices), in name order.
std::vector<Disk> HostDisks() {
  std::vector<Disk> out;
  uint32_t error = 0;
  auto entries = ListDirectory(WindowsPath("/sys/block"), &error);
  for (const auto& e : entries) {
    const std::string& n = e.name;
    if (n.rfind("loop", 0) == 0 || n.rfind("ram", 0) == 0 || n.rfind("zram", 0) == 0 ||
        n.rfind("dm-", 0) == 0 || n.rfind("md", 0) == 0 || n.rfind("sr", 0) == 0 ||
        n.rfind("fd", 0) == 0)
      continue;
    const std::string dev = "/sys/block/" + n + "/device";
    if (!IsDirectory(WindowsPath(dev))) continue;
    Disk d;
    d.model = HostText(dev + "/model");
    d.firmware = HostText(dev + "/firmware_rev");
    if (d.firmware.empty()) d.firmware = HostText(dev + "/rev");
    d.serial = HostText(dev + "/serial");
    d.bus = n.rfind("nvme", 0) == 0 ? "NVMe" : n.rfind("vd", 0) == 0 ? "Virtual" : "SATA";
    d.descriptor_serial = SwapPairs(d.serial);
    out.push_back(std::move(d));
  }
  return out;
}

uint32_t JsonU32(const nlohmann::json& j, const char* key, uint32_t fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<uint32_t>() : fallback;
}

std::vector<Disk> Disks() {
  auto facts = FactAt("/disks");
  if (!facts.is_array()) return HostDisks();
  std::vector<Disk> out;
  uint32_t n = 0;
  for (const auto& j : facts) {
    Disk d;
    if (j.is_object()) {
      d.serial = j.value("serial", "");
      d.model = j.value("model", "");
      d.firmware = j.value("firmware", "");
      d.bus = j.value("bus", "SATA");
      d.smart = j.value("smart", false);
      d.atapi = j.value("atapi", false);
      uint32_t bit = 1u << (n % 4);
      d.ide_device_map = JsonU32(j, "ide_device_map", d.smart ? (d.atapi ? bit | (bit << 4) : bit) : 0);
      d.scsi = j.value("scsi", false);
      d.scsi_port = JsonU32(j, "scsi_port", n);
      d.scsi_position = JsonU32(j, "scsi_position", 0);
      d.storage_query = j.value("storage_query", true);
      auto ds = j.find("descriptor_serial");
      d.descriptor_serial = ds != j.end() && ds->is_string() ? ds->get<std::string>() : SwapPairs(d.serial);
      auto fo = j.find("fail_open");
      if (fo != j.end()) d.fail_open = *fo;
    }
    out.push_back(std::move(d));
    ++n;
  }
  return out;
}

std::optional<Disk> DiskAt(uint32_t number) {
  auto disks = Disks();
  if (number >= disks.size()) return std::nullopt;
  return disks[number];
}

void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// ATA text fields: two characters per word, the first in the high byte, blank-padded.
void PutAtaText(std::string& id, int first_word, int last_word, const std::string& text) {
  size_t chars = static_cast<size_t>(last_word - first_word + 1) * 2;
  std::string t = text.substr(0, chars);
  t.resize(chars, ' ');
  for (size_t i = 0; i < chars; i += 2) {
    size_t w = static_cast<size_t>(first_word) + i / 2;
    id[2 * w] = t[i + 1];      // low byte
    id[2 * w + 1] = t[i];      // high byte
  }
}

std::string IdentifyData(const Disk& d) {
  std::string id(512, '\0');
  id[0] = d.atapi ? static_cast<char>(0x80) : 0x40;  // general configuration
  id[1] = d.atapi ? static_cast<char>(0x85) : 0x00;
  PutAtaText(id, 10, 19, d.serial);
  PutAtaText(id, 23, 26, d.firmware);
  PutAtaText(id, 27, 46, d.model);
  return id;
}

// SENDCMDOUTPARAMS: the buffer size, the driver status (12 bytes) and the identify data.
std::string SendCmdOut(const std::string& identify) {
  std::string out(16, '\0');
  PutU32(out, 0, static_cast<uint32_t>(identify.size()));
  return out + identify;
}

bool Elevation(uint32_t access) {
  return (access & (kGenericRead | kGenericWrite)) == 0 || IsElevated();
}

uint32_t Number(std::string_view digits, bool* ok) {
  *ok = !digits.empty() && digits.size() <= 3;
  uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') *ok = false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n;
}

bool VtEnabledDefault() { return ProcessorHasFlag("vmx") || ProcessorHasFlag("svm"); }

uint32_t DiskControl(uint32_t number, uint32_t code, std::string_view in, size_t out_size,
                     std::string* out) {
  auto disk = DiskAt(number);
  if (!disk) return kErrorInvalidHandle;
  switch (code) {
    case kSmartGetVersion: {
      if (!disk->smart) return kErrorInvalidFunction;
      if (out_size < 24) return kErrorInsufficientBuffer;
      std::string v(24, '\0');
      v[0] = 1;  // version
      v[1] = 1;  // revision
      v[3] = static_cast<char>(disk->ide_device_map & 0xFF);
      PutU32(v, 4, 7);  // ATA identify, ATAPI identify, SMART commands
      *out = v;
      return 0;
    }
    case kSmartRcvDriveData: {
      if (!disk->smart) return kErrorInvalidFunction;
      if (in.size() < 32) return kErrorInvalidParameter;
      if (out_size < 16 + 512) return kErrorInsufficientBuffer;
      const uint8_t command = static_cast<uint8_t>(in[10]);
      if (command != (disk->atapi ? 0xA1 : 0xEC)) return kErrorIoDevice;
      *out = SendCmdOut(IdentifyData(*disk));
      return 0;
    }
    case kIoctlStorageQueryProperty: {
      if (in.size() < 8) return kErrorInvalidParameter;
      if (GetU32(in, 0) != 0 || GetU32(in, 4) != 0) return kErrorInvalidFunction;
      if (!disk->storage_query) return kErrorInvalidFunction;
      if (out_size < 8) return kErrorInsufficientBuffer;
      // STORAGE_DEVICE_DESCRIPTOR with its texts after the fixed part.
      std::string d(40, '\0');
      PutU32(d, 0, 40);
      static const std::pair<const char*, uint32_t> kBus[] = {
          {"SCSI", 1}, {"ATAPI", 2}, {"ATA", 3}, {"USB", 7}, {"RAID", 8}, {"SAS", 10},
          {"SATA", 11}, {"SD", 12}, {"MMC", 13}, {"Virtual", 14}, {"NVMe", 17}};
      uint32_t bus = 0;
      for (const auto& [name, n] : kBus)
        if (EqualsNoCase(disk->bus, name)) bus = n;
      auto append = [&d](size_t field, const std::string& text) {
        PutU32(d, field, static_cast<uint32_t>(d.size()));
        d += text;
        d.push_back('\0');
      };
      append(16, disk->model);
      append(20, disk->firmware);
      append(24, disk->descriptor_serial);
      PutU32(d, 28, bus);
      PutU32(d, 4, static_cast<uint32_t>(d.size()));
      *out = d.substr(0, std::min(out_size, d.size()));
      return 0;
    }
    default:
      return kErrorInvalidFunction;
  }
}

uint32_t PortControl(uint32_t port, uint32_t code, std::string_view in, size_t out_size,
                     std::string* out) {
  if (code != kIoctlScsiMiniport) return kErrorInvalidFunction;
  if (in.size() < 28 + 32) return kErrorInvalidParameter;
  if (std::memcmp(in.data() + 4, "SCSIDISK", 8) != 0 || GetU32(in, 16) != kScsiMiniportIdentify)
    return kErrorInvalidFunction;
  if (out_size < 28 + 16 + 512) return kErrorInsufficientBuffer;
  const uint32_t position = static_cast<uint8_t>(in[28 + 12]);
  const uint8_t command = static_cast<uint8_t>(in[28 + 10]);
  std::string identify(512, '\0');  // no drive at that position: an empty answer
  for (const auto& d : Disks())
    if (d.scsi && d.scsi_port == port && d.scsi_position == position && command == 0xEC && !d.atapi)
      identify = IdentifyData(d);
  std::string answer(in.substr(0, 28));
  *out = answer + SendCmdOut(identify);
  return 0;
}

uint32_t InfoDriverControl(uint32_t code, std::string_view in, size_t out_size, std::string* out) {
  if (auto fail = FailSwitch("/virtualization_driver/fail_request", kErrorGenFailure)) return *fail;
  if (code != kIoctlInfoDriverQuery) return kErrorInvalidFunction;
  if (in.size() != 4 || GetU32(in, 0) != kInfoDriverQueryWord) return kErrorInvalidParameter;
  if (out_size < 4) return kErrorInsufficientBuffer;
  uint32_t answer;
  auto raw = FactAt("/virtualization_driver/answer");
  if (raw.is_number_integer()) {
    answer = static_cast<uint32_t>(raw.get<int64_t>());
  } else {
    auto on = FactAt("/virtualization_driver/vt_enabled");
    bool enabled = on.is_boolean() ? on.get<bool>() : VtEnabledDefault();
    answer = enabled ? kInfoDriverVtOn : kInfoDriverVtOff;
  }
  std::string bytes(4, '\0');
  PutU32(bytes, 0, answer);
  *out = bytes;
  return 0;
}

}  // namespace

uint32_t OpenDevice(std::string_view path, uint32_t access, uint32_t share, Device* out) {
  if (!out) return kErrorInvalidParameter;
  *out = Device{};
  const std::string_view prefix = "\\\\.\\";
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return kErrorFileNotFound;
  const std::string name = ToLowerAscii(path.substr(prefix.size()));
  bool ok = false;
  if (name.rfind("physicaldrive", 0) == 0) {
    uint32_t n = Number(std::string_view(name).substr(13), &ok);
    if (!ok) return kErrorFileNotFound;
    auto disk = DiskAt(n);
    if (!disk) return kErrorFileNotFound;
    if (!disk->fail_open.is_null()) {
      if (disk->fail_open.is_number_integer()) return static_cast<uint32_t>(disk->fail_open.get<int64_t>());
      if (disk->fail_open.is_boolean() && disk->fail_open.get<bool>()) return kErrorAccessDenied;
    }
    if (!Elevation(access)) return kErrorAccessDenied;
    *out = Device{Device::Kind::kDisk, n};
    return 0;
  }
  if (name.rfind("scsi", 0) == 0 && name.back() == ':') {
    uint32_t n = Number(std::string_view(name).substr(4, name.size() - 5), &ok);
    if (!ok) return kErrorFileNotFound;
    auto disks = Disks();
    if (std::none_of(disks.begin(), disks.end(), [n](const Disk& d) { return d.scsi_port == n; }))
      return kErrorFileNotFound;
    if (!Elevation(access)) return kErrorAccessDenied;
    *out = Device{Device::Kind::kScsiPort, n};
    return 0;
  }
  if (name == "infodriver") {
    if (auto fail = FailSwitch("/virtualization_driver/fail_open", kErrorFileNotFound)) return *fail;
    if (!RunningDriverImage(kDriverImage)) return kErrorFileNotFound;
    *out = Device{Device::Kind::kInfoDriver, 0};
    return 0;
  }
  (void)share;
  return kErrorFileNotFound;
}

uint32_t DeviceIoControl(const Device& device, uint32_t code, std::string_view in,
                         size_t out_size, std::string* out) {
  if (!out) return kErrorInvalidParameter;
  out->clear();
  switch (device.kind) {
    case Device::Kind::kDisk: return DiskControl(device.number, code, in, out_size, out);
    case Device::Kind::kScsiPort: return PortControl(device.number, code, in, out_size, out);
    case Device::Kind::kInfoDriver: return InfoDriverControl(code, in, out_size, out);
    case Device::Kind::kNone: break;
  }
  return kErrorInvalidHandle;
}

}  // namespace platform
