// Reading JSON that comes from outside the program (the stamped parameters, options, task
// files, back-end answers, messaging packets, the resume index).
//
// The JSON library parses any depth, but copying, comparing and serialising a value recurse
// once per level, so a value nested tens of thousands of levels deep overflows the stack
// later on. Every outside text is therefore parsed here with a depth bound that no
// legitimate value approaches; a deeper text fails exactly as a syntax error does.
// Stateless and safe on any thread. The bound parser itself is platform::ParseJson
// (platform/core/json.h), which the platform layer uses for the machine's own files.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/core/json.h"

namespace base {

// Objects and arrays nested more deeply than this are refused.
inline constexpr std::size_t kMaxJsonDepth = platform::kMaxJsonDepth;

// The parsed value; throws nlohmann::json::parse_error on a syntax error or when the
// nesting exceeds `max_depth` ("[[1]]" has depth 2, "1" depth 0).
nlohmann::json ParseJson(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// As ParseJson, but a text that does not parse or is too deep gives a discarded value
// (`is_discarded()`), as the library's non-throwing parse does.
nlohmann::json ParseJsonOrDiscarded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Compact JSON text of a value that may hold text from outside (options, stamps, answers,
// messages): a string that is not valid UTF-8 is written with U+FFFD for each bad byte
// instead of throwing, so such text can never end the program where it is written.
std::string DumpJson(const nlohmann::json& value);

}  // namespace base
