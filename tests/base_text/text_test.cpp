/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, the U+FFFD replacement of input
 * that is not valid, upper-case hex output, and conversion to the machine's ANSI code page. The
 * ANSI tests run on the machine fixture, whose /ansi_code_page fact selects the code page.
 */
#include "src/base/text/text.h"

#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "tests/support/machine_fixture.h"

namespace {

using base::Utf8ToWide;
using base::WideToUtf8;

// Each pair must convert both ways, including a surrogate pair, U+10FFFF and an embedded NUL.
TEST(TextConversion, Utf8ToWideValidText) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  const Case cases[] = {
      {"", u""},
      {"C:\\Program Files\\Veltrix", u"C:\\Program Files\\Veltrix"},
      {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},              // two CJK characters
      {"\xC3\xA9", u"\u00E9"},                                      // two-byte form
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},                         // surrogate pair
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},                         // U+10FFFF
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},         // NUL kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
}

// A lead byte that can never start a sequence, or one whose next byte is outside its allowed
// range, gives one U+FFFD per byte, so "\xE0\x80\xAF" gives three. A valid prefix cut short, like
// "\xE4\xB8", gives just one.
TEST(TextConversion, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  };
  const Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},                 // lone continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},           // overlong lead bytes are never valid
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"}, // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8", u"\uFFFD"},                 // truncated at the end
      {"\xE4\xB8z", u"\uFFFDz"},               // truncated before ASCII
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
}

TEST(TextConversion, UnpairedSurrogatesBecomeReplacementCharacters) {
  // The literal is split after \xBD so that 'b' is not taken into that hex escape; EF BF BD is
  // U+FFFD in UTF-8.
  EXPECT_EQ(WideToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD83D))), "\xEF\xBF\xBD");
}

// Two digits per byte, including for NUL.
TEST(TextConversion, BytesToHexIsUpperCaseHighNibbleFirst) {
  EXPECT_EQ(base::BytesToHex(""), "");
  EXPECT_EQ(base::BytesToHex(std::string("\x00\x0f\xa5\xff", 4)), "000FA5FF");
}

class AnsiConversion : public testing_support::MachineTest {};

TEST_F(AnsiConversion, DefaultCodePageIsGbk) {
  EXPECT_EQ(base::WideToAnsi(u"\u4E2D\u6587 ok"), "\xD6\xD0\xCE\xC4 ok");
  EXPECT_EQ(base::WideToAnsi(u""), "");
}

// Characters missing from the code page become '?', one per character, so the emoji's surrogate
// pair gives a single '?'.
TEST_F(AnsiConversion, FollowsTheMachinesCodePageAndMarksMissingCharacters) {
  ASSERT_TRUE(platform::SetFact("/ansi_code_page", 1252));
  // In code page 1252, é is the single byte 0xE9.
  EXPECT_EQ(base::WideToAnsi(u"caf\u00E9"), "caf\xE9");
  // Neither a CJK character nor an emoji exists in code page 1252.
  EXPECT_EQ(base::WideToAnsi(u"a\u4E2Db\xD83D\xDE00" u"c"), "a?b?c");
}

}  // namespace
