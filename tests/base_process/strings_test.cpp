/*
 * Tests the string helpers: version comparison, unsigned parsing, splitting, command-line quoting
 * and building, replacing, URL parsing and encoding, and GUID text. Most tests check a table of
 * inputs against expected values. Command lines are split again by the platform splitter and must
 * give back the original values. ParseUrl is compared with a std::regex form of the two patterns
 * it follows. Only GuidTest uses the machine fixture, to make GUID creation fail through a machine
 * fact.
 */
#include "src/base/process/strings.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/core/machine.h"
#include "platform/process/command_line.h"
#include "tests/support/machine_fixture.h"

namespace {

struct VersionCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(CompareVersion, Table) {
  const VersionCase cases[] = {
      {"3.0.91.0", "3.0.91.0", 0},  {"3.0.87.0", "3.0.91.0", -1}, {"3.0.91.0", "3.0.87.0", 1},
      {"3.0.91", "3.0.91.0", 0},    {"3.0.91.0.5", "3.0.91.0", 1}, {"3.a", "3.0", -1},
      {"3.0", "3.a", 1},            {"", "1.2", 0},               {"", "", 0},
      {"10.0", "9.9", 1},           {"3.0.100.0", "3.0.99.9", 1}, {"1.2", "1.2.3", 0},
      {"a.b", "c.d", 0},            {"1..2", "1.0.2", -1},        {" 3.1", "3.1", 0},
      {"18446744073709551615", "18446744073709551614", 1},
      {"18446744073709551616", "1", -1},  // does not fit: not a number
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::CompareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(TryParseUInt64, ReadsLikeTheRuntimeDoes) {
  EXPECT_EQ(base::TryParseUInt64("42"), 42u);
  // As with strtoull, leading spaces are skipped and digits are read up to the first other
  // character, so "  7x" gives 7.
  EXPECT_EQ(base::TryParseUInt64("  7x"), 7u);
  EXPECT_EQ(base::TryParseUInt64("+5"), 5u);
  // A minus sign is accepted and wraps around, so -1 gives UINT64_MAX.
  EXPECT_EQ(base::TryParseUInt64("-1"), UINT64_MAX);
  EXPECT_EQ(base::TryParseUInt64("18446744073709551615"), UINT64_MAX);
  // One past the maximum does not fit and gives no value.
  EXPECT_FALSE(base::TryParseUInt64("18446744073709551616").has_value());
  EXPECT_FALSE(base::TryParseUInt64("").has_value());
  EXPECT_FALSE(base::TryParseUInt64("x1").has_value());
  // A sign must be followed directly by a digit.
  EXPECT_FALSE(base::TryParseUInt64("- 1").has_value());
}

TEST(SplitString, KeepsEmptyPieces) {
  EXPECT_EQ(base::SplitString("", "."), std::vector<std::string>{});
  // Empty input gives no pieces, but empty pieces between and after separators are kept. The
  // separator may be several characters long.
  EXPECT_EQ(base::SplitString("a..b.", "."), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(base::SplitString("a::b", "::"), (std::vector<std::string>{"a", "b"}));
}

TEST(CommandLines, QuoteArgumentAndBuildCommandLine) {
  // The value C:\a"b: the backslash before "a" stays single, the quote is escaped.
  EXPECT_EQ(base::QuoteArgument("C:\\a\"b"), "\"C:\\a\\\"b\" ");
  // Each quoted argument ends with one space, so BuildCommandLine can join them directly.
  EXPECT_EQ(base::QuoteArgument(""), "\"\" ");
  // A trailing backslash is doubled so that it does not escape the closing quote.
  EXPECT_EQ(base::QuoteArgument("C:\\dir\\"), "\"C:\\dir\\\\\" ");
  EXPECT_EQ(base::BuildCommandLine({}), "");
  // Options come out sorted by name, so from comes before launch-proc-name, each as --name
  // "value".
  EXPECT_EQ(base::BuildCommandLine({{"launch-proc-name", "MorvaneStore.exe"}, {"from", "13"}}),
            "--from \"13\" --launch-proc-name \"MorvaneStore.exe\" ");
}

TEST(CommandLines, WhatBuildCommandLineBuildsComesBackUnchanged) {
  const std::map<std::string, std::string> options = {
      {"download-directory", "C:\\Program Files\\Veltrix\\"},
      {"from-source", "{\"report_info\":{\"path\":\"C:\\\\x\"},\"q\":\"a\\\"b\"}"},
      {"app-id", ""},
      {"window-config", "a b\tc"},
      {"pseudo-protocol", "morvane://app/install?pkgname=x&rid=7"},
      {"trail", "\\\\server\\share\\\\"},
  };
  // Tabs, embedded quotes, runs of backslashes and values ending in backslashes must all come back
  // exactly after splitting.
  auto argv = platform::SplitCommandLine("\"C:\\Program Files\\Veltrix\\Setup.exe\" " + base::BuildCommandLine(options));
  std::vector<std::string> expected = {"C:\\Program Files\\Veltrix\\Setup.exe"};
  // The map is iterated in name order, the same order BuildCommandLine writes.
  for (const auto& [name, value] : options) {
    expected.push_back("--" + name);
    expected.push_back(value);
  }
  EXPECT_EQ(argv, expected);
}

TEST(Texts, ReplaceAllAndStartsWith) {
  // Inserted text is not searched again, so "aaa" becomes six a's instead of growing without end.
  EXPECT_EQ(base::ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(base::ReplaceAll("x{}y{}", "{}", ""), "xy");
  EXPECT_EQ(base::ReplaceAll("abc", "d", "e"), "abc");
  EXPECT_TRUE(base::StartsWith("morvane://x", "morvane://"));
  // StartsWith is case-sensitive, and gives false when the prefix is longer than the text.
  EXPECT_FALSE(base::StartsWith("Morvane://x", "morvane://"));
  EXPECT_FALSE(base::StartsWith("m", "morvane"));
}

TEST(Urls, ParseUrl) {
  auto u = base::ParseUrl("morvane://app/install?pkgname=x&rid=7");
  EXPECT_EQ(u.path, "morvane://app/install");
  EXPECT_EQ(u.query, (std::unordered_map<std::string, std::string>{{"pkgname", "x"}, {"rid", "7"}}));
  u = base::ParseUrl("morvane://app/install");
  // Without a ? there is no path and no pairs.
  EXPECT_EQ(u.path, "");
  EXPECT_TRUE(u.query.empty());
  u = base::ParseUrl("a?b=1?c=2&flag&c=3&e=");
  // The path is everything before the last ?. A later pair with the same key overwrites an earlier
  // one (c=3), and a piece without = is skipped.
  EXPECT_EQ(u.path, "a?b=1");
  EXPECT_EQ(u.query, (std::unordered_map<std::string, std::string>{{"b", "1"}, {"c", "3"}, {"e", ""}}));
  // Pairs before the "?" count as well.
  EXPECT_EQ(base::ParseUrl("x=1/p?y=2").query.at("x"), "1/p");
}

// The two patterns the parser stands for, run by the standard library on short inputs.
base::ParsedUrl ParseWithRegex(const std::string& text) {
  // The greedy (.+)\? takes everything up to the last question mark. A pair is a key and a value
  // without ? or & around an =, and a later key overwrites an earlier one.
  static const std::regex path_pattern("(.+)\\?");
  static const std::regex pair_pattern("([^?&]+)=([^?&]*)");
  base::ParsedUrl out;
  std::smatch m;
  if (std::regex_search(text, m, path_pattern)) out.path = m[1].str();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair_pattern); it != std::sregex_iterator(); ++it)
    out.query[(*it)[1].str()] = (*it)[2].str();
  return out;
}

TEST(Urls, ParseUrlMatchesItsPatterns) {
  // The inputs cover empty text, a bare ?, an = with an empty key, and newlines, which . in the
  // path pattern does not match.
  const char* urls[] = {"", "?", "??", "a?", "?a=1", "=?=", "a=b=c&=d&e==f", "x\n?y=1", "?\nab?c\n?d",
                        "k=v\nw?q=1&&r=", "morvane://client/windowActive?ovk_downloader_channel_id=7&silent=0",
                        "a&b?c&d=&=e?f=g"};
  for (const char* u : urls) {
    auto mine = base::ParseUrl(u);
    auto reference = ParseWithRegex(u);
    EXPECT_EQ(mine.path, reference.path) << u;
    EXPECT_EQ(mine.query, reference.query) << u;
  }
}

TEST(Urls, ParseUrlTakesLongUrls) {
  // A value of 1 << 20 characters must come through whole, with the pair after it still found.
  std::string url = "morvane://app/install?extra_info=" + std::string(1 << 20, 'a') + "&pkgname=x";
  auto u = base::ParseUrl(url);
  EXPECT_EQ(u.path, "morvane://app/install");
  EXPECT_EQ(u.query.at("pkgname"), "x");
  EXPECT_EQ(u.query.at("extra_info").size(), 1u << 20);
}

TEST(Urls, UrlEncode) {
  EXPECT_EQ(base::UrlEncode(""), "");
  // Space, slash and each byte of a non-ASCII character become %XX in upper case. Letters, digits
  // and -._~ stay as they are.
  EXPECT_EQ(base::UrlEncode(" /\xC3\xBC"), "%20%2F%C3%BC");
  EXPECT_EQ(base::UrlEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(base::UrlEncode("{\"a\":1}&"), "%7B%22a%22%3A1%7D%26");
}

class GuidTest : public testing_support::MachineTest {};

TEST_F(GuidTest, NewGuidStringIsUpperCaseAndZeroOnFailure) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string g = base::NewGuidString();
    // 36 characters: 32 hex digits and four dashes at positions 8, 13, 18 and 23.
    ASSERT_EQ(g.size(), 36u);
    for (size_t k = 0; k < g.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(g[k], '-');
      else
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(g[k])) || (g[k] >= 'A' && g[k] <= 'F')) << g;
    }
    seen.insert(g);
  }
  // 50 calls give 50 different values.
  EXPECT_EQ(seen.size(), 50u);
  ASSERT_TRUE(platform::SetFact("/fail/guid", true));
  // When the machine fact makes creation fail, the all-zero GUID text is returned instead of an
  // error.
  EXPECT_EQ(base::NewGuidString(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
