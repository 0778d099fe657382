/*
 * Builds a SystemPowerStatus from its desktop defaults and overwrites each member that "/power"
 * gives as an integer; the failure switch is consulted first.
 */
#include "platform/system/power.h"

#include <nlohmann/json.hpp>

#include "platform/core/fail_switch.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"

namespace platform {

uint32_t GetSystemPowerStatus(SystemPowerStatus* out) {
  // A null `out` is refused before the failure switch is consulted.
  if (!out) return kErrorInvalidParameter;
  if (auto code = FailSwitch("/fail/power_status", 31)) return *code;
  SystemPowerStatus s;
  auto p = FactAt("/power");
  if (p.is_object()) {
    auto byte = [&p](const char* key, uint8_t fallback) {
      auto it = p.find(key);
      // The cast wraps modulo 256, so -1 reads as 255.
      return it != p.end() && it->is_number_integer() ? static_cast<uint8_t>(it->get<int64_t>()) : fallback;
    };
    auto word = [&p](const char* key, uint32_t fallback) {
      auto it = p.find(key);
      // Likewise modulo 2^32: -1 becomes 0xFFFFFFFF, the unknown time.
      return it != p.end() && it->is_number_integer() ? static_cast<uint32_t>(it->get<int64_t>()) : fallback;
    };
    s.ac_line_status = byte("ac_line_status", s.ac_line_status);
    s.battery_flag = byte("battery_flag", s.battery_flag);
    s.battery_life_percent = byte("battery_life_percent", s.battery_life_percent);
    s.system_status_flag = byte("system_status_flag", s.system_status_flag);
    s.battery_life_time = word("battery_life_time", s.battery_life_time);
    s.battery_full_life_time = word("battery_full_life_time", s.battery_full_life_time);
  }
  *out = s;
  return 0;
}

}  // namespace platform
