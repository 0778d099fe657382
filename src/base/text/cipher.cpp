/*
 * Encrypts byte strings with XXTEA under a 16-byte key taken from text. The plaintext length is
 * appended as a final word so that decryption can trim the padding and reject a wrong key. Bytes
 * are packed into little-endian words, enciphered in place and unpacked, and the base64 wrappers
 * turn any failure into an empty string.
 */
#include "src/base/text/cipher.h"

#include <array>
#include <cstdint>
#include <vector>

#include "src/base/text/base64.h"

namespace base {

namespace {

// Added to sum once per round; Decipher starts from rounds times this value and subtracts it, so
// the two directions stay mirrored.
constexpr uint32_t kDelta = 0x9E3779B9;

std::array<uint32_t, 4> KeyWords(std::string_view key_text) {
  uint8_t bytes[16] = {};
  for (size_t i = 0; i < key_text.size() && i < 16 && key_text[i] != '\0'; ++i)
    bytes[i] = static_cast<uint8_t>(key_text[i]);
  std::array<uint32_t, 4> k{};
  // The top byte is widened first because a uint8_t promotes to int, where shifting a value of
  // 0x80 or more left by 24 would overflow.
  for (size_t i = 0; i < 4; ++i)
    k[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
           (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  return k;
}

std::vector<uint32_t> ToWords(std::string_view data) {
  // Rounds up: 5 bytes give 2 words, and the fifth byte lands in the low byte of word 1.
  std::vector<uint32_t> w((data.size() + 3) / 4, 0);
  for (size_t i = 0; i < data.size(); ++i)
    w[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << (8 * (i % 4));
  return w;
}

std::string ToBytes(const std::vector<uint32_t>& w, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((w[i / 4] >> (8 * (i % 4))) & 0xFF);
  return out;
}

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e,
                   const std::array<uint32_t, 4>& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

// Both directions need n >= 2 words.
void Encipher(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const size_t n = v.size();
  // Shorter blocks get more rounds: 2 words give 32 rounds, 3 words give 23.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0, z = v[n - 1], y;
  while (rounds-- > 0) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decipher(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const size_t n = v.size();
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = rounds * kDelta, y = v[0], z;
  while (rounds-- > 0) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

}  // namespace

std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key_text) {
  if (data.empty() || data.size() > UINT32_MAX - 8) return std::nullopt;
  std::vector<uint32_t> v = ToWords(data);
  // The length word turns even a single data word into a 2-word block, meeting the minimum that
  // Encipher needs.
  v.push_back(static_cast<uint32_t>(data.size()));
  Encipher(v, KeyWords(key_text));
  return ToBytes(v, v.size() * 4);
}

std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key_text) {
  std::vector<uint32_t> v = ToWords(data);
  if (v.size() < 2) return std::nullopt;
  Decipher(v, KeyWords(key_text));
  const uint64_t w = v.size();
  const uint64_t len = v.back();
  // Padding is 0 to 3 bytes, so len must lie in [4w-7, 4w-4]; with w = 3 that is 5 to 8.
  if (len + 7 < 4 * w || len > 4 * w - 4) return std::nullopt;
  return ToBytes(v, static_cast<size_t>(len));
}

std::string XxteaEncryptToBase64(std::string_view key_text, std::string_view data) {
  auto sealed = XxteaEncrypt(data, key_text);
  return sealed ? Base64Encode(*sealed) : std::string();
}

std::string XxteaDecryptFromBase64(std::string_view key_text, std::string_view text) {
  if (text.empty()) return {};
  auto bytes = Base64Decode(text);
  if (!bytes || bytes->empty()) return {};
  auto plain = XxteaDecrypt(*bytes, key_text);
  // Since w >= 2 forces len >= 1, a successful decryption is never empty, so an empty return here
  // always means failure.
  return plain ? *plain : std::string();
}

}  // namespace base
