// Failure switches of the simulated machine: a key of machine.json that makes one Windows
// call fail, so every failure path of the callers can be reached.
//
// A switch holds true (the call fails with its usual error code) or a number (the call fails
// with that code); false, null or an absent key leave the call alone. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The code the call at `pointer` ("/fail/create_service") must fail with, or none.
std::optional<uint32_t> FailSwitch(const std::string& pointer, uint32_t usual_code);

}  // namespace platform
