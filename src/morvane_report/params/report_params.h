// The small functions behind the report parameters: each turns one machine or installation
// fact into the text value of one key. The getters run for every event (on whichever thread
// hands it to the report SDK); the rest run once, while the static parameters are built.
//
// None of them fails: a fact that cannot be had gives a fixed default text, for example
//   GetAvailPhysMemory()  -> "7845MB", or "DEFAULT_VALUE" when the memory status fails
//   GetDpiParam()         -> "1.25" on a 120-pixels-per-inch screen, "0.00" without one
//   GetScreenInch()       -> "15.5" for 344 x 194 mm, "-1" without a screen
//   GetHyperVEnable()     -> "1", or "" while "HyperVState" is not stored
//
// Threads: any thread, several at once. The processor instruction flags and the image
// drive's bus type are worked out once per process under one-time initialisation, the run's
// unrecorded attribution is kept under its own mutex; every other function asks the machine
// or the registry afresh. Nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/product_env/product_env.h"

namespace morvane_report::param {

// Getters.
// "1920x1080": the primary screen's width and height in pixels.
std::string GetResolution();
// The main client's HKCU text "CurrentDpi" unchanged when not empty; else the screen's
// logical pixels per inch / 96 with two decimals; "0.00" without a screen.
std::string GetDpiParam();
// The screen's diagonal in inches with one decimal; "-1" without a screen.
std::string GetScreenInch();
// Available physical memory in MiB followed by "MB"; "DEFAULT_VALUE" when unknown.
std::string GetAvailPhysMemory();
// The product's channel id (HKLM "ChannelId", 2000 when absent), unsigned decimal; while the
// run's own values are not yet recorded (SetUnrecordedAttribution), the run's own channel.
std::string GetMediaChannel();
// The stored client type in decimal; empty when it is -1 (absent).
std::string GetClientType();
// HKLM "HyperVState" / "VtState" under the product key, signed decimal; empty when absent.
std::string GetHyperVEnable();
std::string GetVtEnable();
// Decimal digit flags: 1 AVX, 10 AVX2, 100 AES, 1000 MOVBE (all four: "1111").
std::string GetCpuSpecialInstruction();
uint32_t CpuInstructionFlags(uint32_t leaf1_ecx, uint32_t leaf7_ebx);
// The storage bus type of the drive holding the image component, determined once.
std::string GetVdiDiskBusType();
std::string GetVdiDiscType();
std::string GetSecuritySoftwareType();
// The installed product version; a component's installed version (empty when absent).
std::string GetMainVersion();
std::string GetComponentVersionParam(ComponentType kind);
// HKCU numbers in signed decimal, with their defaults.
std::string GetSystemTrayMode();     // main client's "is_system_tray_mode", -1
std::string GetImageBootCount();     // "Env" key's "ImageBootCount", 0
std::string GetVirtualEngineType();  // main client's "VirtualEngineType", 0

// The channel id and install source that this run records as the product's "ChannelId" and
// "InstallSource" on a machine without the product. Start-up records them only once the
// single-instance check has let the run go on, which comes after the report set-up; until
// then the registry holds nothing of this run (at most what an earlier, unfinished install
// left), so the reports take the run's own values from here: "install_source" at the report
// set-up and "media_channel" for every event until the values are recorded (then cleared
// with nullopt). A run refused beside another installer never records them and reports its
// own values to its end.
struct RunAttribution {
  uint32_t channel_id = 2000;  // the low 32 bits, as recorded
  std::string install_source;
};
void SetUnrecordedAttribution(std::optional<RunAttribution> own);
std::optional<RunAttribution> UnrecordedAttribution();

// Values computed once, for the static parameters.
// Active logical processors of all groups; the system information's count when that is 0.
uint32_t LogicalProcessorCount();
// Installed memory in whole GiB (truncated); when the machine cannot tell, the total of the
// memory status divided by 2^30 and rounded up.
uint64_t InstalledMemoryGib();
struct CpuVendorModel {
  std::string vendor;  // "Intel", "AMD", "Other", "Qualcomm" or "Unknown"
  std::string model;   // the processor brand text
};
CpuVendorModel ClassifyCpuVendor();
// 1 "Intel", 2 "AMD", 3 "Other", 4 "Qualcomm", anything else "Unknown".
std::string CpuVendorName(int vendor_code);
// The stored OAID of kind 1 to 4 deciphered with the report SDK's device identifier; empty
// when nothing is stored or the device identifier is empty.
std::string GetOaid(int kind);
std::string GetOaid(int kind, const std::string& device_id);
struct PowerParams {
  std::string laptop;          // "1" with a system battery
  std::string ac_status;       // 0 off line, 1 on line, 255 unknown or unreadable
  std::string power_strategy;  // always "0"
};
PowerParams GetPowerParams();

}  // namespace morvane_report::param
