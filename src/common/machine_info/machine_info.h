// The machine description rows of the diagnosis log: operating system, processor, board,
// memory, graphics cards, OpenGL version, the product's version and folder, and its
// performance setting, always nine (label, value) rows in that order; a fact that cannot be
// read gives an empty value. Also the WMI string query and the display-adapter enumeration
// behind them.
//
// Threads: any thread; COM is initialised (single-threaded apartment) and uninitialised per
// WMI query on the calling thread. Nothing is kept between calls; nothing logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct GpuInfo {
  int32_t vendor = 0;  // 0 other, 1 Intel, 2 AMD, 3 NVIDIA, 4 Qualcomm
  std::string description;
  std::string driver_date;
  std::string driver_version;
  std::string device_id;  // the four hexadecimal digits after "DEV_"
  std::string vendor_id;  // the four hexadecimal digits after "VEN_"
};

using MachineInfoRow = std::pair<std::string, std::string>;

std::vector<MachineInfoRow> CollectMachineInfo();
// "Microsoft Windows 11 64位 23H2": version, architecture and display version (or release id).
std::string GetOsDescription();
// The named string property of the first object of a WQL query in "ROOT\CIMV2".
std::optional<std::string> WmiQueryString(std::string_view query, std::string_view property);
std::string WmiValueOrEmpty(const std::optional<std::string>& value);
// One line per display adapter, "description(driver date)", joined with "\n".
std::string GetGpuSummary();
std::vector<GpuInfo> EnumerateGpus();
// "VEN_10DE" 3, "VEN_1002" 2, "VEN_8086" 1, "VEN_5143" or "VEN_QCOM" 4, tested in that order.
int32_t ClassifyGpuVendorId(std::string_view hardware_id);
std::string ExtractVendorId(std::string_view hardware_id);
std::string ExtractDeviceId(std::string_view hardware_id);
// "PerformanceMode" of the store's common settings: "高", "中", "低", "自定义", else empty.
std::string GetPerformanceModeLabel();
// "{}GB（可用）/ {}GB（总内存）", available rounded down and total rounded up to whole GiB;
// empty when the total is 0.
std::string FormatMemoryRow(uint64_t available_bytes, uint64_t total_bytes);
