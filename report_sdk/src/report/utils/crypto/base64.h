// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), the report SDK's own.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Tolvex::crypto {

std::string Base64Encode(const void* bytes, size_t length);
// Strict decode: whole quartets of the standard alphabet, padding only at the end.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace Tolvex::crypto
