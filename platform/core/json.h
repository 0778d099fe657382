// Reading JSON that comes from outside the program: the simulated machine's own files
// ("machine.json", "settings.json"), version records of other executables, and everything
// the program reads through base::ParseJson (stamped parameters, options, task files,
// back-end answers, messaging packets, the resume index).
//
// The JSON library parses any depth, but copying, comparing, merging and serialising a value
// recurse once per level, so a value nested tens of thousands of levels deep overflows the
// stack later on. Every outside text is therefore parsed with a depth bound that no
// legitimate value approaches; a deeper text fails exactly as a syntax error does.
// Stateless and safe on any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace platform {

// Objects and arrays nested more deeply than this are refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The parsed value; throws nlohmann::json::parse_error on a syntax error or when the
// nesting exceeds `max_depth` ("[[1]]" has depth 2, "1" depth 0).
nlohmann::json ParseJson(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// As ParseJson, but a text that does not parse or is too deep gives a discarded value
// (`is_discarded()`), as the library's non-throwing parse does.
nlohmann::json ParseJsonOrDiscarded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace platform
