// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
// Stateless and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);
// None when the length is not a multiple of 4, a character lies outside the alphabet, or
// "=" appears anywhere but in the last two places.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
