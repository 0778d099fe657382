// Random bytes and GUIDs of the system (the cryptographic provider's random source and
// CoCreateGuid), from getrandom. Machine facts switch them to fail, for the callers' failure
// paths: "/fail/random" and "/fail/guid". Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr uint32_t kEFail = 0x80004005u;  // E_FAIL

// CryptGenRandom: fills `buffer`; false (nothing written) on failure.
bool GenerateRandomBytes(void* buffer, size_t size);

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};
// CoCreateGuid: 0 (S_OK) and a random (version 4) GUID, or E_FAIL with `out` untouched.
uint32_t CreateGuid(Guid* out);

}  // namespace platform
