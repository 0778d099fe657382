// The power status of the simulated machine (GetSystemPowerStatus), from machine.json
// "/power": {"ac_line_status": 0 | 1 | 255, "battery_flag": n, "battery_life_percent": n,
// "system_status_flag": 0 | 1, "battery_life_time": seconds, "battery_full_life_time":
// seconds}; each missing member keeps the default of a desktop on mains power without a
// battery (1, 128, 255, 0, and the "unknown" time 0xFFFFFFFF). Failure switch
// "/fail/power_status" (31). Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint8_t kBatteryFlagNoBattery = 128;
constexpr uint32_t kBatteryTimeUnknown = 0xFFFFFFFFu;

struct SystemPowerStatus {
  uint8_t ac_line_status = 1;          // 0 off line, 1 on line, 255 unknown
  uint8_t battery_flag = kBatteryFlagNoBattery;
  uint8_t battery_life_percent = 255;  // 255 unknown
  uint8_t system_status_flag = 0;      // 1 battery saver on
  uint32_t battery_life_time = kBatteryTimeUnknown;
  uint32_t battery_full_life_time = kBatteryTimeUnknown;
};

// 0 and the status, or the failure switch's code (`out` untouched).
uint32_t GetSystemPowerStatus(SystemPowerStatus* out);

}  // namespace platform
