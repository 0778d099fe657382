// Results of the Win32 waits (WaitForSingleObject), shared by every kind of kernel object.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

}  // namespace platform
