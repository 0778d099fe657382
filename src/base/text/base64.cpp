/*
 * Encodes with OpenSSL's EVP_EncodeBlock and decodes by hand through a 256-entry table of the
 * standard alphabet. Decoding rejects any text that is not made of whole 4-character groups, and
 * accepts padding only at the end.
 */
#include "src/base/text/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace base {

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Four characters per started 3-byte group plus the terminator EVP_EncodeBlock writes: 5 bytes
  // need 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Keeps the returned length, which drops the terminator. A non-positive result gives empty text.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

namespace {

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kTable = MakeTable();

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // The size is a nonzero multiple of 4 here, so the second-to-last character exists: "QQ==" gives
  // 2, "QUI=" gives 1.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int d;
      // "=" passes only in the last group's padding positions; anywhere else the table maps it to
      // -1 and decoding fails.
      if (c == '=' && last && k >= 4 - pad) {
        d = 0;
      } else {
        d = kTable[static_cast<unsigned char>(c)];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Each group yields 3 bytes, minus padding in the last: "QQ==" gives v = 0x410000 and keeps
    // one byte, 0x41.
    const size_t keep = last ? 3 - pad : 3;
    for (size_t k = 0; k < keep; ++k) out.push_back(static_cast<char>((v >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}

}  // namespace base
