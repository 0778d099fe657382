// The report SDK's device identifier: 16 bytes shown as 32 lower-case hexadecimal digits,
// the same in every process of the executable and from one run to the next on the same
// machine (seq_id_generator.h says how it survives hardware changes).
//
// The processes of the executable share it through the executable's shared data section
// ".ZvmGuid" (platform::OpenImageSharedSection): the first process to change the section's
// state from 0 to 255 runs the generator, writes the bytes and sets the state to 1; the
// others wait while the state is 255 and copy the bytes. A waiter takes the generation over
// when the generating process is gone, or when it has waited `takeover_after` without an
// answer, so a generator killed part way never leaves the others waiting for ever.
//
// Threads: any thread may ask; the first call of a process makes the text once and every
// later call returns it at once. Nothing here logs, throws or fails: without a shared
// section the process computes the identifier on its own.
#pragma once

#include <chrono>
#include <string>

#include "report_sdk/src/report/device_id/seq_id_generator.h"

// The process's device identifier text, made at the first call.
const std::string& InitDeviceId();

namespace ZvmMacID {

struct DeviceIdTimings {
  // How long a waiter waits for a generator that still seems alive before taking over.
  std::chrono::milliseconds takeover_after{10000};
  // How often a waiter looks whether the generator is still there.
  std::chrono::milliseconds owner_check{50};
};

struct DeviceIdResult {
  std::string text;     // 32 lower-case hexadecimal digits
  bool generated = false;  // this call ran the generator
};

// One election on `section` (the shared section, or a private one): the identifier it holds
// once ready, generated here when this call won or took over.
DeviceIdResult ElectAndReadDeviceId(SharedDeviceGuid* section, const DeviceIdTimings& timings);

// InitDeviceId with other timings (for programs that test the election); the process's text
// is made once, by whichever of the two runs first.
const std::string& InitDeviceIdWith(const DeviceIdTimings& timings);
// Whether this process ran the generator for its identifier.
bool DeviceIdGeneratedHere();

}  // namespace ZvmMacID
