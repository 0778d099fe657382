#include "platform/core/fail_switch.h"

#include "platform/core/machine.h"

namespace platform {

std::optional<uint32_t> FailSwitch(const std::string& pointer, uint32_t usual_code) {
  auto v = FactAt(pointer, false);
  if (v.is_boolean()) return v.get<bool>() ? std::optional<uint32_t>(usual_code) : std::nullopt;
  if (v.is_number_integer()) {
    // HRESULTs are written as negative or unsigned numbers alike.
    return static_cast<uint32_t>(v.get<int64_t>());
  }
  return std::nullopt;
}

}  // namespace platform
