#include <gtest/gtest.h>

#include "src/global_config/cmdline.h"

namespace {

cmdline::parser MakeParser() {
  cmdline::parser p;
  p.add("mode", 0, "", true, int32_t{0});
  p.add("pullup-type", 0, "", true, int32_t{0});
  p.add("force-channel", 0, "", true, uint64_t{0});
  p.add("download-directory", 0, "", true, std::string());
  p.add("app-id", 0, "", true, std::string());
  return p;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool mode_given;
  int32_t mode;
  bool pullup_given;
  std::vector<std::string> positional;
};

class ParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParserCases, ReadsOptionsAsTheInstallerDoes) {
  const Case& c = GetParam();
  auto p = MakeParser();
  std::vector<std::string> args = {"MorvaneInstaller.exe"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  p.parse(args);
  EXPECT_EQ(p.exist("mode"), c.mode_given);
  EXPECT_EQ(*p.get<int32_t>("mode"), c.mode);
  EXPECT_EQ(p.exist("pullup-type"), c.pullup_given);
  EXPECT_EQ(p.rest(), c.positional);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParserCases,
    ::testing::Values(
        Case{"equals", {"--mode=2"}, true, 2, false, {}},
        Case{"blank", {"--mode", "2"}, true, 2, false, {}},
        Case{"empty_after_equals", {"--mode=", "2"}, false, 0, false, {"2"}},
        Case{"trailing_garbage", {"--mode", "2x"}, false, 0, false, {}},
        Case{"trailing_blank", {"--mode", "2 "}, false, 0, false, {}},
        Case{"leading_blank", {"--mode", " 2"}, true, 2, false, {}},
        Case{"plus_sign", {"--mode", "+3"}, true, 3, false, {}},
        Case{"negative", {"--mode", "-1"}, true, -1, false, {}},
        Case{"out_of_range", {"--mode", "4294967296"}, false, 0, false, {}},
        Case{"option_as_value", {"--mode", "--pullup-type", "0"}, false, 0, false, {"0"}},
        Case{"unknown_option", {"--foo", "1", "--mode", "1"}, true, 1, false, {"1"}},
        Case{"unknown_with_equals", {"--foo=1"}, false, 0, false, {}},
        Case{"last_wins", {"--mode", "1", "--mode=3"}, true, 3, false, {}},
        Case{"invalid_later_keeps_earlier", {"--mode", "1", "--mode=x"}, true, 1, false, {}},
        Case{"lone_dash_ignored", {"-", "--mode", "2"}, true, 2, false, {}},
        Case{"positional", {"abc", "--pullup-type", "0"}, false, 0, true, {"abc"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CmdlineParser, TypedReadsAreEmptyForUnknownNamesAndOtherTypes) {
  auto p = MakeParser();
  p.parse(std::vector<std::string>{"x", "--force-channel", "777", "--app-id", "com.a"});
  EXPECT_EQ(p.get<uint64_t>("force-channel"), 777u);
  EXPECT_FALSE(p.get<int32_t>("force-channel").has_value());
  EXPECT_FALSE(p.get<std::string>("mode").has_value());
  EXPECT_FALSE(p.get<int32_t>("no-such-option").has_value());
  EXPECT_EQ(p.get<std::string>("app-id"), "com.a");
  // Not given: the default, and exist() tells the difference.
  EXPECT_EQ(p.get<int32_t>("mode"), 0);
  EXPECT_FALSE(p.exist("mode"));
}

TEST(CmdlineParser, UnsignedRejectsSignsAndOverflow) {
  EXPECT_FALSE(cmdline::ReadUInt64("-5").has_value());
  EXPECT_FALSE(cmdline::ReadUInt64("18446744073709551616").has_value());
  EXPECT_EQ(cmdline::ReadUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(cmdline::ReadUInt64("").has_value());
  EXPECT_FALSE(cmdline::ReadUInt64("   ").has_value());
  EXPECT_FALSE(cmdline::ReadInt32("0x10").has_value());
  EXPECT_FALSE(cmdline::ReadInt32("+-1").has_value());
}

TEST(CmdlineParser, ValueMissingAtTheEndLeavesTheDefault) {
  auto p = MakeParser();
  EXPECT_FALSE(p.parse(std::vector<std::string>{"x", "--download-directory"}));
  EXPECT_FALSE(p.exist("download-directory"));
  EXPECT_EQ(p.get<std::string>("download-directory"), "");
  bool needs_value = false;
  for (const auto& e : p.errors()) needs_value |= e == "option needs value: --download-directory";
  EXPECT_TRUE(needs_value);
}

TEST(CmdlineParser, TextValuesAreTakenUnchanged) {
  auto p = MakeParser();
  p.parse(std::vector<std::string>{"x", "--app-id= spaced =value ", "--download-directory",
                                   "--not-an-option"});
  EXPECT_EQ(p.get<std::string>("app-id"), " spaced =value ");
  EXPECT_EQ(p.get<std::string>("download-directory"), "--not-an-option");
}

TEST(CmdlineParser, RegistrationRefusesDuplicatesAndEmptyVectorsFail) {
  cmdline::parser p;
  EXPECT_TRUE(p.add("mode", 0, "", true, int32_t{0}));
  EXPECT_FALSE(p.add("mode", 0, "", true, std::string()));
  EXPECT_FALSE(p.get<std::string>("mode").has_value());
  EXPECT_FALSE(p.parse(std::vector<std::string>{}));
  ASSERT_EQ(p.errors().size(), 1u);
  EXPECT_EQ(p.errors()[0], "argument number must be longer than 0");
}

}  // namespace
