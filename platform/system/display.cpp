/*
 * Reads the "/display" facts afresh on every call and answers both public queries from that
 * snapshot, so a change to the machine facts shows at the next call.
 */
#include "platform/system/display.h"

#include <nlohmann/json.hpp>

#include "platform/core/machine.h"

namespace platform {

namespace {

struct Display {
  bool present = true;
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t dpi = 96;
  int32_t width_mm = 477;
  int32_t height_mm = 268;
};

Display ReadDisplay() {
  Display d;
  auto j = FactAt("/display");
  // A missing or non-object "/display" keeps every default, screen present.
  if (!j.is_object()) return d;
  auto number = [&j](const char* key, int32_t fallback) {
    auto it = j.find(key);
    // An absent or non-integer member, such as 96.5, keeps its fallback; integers are read as
    // int64 and cast to int32.
    return it != j.end() && it->is_number_integer() ? static_cast<int32_t>(it->get<int64_t>()) : fallback;
  };
  if (auto it = j.find("present"); it != j.end() && it->is_boolean()) d.present = it->get<bool>();
  d.width = number("width", d.width);
  d.height = number("height", d.height);
  d.dpi = number("dpi", d.dpi);
  d.width_mm = number("width_mm", d.width_mm);
  d.height_mm = number("height_mm", d.height_mm);
  return d;
}

}  // namespace

ScreenSize PrimaryScreenSize() {
  const Display d = ReadDisplay();
  if (!d.present) return {};
  return {d.width, d.height};
}

std::optional<ScreenDeviceCaps> ScreenDeviceContext() {
  const Display d = ReadDisplay();
  if (!d.present) return std::nullopt;
  return ScreenDeviceCaps{d.dpi, d.width_mm, d.height_mm};
}

}  // namespace platform
