/*
 * Turns machine and installation facts into parameter texts by reading the registry, the screen,
 * memory, the processor and ProductEnv, and falls back to fixed texts when a fact is missing.
 * Registry numbers pass through ReadNumber32, and ProductNumberOrEmpty maps its -2 fallback to
 * empty text. The run's unrecorded attribution is the one shared mutable value, and a single mutex
 * guards its setter and both readers. Processor flags and the image drive's bus type are cached in
 * function-local statics.
 */
#include "src/morvane_report/params/report_params.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "platform/core/processor.h"
#include "platform/system/display.h"
#include "platform/system/memory.h"
#include "platform/system/system_info.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/base/registry/registry.h"
#include "src/base/text/cipher.h"
#include "src/common/power/power_status.h"
#include "src/common/security/security_software.h"
#include "src/machine_facts/machine_facts.h"

namespace morvane_report::param {

namespace {

using platform::RegHive;

std::string ProductKey() { return ProductEnv::Instance().GetRegKey(ComponentType::kOther); }
std::string MainClientKey() { return ProductEnv::Instance().GetRegKey(ComponentType::kMainClient); }

// A stored number kept as 32 bits (the low half of the REG_QWORD).
int32_t ReadNumber32(RegHive hive, const std::string& key, const char* name, int32_t fallback) {
  // The fallback is sign-extended to 64 bits and the result is cut back to its low 32 bits, so a
  // negative fallback survives the read: -1 becomes 0xFFFFFFFFFFFFFFFF and truncates back to -1.
  return static_cast<int32_t>(
      base::ReadRegDword(hive, key, name, static_cast<uint64_t>(static_cast<int64_t>(fallback))));
}

// HKLM number under the product key; empty text when absent (read as -2).
std::string ProductNumberOrEmpty(const char* name) {
  const int32_t value = ReadNumber32(RegHive::kLocalMachine, ProductKey(), name, -2);
  // A value actually stored as -2 cannot be told apart from an absent one, and also gives empty
  // text.
  return value == -2 ? std::string() : std::to_string(value);
}

}  // namespace

std::string GetResolution() {
  const platform::ScreenSize size = platform::PrimaryScreenSize();
  return fmt::format("{}x{}", size.width, size.height);
}

std::string GetDpiParam() {
  // A non-empty stored text is returned without any check of its form; only an empty or absent
  // value falls through to the measured scale.
  std::string stored = base::ReadRegString(RegHive::kCurrentUser, MainClientKey(), "CurrentDpi", "");
  if (!stored.empty()) return stored;
  float scale = 0;
  // 96 logical pixels per inch is the unscaled baseline, so 144 gives 1.5, printed "1.50"; without
  // a device context the scale stays 0.
  if (auto dc = platform::ScreenDeviceContext()) scale = static_cast<float>(dc->logical_pixels_x) / 96.0f;
  return fmt::format("{:.2f}", scale);
}

std::string GetScreenInch() {
  auto dc = platform::ScreenDeviceContext();
  if (!dc) return "-1";
  const int64_t w = dc->width_mm;
  const int64_t h = dc->height_mm;
  // The sides are 64-bit so their squares cannot overflow. For 527 x 296 mm the diagonal is about
  // 604.44 mm, which over 25.4 mm per inch is about 23.80, printed "23.8"; zero sizes give "0.0".
  const double inches = std::sqrt(static_cast<double>(w * w + h * h)) / 25.4;
  return fmt::format("{:.1f}", inches);
}

std::string GetAvailPhysMemory() {
  platform::MemoryStatus status;
  // The status call signals failure with a non-zero result. The shift floors bytes to whole MiB,
  // so 8589934592 bytes gives "8192MB".
  if (platform::GlobalMemoryStatus(&status) != 0) return "DEFAULT_VALUE";
  return fmt::format("{}MB", status.available_physical >> 20);
}

namespace {

std::mutex g_attribution_mu;
std::optional<RunAttribution> g_unrecorded;  // guarded by g_attribution_mu

}  // namespace

void SetUnrecordedAttribution(std::optional<RunAttribution> own) {
  std::lock_guard lk(g_attribution_mu);
  g_unrecorded = std::move(own);
}

std::optional<RunAttribution> UnrecordedAttribution() {
  std::lock_guard lk(g_attribution_mu);
  return g_unrecorded;
}

std::string GetMediaChannel() {
  {
    // The lock is held only while the run's own channel is read, and is released before ProductEnv
    // is asked.
    std::lock_guard lk(g_attribution_mu);
    if (g_unrecorded) return std::to_string(g_unrecorded->channel_id);
  }
  return std::to_string(static_cast<uint32_t>(ProductEnv::Instance().GetChannelId()));
}

std::string GetClientType() {
  const int64_t type = ReadClientType();
  return type == -1 ? std::string() : std::to_string(type);
}

std::string GetHyperVEnable() { return ProductNumberOrEmpty("HyperVState"); }

std::string GetVtEnable() { return ProductNumberOrEmpty("VtState"); }

uint32_t CpuInstructionFlags(uint32_t leaf1_ecx, uint32_t leaf7_ebx) {
  // Each feature adds a distinct power of ten, so the decimal digits read as independent flags:
  // AVX and AES alone give 101.
  uint32_t flags = 0;
  if (leaf1_ecx & (1u << 28)) flags += 1;     // AVX
  if (leaf7_ebx & (1u << 5)) flags += 10;     // AVX2
  if (leaf1_ecx & (1u << 25)) flags += 100;   // AES
  if (leaf1_ecx & (1u << 22)) flags += 1000;  // MOVBE
  return flags;
}

std::string GetCpuSpecialInstruction() {
  // A function-local static is initialised once per process, even when several threads call first
  // at once, so CPUID leaves 1 and 7 are queried only once.
  static const uint32_t flags = CpuInstructionFlags(platform::Cpuid(1).ecx, platform::Cpuid(7).ebx);
  return std::to_string(flags);
}

std::string GetVdiDiskBusType() {
  static const uint32_t bus = GetImageDiskBusType();
  return std::to_string(bus);
}

std::string GetVdiDiscType() { return std::to_string(GetVdiImageDiscType()); }

std::string GetSecuritySoftwareType() { return std::to_string(::GetSecuritySoftwareType()); }

std::string GetMainVersion() { return ProductEnv::Instance().GetMainVersion(); }

std::string GetComponentVersionParam(ComponentType kind) {
  return ProductEnv::Instance().PeekComponentVersion(kind);
}

std::string GetSystemTrayMode() {
  return std::to_string(ReadNumber32(RegHive::kCurrentUser, MainClientKey(), "is_system_tray_mode", -1));
}

std::string GetImageBootCount() {
  return std::to_string(
      ReadNumber32(RegHive::kCurrentUser, ProductEnv::Instance().GetEnvKey(), "ImageBootCount", 0));
}

std::string GetVirtualEngineType() {
  return std::to_string(ReadNumber32(RegHive::kCurrentUser, MainClientKey(), "VirtualEngineType", 0));
}

uint32_t LogicalProcessorCount() {
  const uint32_t active = platform::ActiveProcessorCount();
  return active != 0 ? active : platform::SystemInfoProcessorCount();
}

uint64_t InstalledMemoryGib() {
  uint64_t kib = 0;
  // Installed memory arrives in KiB, so shifting by 20 truncates to GiB: 16777216 KiB gives 16. A
  // zero reading is handled like a failed call.
  if (platform::GetPhysicallyInstalledSystemMemory(&kib) && kib != 0) return kib >> 20;
  platform::MemoryStatus status;
  if (platform::GlobalMemoryStatus(&status) != 0) return 0;
  // Adding 2^30 - 1 before the shift rounds up: 17000000000 bytes, about 15.83 GiB, becomes 16.
  return (status.total_physical + (1ull << 30) - 1) >> 30;
}

std::string CpuVendorName(int vendor_code) {
  switch (vendor_code) {
    case 1: return "Intel";
    case 2: return "AMD";
    case 3: return "Other";
    case 4: return "Qualcomm";
    default: return "Unknown";
  }
}

CpuVendorModel ClassifyCpuVendor() {
  const CpuInfo cpu = GetCpuInfo();
  return {CpuVendorName(cpu.vendor), cpu.brand};
}

std::string GetOaid(int kind) { return GetOaid(kind, TolvexClient::TolvexDeviceId()); }

std::string GetOaid(int kind, const std::string& device_id) {
  const std::string stored = GetEnvDioaValue(kind);
  // The stored text is deciphered only when both it and the key are non-empty; otherwise the
  // result is empty text.
  if (stored.empty() || device_id.empty()) return {};
  return base::XxteaDecryptFromBase64(device_id, stored);
}

PowerParams GetPowerParams() {
  PowerStatus status;
  // These presets are what a field reports when GetPowerStatus leaves it untouched: ac_status
  // "255" and power_strategy "0".
  status.ac_line_status = 255;
  status.power_strategy = 0;
  GetPowerStatus(status);
  return {status.has_battery ? "1" : "0", std::to_string(status.ac_line_status),
          std::to_string(status.power_strategy)};
}

}  // namespace morvane_report::param
