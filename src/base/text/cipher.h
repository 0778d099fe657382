// The stored-value cipher: XXTEA (the corrected Block TEA) over the value's bytes plus a
// length word, written as base64. It protects the JSON column of the local tables and the
// identifier values kept in the registry.
//
// The key is a text given by the caller (at run time the report SDK's device identifier):
// its bytes up to the first NUL or the 16th byte, zero-padded to 16 bytes. Stateless and
// safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Ciphertext of m = ceil(n / 4) little-endian data words plus the word n: 4 * (m + 1) bytes.
// None for empty data.
std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key_text);
// The plaintext, or none when the input has fewer than two words or its length word does
// not fit the ciphertext (a wrong key nearly always lands here).
std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key_text);

// Empty text when the data is empty.
std::string XxteaEncryptToBase64(std::string_view key_text, std::string_view data);
// Empty text when the text is not a valid enciphered value for this key.
std::string XxteaDecryptFromBase64(std::string_view key_text, std::string_view text);

}  // namespace base
