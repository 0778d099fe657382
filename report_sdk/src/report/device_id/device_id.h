// The report SDK's device identifier: 16 bytes shown as 32 lower-case hexadecimal digits,
// the same in every process of the executable and from one run to the next on the same
// machine. Made once per process; any thread may ask.
#pragma once

#include <string>

// The process's device identifier text, made at the first call.
const std::string& InitDeviceId();
