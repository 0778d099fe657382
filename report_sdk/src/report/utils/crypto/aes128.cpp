/*
 * AES-128 block encryption and decryption, and CBC mode over whole 16-byte blocks, all working in
 * place. AesExpandKey turns the 16-byte key into 11 round keys of 16 bytes each, which both block
 * functions read; the CBC functions expand the key again on every call and chain each block with
 * the previous ciphertext block, starting from the IV. The state is stored column-major, and the
 * inverse substitution table is built from the forward one at compile time.
 */
#include "report_sdk/src/report/utils/crypto/aes128.h"

#include <cstring>

namespace Tolvex::crypto {

namespace {

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

struct InvSbox {
  uint8_t t[256];
  constexpr InvSbox() : t() {
    // Each value in kSbox is an index into the inverse table; an entry whose value never appears
    // in kSbox stays 0.
    for (int i = 0; i < 256; ++i) t[kSbox[i]] = static_cast<uint8_t>(i);
  }
};
constexpr InvSbox kInv;

// One constant per key-expansion group: word i, when i is a multiple of 4, uses kRcon[i/4 - 1], so
// words 4 to 40 use entries 0 to 9.
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Doubling in the AES field: a shift left, reduced by 0x1b when the top bit falls off, so
// Xtime(0x80) is 0x1b and Xtime(0x57) is 0xae.
inline uint8_t Xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication: each set bit of y adds the matching doubling of x, so Mul(x, 3)
// equals x ^ Xtime(x).
inline uint8_t Mul(uint8_t x, uint8_t y) {
  uint8_t r = 0;
  while (y) {
    if (y & 1) r ^= x;
    x = Xtime(x);
    y >>= 1;
  }
  return r;
}

void AddRoundKey(uint8_t s[16], const uint8_t* rk) {
  for (int i = 0; i < 16; ++i) s[i] ^= rk[i];
}

// State is column-major: byte (row r, column c) at s[4c + r].
void ShiftRows(uint8_t s[16]) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = s[4 * ((c + r) % 4) + r];
  std::memcpy(s, t, 16);
}

void InvShiftRows(uint8_t s[16]) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = s[4 * c + r];
  std::memcpy(s, t, 16);
}

void MixColumns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* p = s + 4 * c;
    uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
    // Xtime(a) ^ a is 3·a, so each output byte uses the coefficients 2, 3, 1, 1 rotated by its
    // row.
    p[0] = static_cast<uint8_t>(Xtime(a0) ^ (Xtime(a1) ^ a1) ^ a2 ^ a3);
    p[1] = static_cast<uint8_t>(a0 ^ Xtime(a1) ^ (Xtime(a2) ^ a2) ^ a3);
    p[2] = static_cast<uint8_t>(a0 ^ a1 ^ Xtime(a2) ^ (Xtime(a3) ^ a3));
    p[3] = static_cast<uint8_t>((Xtime(a0) ^ a0) ^ a1 ^ a2 ^ Xtime(a3));
  }
}

void InvMixColumns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* p = s + 4 * c;
    uint8_t a0 = p[0], a1 = p[1], a2 = p[2], a3 = p[3];
    // The inverse coefficients 14, 11, 13 and 9 are not simple doublings, so the general Mul is
    // used here.
    p[0] = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
    p[1] = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
    p[2] = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
    p[3] = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
  }
}

}  // namespace

void AesExpandKey(const uint8_t key[16], AesRoundKeys* round_keys) {
  uint8_t* w = round_keys->data();
  std::memcpy(w, key, 16);
  // The key fills words 0 to 3; each later word is word i-4 XOR word i-1, giving 44 words, or 176
  // bytes.
  for (int i = 4; i < 44; ++i) {
    uint8_t t[4] = {w[4 * (i - 1)], w[4 * (i - 1) + 1], w[4 * (i - 1) + 2], w[4 * (i - 1) + 3]};
    // Every fourth word rotates its bytes left by one, passes each through kSbox, and XORs the
    // round constant into its first byte.
    if (i % 4 == 0) {
      uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ kRcon[i / 4 - 1]);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - 4) + j] ^ t[j];
  }
}

void AesEncryptBlock(const AesRoundKeys& rk, uint8_t s[16]) {
  AddRoundKey(s, rk.data());
  for (int round = 1; round <= 10; ++round) {
    for (int i = 0; i < 16; ++i) s[i] = kSbox[s[i]];
    ShiftRows(s);
    // The last round leaves out MixColumns.
    if (round != 10) MixColumns(s);
    AddRoundKey(s, rk.data() + 16 * round);
  }
}

void AesDecryptBlock(const AesRoundKeys& rk, uint8_t s[16]) {
  // Decryption reads the round keys from the last one (offset 160, round 10) back to round 0.
  AddRoundKey(s, rk.data() + 160);
  for (int round = 9; round >= 0; --round) {
    InvShiftRows(s);
    for (int i = 0; i < 16; ++i) s[i] = kInv.t[s[i]];
    AddRoundKey(s, rk.data() + 16 * round);
    // InvMixColumns follows AddRoundKey here and is left out in round 0.
    if (round != 0) InvMixColumns(s);
  }
}

void AesCbcEncrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length) {
  AesRoundKeys rk;
  AesExpandKey(key, &rk);
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  // Only whole blocks are processed: an input of 40 bytes encrypts bytes 0 to 31 and leaves the
  // last 8 as they are, and a length under 16 changes nothing.
  for (size_t off = 0; off + 16 <= length; off += 16) {
    uint8_t* b = data + off;
    for (int i = 0; i < 16; ++i) b[i] ^= chain[i];
    AesEncryptBlock(rk, b);
    std::memcpy(chain, b, 16);
  }
}

void AesCbcDecrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t* data, size_t length) {
  AesRoundKeys rk;
  AesExpandKey(key, &rk);
  uint8_t chain[16], next[16];
  std::memcpy(chain, iv, 16);
  for (size_t off = 0; off + 16 <= length; off += 16) {
    uint8_t* b = data + off;
    // The ciphertext block is saved before in-place decryption overwrites it, because the next
    // block must be XORed with that ciphertext.
    std::memcpy(next, b, 16);
    AesDecryptBlock(rk, b);
    for (int i = 0; i < 16; ++i) b[i] ^= chain[i];
    std::memcpy(chain, next, 16);
  }
}

}  // namespace Tolvex::crypto
