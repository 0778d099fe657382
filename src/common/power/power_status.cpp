/*
 * Fills a PowerStatus from the system power query and uses fixed values (on AC, full, no saver)
 * when the query fails.
 */
#include "src/common/power/power_status.h"

#include "platform/system/power.h"

void GetPowerStatus(PowerStatus& status) {
  platform::SystemPowerStatus s;
  if (platform::GetSystemPowerStatus(&s) != 0) {
    status.on_ac = true;
    status.battery_saver = false;
    status.level = 1.0;
    status.remaining_seconds = 0;
    return;
  }
  // 255 means the percentage is unknown and is taken as full; for example, 45 gives 0.45.
  status.level = s.battery_life_percent == 255 ? 1.0 : s.battery_life_percent / 100.0;
  status.battery_saver = s.system_status_flag != 0;
  status.ac_line_status = s.ac_line_status;
  status.has_battery = (s.battery_flag & platform::kBatteryFlagNoBattery) == 0;
  status.on_ac = s.ac_line_status != 0;
  // On battery the remaining life time is used; on AC a full battery gives 0, and otherwise the
  // full-life time is used.
  const uint32_t seconds = s.ac_line_status == 0 ? s.battery_life_time
                           : status.level == 1.0 ? 0
                                                 : s.battery_full_life_time;
  status.remaining_seconds = seconds == platform::kBatteryTimeUnknown ? -1.0 : static_cast<double>(seconds);
}
