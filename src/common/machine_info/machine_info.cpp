/*
 * Builds the nine labelled machine description rows and the platform probes behind them.
 * CollectMachineInfo calls each probe in a fixed order: the OS description, then WMI string
 * queries for the processor and board, then the memory status. It continues with a display-adapter
 * enumeration through the setup API, with driver facts read from each adapter's class registry
 * key. The last rows are the detector's OpenGL version, the product's version and folder, and the
 * performance setting. Every probe turns a failure into an empty or zero value instead of an
 * error, so a row may be empty but is always present.
 */
#include "src/common/machine_info/machine_info.h"

#include <fmt/format.h>

#include <regex>

#include "platform/device/setup_api.h"
#include "platform/registry/registry.h"
#include "platform/system/memory.h"
#include "platform/wmi/wmi.h"
#include "src/base/registry/registry.h"
#include "src/common/graphics/graphic_info_detector.h"
#include "src/machine_facts/machine_facts.h"
#include "src/product_env/product_env.h"

namespace {

constexpr size_t kPropertyBuffer = 4096;

struct NtVersion {
  uint32_t major = 0, minor = 0, build = 0;
};

// The NT version numbers as the system reports them ("10.0.22631"); zero when unknown.
NtVersion GetNtVersion() {
  NtVersion v;
  const std::string text = GetOsVersion();
  // Anything other than three dot-separated numbers yields all zeros, which later gives a bare
  // "Microsoft Windows " with no version.
  if (std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.build) != 3) return NtVersion{};
  // Only the low 16 bits of the build number are kept.
  v.build &= 0xFFFF;
  return v;
}

std::string FirstCapture(std::string_view text, const char* pattern) {
  try {
    std::regex re(pattern);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(text.begin(), text.end(), m, re) && m.size() > 1) return m[1].str();
  } catch (const std::regex_error&) {
  }
  return {};
}

}  // namespace

std::string GetOsDescription() {
  const NtVersion v = GetNtVersion();
  std::string version;
  if (v.major == 10) {
    // Example: "10.0.22631" has build 22631, which is at least 22000, so it gives "11";
    // "10.0.19045" gives "10".
    version = v.build < 22000 ? "10" : "11";
  } else if (v.major == 6) {
    if (v.minor == 3) version = "8.1";
    else if (v.minor == 2) version = "8";
    else if (v.minor == 1) version = "7";
  }
  std::string text = "Microsoft Windows " + version;
  const uint16_t arch = GetNativeArch(true);
  // Architecture 9 adds the 64-bit suffix and 0 the 32-bit one; any other value adds no suffix.
  if (arch == 9) text += " 64位";
  else if (arch == 0) text += " 32位";
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::string display = base::ReadRegString(platform::RegHive::kLocalMachine, key, "DisplayVersion", "");
  const std::string release = base::ReadRegString(platform::RegHive::kLocalMachine, key, "ReleaseId", "");
  // DisplayVersion is used when present, else ReleaseId; with neither, the text ends in a trailing
  // space.
  return text + " " + (!display.empty() ? display : release);
}

std::optional<std::string> WmiQueryString(std::string_view query, std::string_view property) {
  if (!platform::Succeeded(platform::CoInitializeEx(platform::ComApartment::kApartmentThreaded)))
    return std::nullopt;
  struct ComScope {
    // Every return after this point, failed or not, uninitialises COM; a failed CoInitializeEx
    // returns before this scope exists and so does not uninitialise.
    ~ComScope() { platform::CoUninitialize(); }
  } com;
  platform::WbemLocator locator;
  if (!platform::Succeeded(platform::CreateWbemLocator(&locator))) return std::nullopt;
  platform::WbemServices services;
  if (!platform::Succeeded(platform::ConnectServer(locator, "ROOT\\CIMV2", &services))) return std::nullopt;
  if (!platform::Succeeded(platform::SetProxyBlanket(services))) return std::nullopt;
  platform::WbemEnumerator enumerator;
  if (!platform::Succeeded(platform::ExecQuery(services, "WQL", query, &enumerator))) return std::nullopt;
  platform::WbemObject object;
  uint32_t returned = 0;
  // Only the first object of the result is read; an empty result gives no value.
  if (platform::EnumeratorNext(enumerator, &object, &returned) != platform::kSOk || returned != 1)
    return std::nullopt;
  platform::Variant value;
  if (!platform::Succeeded(platform::WbemGet(object, property, &value)) ||
      value.type != platform::Variant::Type::kBstr)
    return std::nullopt;
  // The text is cut at its first NUL character.
  return value.bstr.substr(0, value.bstr.find('\0'));
}

std::string WmiValueOrEmpty(const std::optional<std::string>& value) { return value.value_or(""); }

int32_t ClassifyGpuVendorId(std::string_view hardware_id) {
  static const std::pair<const char*, int32_t> kVendors[] = {
      {"VEN_10DE", 3}, {"VEN_1002", 2}, {"VEN_8086", 1}, {"VEN_5143", 4}, {"VEN_QCOM", 4}};
  for (const auto& [needle, vendor] : kVendors)
    if (hardware_id.find(needle) != std::string_view::npos) return vendor;
  return 0;
}

std::string ExtractVendorId(std::string_view hardware_id) {
  return FirstCapture(hardware_id, "VEN_([0-9A-Fa-f]{4})");
}

std::string ExtractDeviceId(std::string_view hardware_id) {
  return FirstCapture(hardware_id, "DEV_([0-9A-Fa-f]{4})");
}

std::vector<GpuInfo> EnumerateGpus() {
  std::vector<GpuInfo> out;
  platform::DeviceInfoSet set;
  // If the device set cannot be obtained the list is empty, and so is the graphics row.
  if (platform::SetupDiGetClassDevs(platform::kDisplayClassGuid, &set) != 0) return out;
  // Enumeration stops at the first index that does not answer 0.
  for (uint32_t index = 0; platform::SetupDiEnumDeviceInfo(set, index) == 0; ++index) {
    GpuInfo gpu;
    // texts is reused for all three properties; a property that fails leaves its fields at their
    // defaults.
    std::vector<std::string> texts;
    if (platform::SetupDiGetDeviceRegistryProperty(set, index, platform::kSpdrpDeviceDesc,
                                                   kPropertyBuffer, &texts) == 0 && !texts.empty())
      gpu.description = texts.front();
    if (platform::SetupDiGetDeviceRegistryProperty(set, index, platform::kSpdrpHardwareId,
                                                   kPropertyBuffer, &texts) == 0 && !texts.empty()) {
      gpu.vendor = ClassifyGpuVendorId(texts.front());
      gpu.device_id = ExtractDeviceId(texts.front());
      gpu.vendor_id = ExtractVendorId(texts.front());
    }
    if (platform::SetupDiGetDeviceRegistryProperty(set, index, platform::kSpdrpDriver,
                                                   kPropertyBuffer, &texts) == 0 && !texts.empty()) {
      const std::string key = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + texts.front();
      gpu.driver_date = base::ReadRegString(platform::RegHive::kLocalMachine, key, "DriverDate", "");
      gpu.driver_version = base::ReadRegString(platform::RegHive::kLocalMachine, key, "DriverVersion", "");
    }
    out.push_back(std::move(gpu));
  }
  return out;
}

std::string GetGpuSummary() {
  std::string summary;
  bool first = true;
  for (const auto& gpu : EnumerateGpus()) {
    if (!first) summary += "\n";
    first = false;
    // Each adapter gives "description(driver date)", and the log writer later turns the "\n"
    // separators into CR LF.
    summary += gpu.description + "(" + gpu.driver_date + ")";
  }
  return summary;
}

std::string GetPerformanceModeLabel() {
  auto value = platform::RegReadQword(platform::RegHive::kCurrentUser,
                                      "SOFTWARE\\Veltrix\\Morvane\\Settings\\Common", "PerformanceMode");
  if (!value) return {};
  switch (static_cast<uint32_t>(*value)) {
    case 0: return "高";
    case 1: return "中";
    case 2: return "低";
    case 3: return "自定义";
    default: return {};
  }
}

std::string FormatMemoryRow(uint64_t available_bytes, uint64_t total_bytes) {
  if (total_bytes == 0) return {};
  const uint64_t available = available_bytes >> 30;
  // Total is rounded up and available rounded down: a total of 17,000,000,000 bytes gives 16, and
  // 6,000,000,000 available gives 5.
  const uint64_t total = (total_bytes + (uint64_t{1} << 30) - 1) >> 30;
  return fmt::format("{}GB（可用）/ {}GB（总内存）", available, total);
}

std::vector<MachineInfoRow> CollectMachineInfo() {
  std::vector<MachineInfoRow> rows;
  rows.emplace_back("操作系统", GetOsDescription());
  rows.emplace_back("CPU型号", WmiValueOrEmpty(WmiQueryString("SELECT * FROM Win32_Processor", "Name")));
  rows.emplace_back("主板", WmiValueOrEmpty(WmiQueryString("SELECT * FROM Win32_BaseBoard", "Product")));
  platform::MemoryStatus memory;
  // A failed status read zeroes the struct, so FormatMemoryRow gets a total of 0 and the memory
  // row is empty.
  if (platform::GlobalMemoryStatus(&memory) != 0) memory = platform::MemoryStatus{};
  rows.emplace_back("内存", FormatMemoryRow(memory.available_physical, memory.total_physical));
  rows.emplace_back("显卡型号", GetGpuSummary());
  rows.emplace_back("OpenGL版本", GraphicInfoDetector::Instance().OpenglVersion);
  rows.emplace_back("拾光盒版本", ProductEnv::Instance().GetMainVersion());
  rows.emplace_back("拾光盒路径", ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, true));
  rows.emplace_back("性能配置", GetPerformanceModeLabel());
  return rows;
}
