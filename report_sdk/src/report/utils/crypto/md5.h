// MD5 (RFC 1321), the report SDK's own code, for the hardware fingerprint digests.
// Md5 keeps its state in the object: one object per thread; the free functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Tolvex::crypto {

class Md5 {
 public:
  Md5();
  void Update(const void* bytes, size_t length);
  std::array<uint8_t, 16> Final();

 private:
  void Transform(const uint8_t block[64]);
  uint32_t state_[4];
  uint64_t bytes_ = 0;
  uint8_t buffer_[64];
};

std::array<uint8_t, 16> Md5Digest(const void* bytes, size_t length);
// 32 lower-case hexadecimal digits.
std::string Md5Hex(const void* bytes, size_t length);

}  // namespace Tolvex::crypto
