// Outside JSON is read with a depth bound: texts within it parse as the library parses
// them, deeper ones fail like syntax errors instead of overflowing the stack later. Outside
// text is written as compact JSON with bytes that are not UTF-8 replaced, never thrown on.
#include "src/base/text/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string Objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

struct DepthCase {
  const char* name;
  std::string text;
  size_t limit;
  bool parses;
};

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
    bool threw = false;
    try {
      (void)base::ParseJson(c.text, c.limit);
    } catch (const nlohmann::json::parse_error&) {
      threw = true;
    }
    EXPECT_EQ(!threw, c.parses);
    EXPECT_EQ(!base::ParseJsonOrDiscarded(c.text, c.limit).is_discarded(), c.parses);
  }
}

TEST(ParseJsonTest, ValueWithinTheBoundIsTheLibrarysOwn) {
  const std::string text = R"({"b":[1,2,{"c":null}],"a":"x","n":-3.5})";
  EXPECT_EQ(base::ParseJson(text), nlohmann::json::parse(text));
}

// Valid text is written as the library writes it; a byte that starts no sequence, and a
// sequence cut short, each become U+FFFD, in keys and values alike.
TEST(DumpJsonTest, TextThatIsNotUtf8IsWrittenWithReplacementsInsteadOfThrowing) {
  const struct {
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {{{"app_id", "com.game"}, {"n", 1}}, R"({"app_id":"com.game","n":1})"},
      {{{"app_id", "游戏 & =#"}}, "{\"app_id\":\"游戏 & =#\"}"},
      {{{"app_id", "\xFF\xFE"}}, "{\"app_id\":\"\uFFFD\uFFFD\"}"},
      {{{"a\xC3", std::string("x\xE6\xB8")}}, "{\"a\uFFFD\":\"x\uFFFD\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::DumpJson(c.value), c.text);
    EXPECT_EQ(base::ParseJson(base::DumpJson(c.value)).dump(), base::DumpJson(base::ParseJson(c.text)));
  }
}

}  // namespace
