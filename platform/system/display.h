// The primary screen of the simulated machine (GetSystemMetrics with SM_CXSCREEN and
// SM_CYSCREEN; GetDC(NULL) with GetDeviceCaps LOGPIXELSX, HORZSIZE and VERTSIZE), from
// machine.json "/display": {"present": bool, "width": px, "height": px, "dpi": logical
// pixels per inch, "width_mm": n, "height_mm": n}. Each missing member keeps the default of
// a 21.5-inch 1920 x 1080 screen at 96 pixels per inch (477 x 268 mm); "present": false is
// a machine without a screen (a service session): the metrics are 0 and there is no device
// context. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct ScreenSize {
  int32_t width = 0;  // pixels; 0 without a screen
  int32_t height = 0;
};

// What the screen's device context answers.
struct ScreenDeviceCaps {
  int32_t logical_pixels_x = 96;  // LOGPIXELSX
  int32_t width_mm = 0;           // HORZSIZE
  int32_t height_mm = 0;          // VERTSIZE
};

ScreenSize PrimaryScreenSize();
// None without a screen.
std::optional<ScreenDeviceCaps> ScreenDeviceContext();

}  // namespace platform
