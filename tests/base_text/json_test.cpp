// Outside JSON is read with a depth bound: texts within it parse as the library parses
// them, deeper ones fail like syntax errors instead of overflowing the stack later. Outside
// text is written as compact JSON with bytes that are not UTF-8 replaced, never thrown on.
#include "src/base/text/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Depth nested empty arrays; for example, Arrays(2) is "[[]]".
std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Depth objects, each holding the next under "k" and ending in 1; for example, Objects(2) is
// {"k":{"k":1}}.
std::string Objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// A text, the depth limit handed to the parser, and whether the text must parse.
struct DepthCase {
  const char* name;
  std::string text;
  size_t limit;
  bool parses;
};

// Each array or object level counts one: a scalar fits limit 0, "[]" needs 1 and "[[1]]" needs 2.
// Brackets inside strings do not count, and a text that is too deep fails exactly like a syntax
// error.
TEST(ParseJsonTest, DepthBoundTable) {
  const DepthCase cases[] = {
      {"scalar", "1", 0, true},
      {"empty object at limit 1", "{}", 1, true},
      {"array at limit 0", "[]", 0, false},
      {"two arrays at limit 2", "[[1]]", 2, true},
      {"two arrays at limit 1", "[[1]]", 1, false},
      {"strings do not count", R"(["[[[[[[[[[[[[[[[["])", 1, true},
      {"default limit reached", Arrays(base::kMaxJsonDepth), base::kMaxJsonDepth, true},
      {"one past the default", Arrays(base::kMaxJsonDepth + 1), base::kMaxJsonDepth, false},
      {"objects past the default", Objects(base::kMaxJsonDepth + 1), base::kMaxJsonDepth, false},
      {"eighty thousand levels", Arrays(80000), base::kMaxJsonDepth, false},
      {"syntax error", "{\"a\":", base::kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ParseJson reports a depth overflow with the library's parse_error, the same exception as a
    // syntax error.
    bool threw = false;
    try {
      (void)base::ParseJson(c.text, c.limit);
    } catch (const nlohmann::json::parse_error&) {
      threw = true;
    }
    EXPECT_EQ(!threw, c.parses);
    // The non-throwing form must agree, giving a discarded value instead of throwing.
    EXPECT_EQ(!base::ParseJsonOrDiscarded(c.text, c.limit).is_discarded(), c.parses);
  }
}

// Within the bound, the parser returns exactly what the library's own parse gives.
TEST(ParseJsonTest, ValueWithinTheBoundIsTheLibrarysOwn) {
  const std::string text = R"({"b":[1,2,{"c":null}],"a":"x","n":-3.5})";
  EXPECT_EQ(base::ParseJson(text), nlohmann::json::parse(text));
}

// The edges of outside integers, parsed from text as they arrive; each column is what the
// reader gives for that type (nullopt: refused).
struct IntegerCase {
  const char* text;
  std::optional<int32_t> i32;
  std::optional<uint32_t> u32;
  std::optional<int64_t> i64;
  std::optional<uint64_t> u64;
};

// A value is read only if it is an integer within the type's range: "-1" is refused by both
// unsigned types and "2147483648" by int32_t. Floats are refused even when whole, as "5.0" is, and
// so is 2^64, which the library can hold only as a float. Booleans, strings, null and arrays are
// refused too.
TEST(JsonIntegerTest, OnlyIntegersThatFitTheTypeAreRead) {
  const IntegerCase cases[] = {
      {"0", 0, 0u, 0, 0u},
      {"-1", -1, std::nullopt, -1, std::nullopt},
      {"2147483647", INT32_MAX, 2147483647u, 2147483647, 2147483647u},
      {"2147483648", std::nullopt, 2147483648u, 2147483648, 2147483648u},
      {"-2147483648", INT32_MIN, std::nullopt, -2147483648LL, std::nullopt},
      {"-2147483649", std::nullopt, std::nullopt, -2147483649LL, std::nullopt},
      {"4294967295", std::nullopt, UINT32_MAX, 4294967295LL, 4294967295u},
      {"4294967298", std::nullopt, std::nullopt, 4294967298LL, 4294967298u},
      {"-4294967294", std::nullopt, std::nullopt, -4294967294LL, std::nullopt},
      {"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e30", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"5.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every text here is within the default depth, so ParseJson does not throw.
    const nlohmann::json v = base::ParseJson(c.text);
    EXPECT_EQ(base::JsonInteger<int32_t>(v), c.i32);
    EXPECT_EQ(base::JsonInteger<uint32_t>(v), c.u32);
    EXPECT_EQ(base::JsonInteger<int64_t>(v), c.i64);
    EXPECT_EQ(base::JsonInteger<uint64_t>(v), c.u64);
  }
}

// Floats are cut toward zero before the range check: "12.9" gives 12, "-12.9" gives -12, and
// "-0.5" gives 0, which even uint64_t accepts. "2147483647.9" cuts to INT32_MAX, while
// "-2147483649.0" stays below INT32_MIN.
TEST(JsonIntegerTest, CutFloatsAreReadWhenTheCutValueFits) {
  struct Case {
    const char* text;
    std::optional<int32_t> i32;
    std::optional<uint64_t> u64;
  } cases[] = {
      {"12.9", 12, 12u},
      {"-12.9", -12, std::nullopt},
      {"-0.5", 0, 0u},
      {"2147483647.9", INT32_MAX, 2147483647u},
      {"2147483648.0", std::nullopt, 2147483648u},
      {"-2147483648.9", INT32_MIN, std::nullopt},
      {"-2147483649.0", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1e30", std::nullopt, std::nullopt},
      {"-1e30", std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const nlohmann::json v = base::ParseJson(c.text);
    EXPECT_EQ(base::JsonIntegerOrCutFloat<int32_t>(v), c.i32);
    EXPECT_EQ(base::JsonIntegerOrCutFloat<uint64_t>(v), c.u64);
  }
  // Values no text yields.
  EXPECT_EQ(base::JsonIntegerOrCutFloat<int32_t>(nlohmann::json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  EXPECT_EQ(base::JsonIntegerOrCutFloat<int32_t>(nlohmann::json(std::numeric_limits<double>::infinity())), std::nullopt);
}

// Refusals are the library's own exceptions, so readers that catch those refuse the input.
TEST(JsonIntegerTest, TheThrowingFormRaisesTheLibrarysTypeOrRangeError) {
  struct Case {
    const char* text;
    bool cut_floats;
    int error;  // 0: read, else the library's error id
  } cases[] = {
      {"7", false, 0},        {"-1", false, 406},   {"4294967298", false, 406}, {"1e30", false, 302},
      {"5.5", false, 302},    {"true", false, 302}, {"\"1\"", false, 302},     {"5.5", true, 0},
      {"1e30", true, 406},    {"-0.5", true, 0},    {"true", true, 302},        {"null", true, 302},
  };
  // With cut_floats false, floats, booleans and strings share one error id and out-of-range
  // integers get another. With it true, "5.5" and "-0.5" read, "1e30" gets the range id, and true
  // and null stay type errors.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.cut_floats ? " cut" : ""));
    int error = 0;
    // Catching the library's base exception records whichever error kind is thrown, by its id.
    try {
      (void)base::JsonIntegerOrThrow<uint32_t>(base::ParseJson(c.text), c.cut_floats);
    } catch (const nlohmann::json::exception& e) {
      error = e.id;
    }
    EXPECT_EQ(error, c.error);
  }
}

// Valid text is written as the library writes it; a byte that starts no sequence, and a
// sequence cut short, each become U+FFFD, in keys and values alike, where the library's own
// writer throws.
TEST(DumpJsonTest, TextThatIsNotUtf8IsWrittenWithReplacementsInsteadOfThrowing) {
  // Each row holds a value, the text DumpJson must give, and whether the library's own dump
  // accepts the value.
  const struct {
    nlohmann::json value;
    std::string text;
    bool utf8;
  } cases[] = {
      {{{"app_id", "com.game"}, {"n", 1}}, R"({"app_id":"com.game","n":1})", true},
      {{{"app_id", "游戏 & =#"}}, "{\"app_id\":\"游戏 & =#\"}", true},
      {{{"app_id", "\xFF\xFE"}}, "{\"app_id\":\"\uFFFD\uFFFD\"}", false},
      {{{"a\xC3", std::string("x\xE6\xB8")}}, "{\"a\uFFFD\":\"x\uFFFD\"}", false},
  };
  // "\xFF\xFE" are two bytes that start no sequence, so they give two U+FFFD. "\xC3" and
  // "\xE6\xB8" are sequences cut short, so each gives one, in the key and in the value alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::DumpJson(c.value), c.text);
    if (c.utf8) {
      // For valid UTF-8 the output is byte for byte the library's compact dump.
      EXPECT_EQ(base::DumpJson(c.value), c.value.dump());
    } else {
      // The library throws type_error on these bytes, which DumpJson must not do.
      EXPECT_THROW((void)c.value.dump(), nlohmann::json::type_error);
    }
  }
}

}  // namespace
