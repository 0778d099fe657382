// The facts of the client environment record that other parts of the program probe: the
// graphics record, the channel identity with the two device identifiers, and the
// virtualization driver. Until those probes are part of this program each call gives what
// its probe gives when it fails. Any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace morvane_report::env_probes {

// The graphics record's OpenGL renderer and vendor class; empty when unknown.
std::string GraphicsModel();
std::string GraphicsVendor();
// The report SDK's device identifier and the Sarvo identifier, each empty under the Tesk
// channel identity or when it cannot be had.
std::string GuidIfNotTesk();
std::string SarvoIdIfNotTesk();
// The virtualization driver's answer: 1 on, 0 off, -1 undetermined.
int32_t VtStateByDriver();

}  // namespace morvane_report::env_probes
