// AES-128 (FIPS 197) block cipher and CBC mode, the report SDK's own code.
//
// The key schedule, state and chaining block live on the caller's stack for each call, so
// any number of threads may encrypt and decrypt at once. CBC works on whole 16-byte blocks
// in place; a trailing partial block is left untouched (callers pad first).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Tolvex::crypto {

constexpr size_t kAesBlock = 16;
using AesRoundKeys = std::array<uint8_t, 176>;  // 11 round keys

void AesExpandKey(const uint8_t key[16], AesRoundKeys* round_keys);
void AesEncryptBlock(const AesRoundKeys& round_keys, uint8_t block[16]);
void AesDecryptBlock(const AesRoundKeys& round_keys, uint8_t block[16]);

// In place over floor(length / 16) blocks.
void AesCbcEncrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length);
void AesCbcDecrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length);

}  // namespace Tolvex::crypto
