// Reading JSON that comes from outside the program (the stamped parameters, options, task
// files, back-end answers, messaging packets, the resume index).
//
// Numbers from outside are read through JsonInteger and its relatives: the library's own
// get<int>() converts a float, a boolean and an integer of any size, wrapping what does not
// fit (-1 as an unsigned count is 2^64-1, 4294967298 as a 32-bit field is 2) and leaving a
// float beyond the type's range undefined.
//
// The JSON library parses any depth, but copying, comparing and serialising a value recurse
// once per level, so a value nested tens of thousands of levels deep overflows the stack
// later on. Every outside text is therefore parsed here with a depth bound that no
// legitimate value approaches; a deeper text fails exactly as a syntax error does.
// Stateless and safe on any thread. The bound parser itself is platform::ParseJson
// (platform/core/json.h), which the platform layer uses for the machine's own files.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The value of an integer JSON number that fits T; nullopt for anything else (a float, a bool, a string, an integer out of T's range or negative for an unsigned T).
template <class T> std::optional<T> JsonInteger(const nlohmann::json& value);

// As JsonInteger, and also a float whose value cut toward zero fits T (12.9 -> 12, -0.5 -> 0
// even for an unsigned T); nullopt for an infinite or out-of-range float. For the fields
// whose readers take any JSON number.
template <class T> std::optional<T> JsonIntegerOrCutFloat(const nlohmann::json& value);

// JsonInteger (or JsonIntegerOrCutFloat with `cut_floats`) for readers that refuse their whole
// input as the JSON library does: a value of another type throws the library's type error
// (302), a number that does not fit T its range error (406).
template <class T> T JsonIntegerOrThrow(const nlohmann::json& value, bool cut_floats = false);

template <class T>
std::optional<T> JsonInteger(const nlohmann::json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_unsigned()) {
    const auto v = value.get<nlohmann::json::number_unsigned_t>();
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<nlohmann::json::number_integer_t>();
    if (std::in_range<T>(v)) return static_cast<T>(v);
  }
  return std::nullopt;
}

template <class T>
std::optional<T> JsonIntegerOrCutFloat(const nlohmann::json& value) {
  if (!value.is_number_float()) return JsonInteger<T>(value);
  const double cut = std::trunc(value.get<double>());
  // T holds exactly the whole numbers in [min, 2^digits), both bounds exact in a double;
  // NaN fails the comparison.
  if (!(cut >= static_cast<double>(std::numeric_limits<T>::min()) &&
        cut < std::ldexp(1.0, std::numeric_limits<T>::digits)))
    return std::nullopt;
  return static_cast<T>(cut);
}

template <class T>
T JsonIntegerOrThrow(const nlohmann::json& value, bool cut_floats) {
  const std::optional<T> v = cut_floats ? JsonIntegerOrCutFloat<T>(value) : JsonInteger<T>(value);
  if (v) return *v;
  if (value.is_number_integer() || (cut_floats && value.is_number_float()))
    throw nlohmann::json::out_of_range::create(406, "number out of range: " + value.dump(), &value);
  throw nlohmann::json::type_error::create(
      302, std::string("type must be ") + (cut_floats ? "a number" : "an integer") + ", but is " + value.type_name(),
      &value);
}

// Compact JSON text of a value that may hold text from outside (options, stamps, answers,
// messages): a string that is not valid UTF-8 is written with U+FFFD for each bad byte
// instead of throwing, so such text can never end the program where it is written.
std::string DumpJson(const nlohmann::json& value);

}  // namespace base
