// The system's text of a Win32 error code, as FormatMessage gives it from the system's
// message table, for the codes this layer returns (platform/core/files.h and its peers).
//
//   SystemErrorText(112) -> "There is not enough space on the disk."
//   SystemErrorText(4242) -> ""   (a code without a text, where FormatMessage fails)
//
// Thread-safe; the texts are constants.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

std::string_view SystemErrorText(uint32_t code);

}  // namespace platform
