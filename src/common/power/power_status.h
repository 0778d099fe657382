// The machine's power status for the fixed report parameters "laptop", "ac_status" and
// "power_strategy". Read once by the report set-up; any thread may call; nothing logs.
#pragma once

#include <cstdint>

// Filled by GetPowerStatus over the caller's initial values.
struct PowerStatus {
  bool on_ac = true;               // the AC line status is not 0 (on line or unknown)
  bool battery_saver = false;
  double level = 1.0;              // remaining charge, 0..1
  double remaining_seconds = 0;    // -1 when the system does not know
  int32_t ac_line_status = 255;    // raw: 0 off line, 1 on line, 255 unknown
  int32_t power_strategy = 0;      // never measured; keeps the caller's value
  bool has_battery = false;
};

// Measures what the system reports. When the status cannot be read: on AC, no saver, full
// level, 0 seconds, the rest as the caller gave it.
void GetPowerStatus(PowerStatus& status);
