/*
 * Checks the UTF-8 and UTF-16 helpers. The decoder must move its index past either one whole
 * character or one invalid prefix. Code points that cannot be encoded must come out as U+FFFD in
 * both encodings. UTF-16 must map to and from little-endian byte pairs.
 */
#include "platform/core/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::kReplacementCharacter;

// The decoder's steps: what the code page conversion skips over on a character it cannot
// convert relies on these lengths.
TEST(Unicode, Utf8StepsOverWholeCharactersAndMaximalInvalidPrefixes) {
  struct Step {
    char32_t cp;
    size_t length;
  };
  struct Case {
    std::string utf8;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a\xC3\xA9", {{'a', 1}, {0xE9, 2}}},
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xE4\xB8z", {{kReplacementCharacter, 2}, {'z', 1}}},      // cut short: one step
      {"\xF0\x9F\x98", {{kReplacementCharacter, 3}}},            // cut at the end
      {"\xED\xA0\x80", {{kReplacementCharacter, 1}, {kReplacementCharacter, 1},
                        {kReplacementCharacter, 1}}},            // encoded surrogate
      {"\xC0\xAF", {{kReplacementCharacter, 1}, {kReplacementCharacter, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<char32_t, size_t>> got, want;
    // The loop depends on NextCodePoint moving i forward, and the step length is i - before. So
    // the cut-short three-byte lead followed by z records a two-byte replacement and then a
    // one-byte z.
    for (size_t i = 0; i < c.utf8.size();) {
      size_t before = i;
      char32_t cp = platform::NextCodePoint(c.utf8, &i);
      got.emplace_back(cp, i - before);
    }
    for (const auto& s : c.steps) want.emplace_back(s.cp, s.length);
    EXPECT_EQ(got, want) << c.utf8;
  }
}

TEST(Unicode, CodePointsThatCannotBeEncodedBecomeReplacementCharacters) {
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000)}) {
    std::string utf8;
    platform::AppendUtf8(utf8, bad);
    EXPECT_EQ(utf8, "\xEF\xBF\xBD");
    std::u16string utf16;
    platform::AppendUtf16(utf16, bad);
    EXPECT_EQ(utf16, u"\uFFFD");
  }
}

TEST(Unicode, LittleEndianBytes) {
  EXPECT_EQ(platform::Utf16ToLeBytes(u"A\u6587"), std::string("A\0\x87\x65", 4));
  // The fifth byte has no partner, and the expected result shows it is dropped rather than
  // decoded.
  EXPECT_EQ(platform::LeBytesToUtf16(std::string("A\0\x87\x65\x01", 5)), u"A\u6587");
}

}  // namespace
