/*
 * Tests the command-line parser and the configuration built on it. A table of argument lists
 * drives a parser with five registered options and checks three things: which options count as
 * given, the int32 read, and what text is left positional. Further tests cover typed reads, the
 * number readers, a missing final value and duplicate registration. The second half runs each of
 * the configuration's 27 options through GConfig in both "--name value" and "--name=value" forms.
 * It then compares every settable member with a configuration that parsed nothing, so an option
 * that reaches a wrong or extra member shows up by name.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/global_config/cmdline.h"
#include "src/global_config/global_config.h"

namespace {

// Registers two int32 options, one uint64 and two strings, each with a zero or empty default. The
// default's type is the only type get<T> answers for later, as the typed-read test shows.
cmdline::parser MakeParser() {
  cmdline::parser p;
  p.add("mode", 0, "", true, int32_t{0});
  p.add("pullup-type", 0, "", true, int32_t{0});
  p.add("force-channel", 0, "", true, uint64_t{0});
  p.add("download-directory", 0, "", true, std::string());
  p.add("app-id", 0, "", true, std::string());
  return p;
}

// One row of the table. It holds the words after the program name, whether --mode counts as given,
// the int32 it then reads (0, the default, when not given), whether --pullup-type counts as given,
// and the positional words left over.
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
  // The parser takes a full argument vector, so the program name goes first and is never a
  // positional word.
  std::vector<std::string> args = {"MorvaneInstaller.exe"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  p.parse(args);
  EXPECT_EQ(p.exist("mode"), c.mode_given);
  EXPECT_EQ(*p.get<int32_t>("mode"), c.mode);
  EXPECT_EQ(p.exist("pullup-type"), c.pullup_given);
  EXPECT_EQ(p.rest(), c.positional);
}

// Worked rows. "--mode=" has an empty value, so mode stays unset and the following "2" is left
// positional. In blank form the next word is always taken as the value, so "--mode --pullup-type
// 0" spends "--pullup-type" on mode, fails to read it as a number, never sees pullup-type and
// leaves "0" positional. An unknown "--foo" takes no value, so its "1" stays positional. "2x" and
// "2 " are refused, while " 2" and "+3" are read. 4294967296 (2^32) is past int32. A later valid
// value replaces an earlier one; an invalid one does not. A lone "-" is dropped.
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

// get<T> answers only for the registered type. force-channel is uint64, so asking for it as int32
// gives nothing, and mode asked for as a string gives nothing.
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
  // ReadUInt64 refuses a minus sign, 2^64 (one past UINT64_MAX) and empty or blank text, but
  // accepts UINT64_MAX itself. ReadInt32 refuses hex text and a doubled sign.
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
  // parse returns false when the last option has no word after it. The option stays unset with its
  // empty default, and the message checked below is recorded among the errors.
  EXPECT_FALSE(p.parse(std::vector<std::string>{"x", "--download-directory"}));
  EXPECT_FALSE(p.exist("download-directory"));
  EXPECT_EQ(p.get<std::string>("download-directory"), "");
  bool needs_value = false;
  // The loop looks for the message anywhere in the list rather than at a fixed index.
  for (const auto& e : p.errors()) needs_value |= e == "option needs value: --download-directory";
  EXPECT_TRUE(needs_value);
}

TEST(CmdlineParser, TextValuesAreTakenUnchanged) {
  auto p = MakeParser();
  // In equals form everything after the first '=' is the value, blanks and later '=' included. In
  // blank form a word that looks like an option is still taken as the value.
  p.parse(std::vector<std::string>{"x", "--app-id= spaced =value ", "--download-directory",
                                   "--not-an-option"});
  EXPECT_EQ(p.get<std::string>("app-id"), " spaced =value ");
  EXPECT_EQ(p.get<std::string>("download-directory"), "--not-an-option");
}

TEST(CmdlineParser, RegistrationRefusesDuplicatesAndEmptyVectorsFail) {
  cmdline::parser p;
  EXPECT_TRUE(p.add("mode", 0, "", true, int32_t{0}));
  // Re-adding a name fails even with another type, and the first registration stays, so mode still
  // does not read as a string.
  EXPECT_FALSE(p.add("mode", 0, "", true, std::string()));
  EXPECT_FALSE(p.get<std::string>("mode").has_value());
  // An empty vector lacks even the program name; parse fails with exactly this one error.
  EXPECT_FALSE(p.parse(std::vector<std::string>{}));
  ASSERT_EQ(p.errors().size(), 1u);
  EXPECT_EQ(p.errors()[0], "argument number must be longer than 0");
}

}  // namespace

// The configuration's 27 options end to end: each is registered under its name and type,
// read in both written forms, and copied by ParseCmd into its own member and no other.
namespace {

// The option's name, the text given for it, and the check of where that text must land.
struct OptionCase {
  const char* name;
  const char* value;
  // Checks the member the option sets; called on a configuration that parsed the option.
  std::function<void(const GConfig&)> check;
};

// The options in the order the configuration registers them, each with a value that
// differs from its default and the member that value must reach.
const std::vector<OptionCase>& Options() {
  // The table is static so the instantiation's name generator and every test index the same table.
  // Its size must match Range(0, 27) below. 4294967301 is 2^32 + 5, a channel only a 64-bit id
  // holds. The non-zero values 7 and 1 read as true. app-install-mode 0 must leave exactly
  // kCtrlShowProgress in ctrl_flags.
  static const std::vector<OptionCase> cases = {
      {"force-channel", "4294967301",
       [](const GConfig& c) { EXPECT_EQ(c.install_params.channel_id, 4294967301u); }},
      {"mode", "2", [](const GConfig& c) { EXPECT_EQ(c.install_params.install_mode, 2); }},
      {"pullup-type", "0", [](const GConfig& c) { EXPECT_EQ(c.install_params.pullup_type, 0); }},
      {"show-install-tips", "7", [](const GConfig& c) { EXPECT_TRUE(c.show_install_tips); }},
      {"disable-self-update", "1", [](const GConfig& c) { EXPECT_TRUE(c.disable_self_update); }},
      {"full-install", "1", [](const GConfig& c) { EXPECT_TRUE(c.full_install); }},
      {"auto-start-market", "-1",
       [](const GConfig& c) { EXPECT_EQ(c.install_params.auto_start_market, -1); }},
      {"client-type", "11", [](const GConfig& c) { EXPECT_EQ(c.install_params.client_type, 11); }},
      {"create-desktop-link", "0",
       [](const GConfig& c) { EXPECT_EQ(c.install_params.create_desktop_link, 0); }},
      {"create-start-menu-link", "0",
       [](const GConfig& c) { EXPECT_EQ(c.install_params.create_start_menu_link, 0); }},
      {"engine-type", "3", [](const GConfig& c) { EXPECT_EQ(c.engine_type, 3); }},
      {"install-action", "1", [](const GConfig& c) { EXPECT_EQ(c.install_action, 1); }},
      {"install-ui", "1", [](const GConfig& c) { EXPECT_EQ(c.install_ui, 1); }},
      {"app-install-mode", "0",
       [](const GConfig& c) { EXPECT_EQ(c.ctrl_flags, kCtrlShowProgress); }},
      {"auto-authorize", "1", [](const GConfig& c) { EXPECT_EQ(c.install_params.auto_authorize, 1); }},
      // Read by the parameter step, not copied.
      {"auto-continue-install", "1", [](const GConfig& c) { EXPECT_TRUE(c.parser.exist("auto-continue-install")); }},
      {"app-id", "com.cmd", [](const GConfig& c) { EXPECT_EQ(c.install_params.app_id, "com.cmd"); }},
      {"from-source", "{\"a\":1}",
       [](const GConfig& c) { EXPECT_EQ(c.parser.get<std::string>("from-source"), "{\"a\":1}"); }},
      {"from", "9", [](const GConfig& c) { EXPECT_EQ(c.from, 9); }},
      {"download-directory", "X:\\dl", [](const GConfig& c) { EXPECT_EQ(c.download_directory, "X:\\dl"); }},
      {"pseudo-protocol", "morvane://a?rid=1",
       [](const GConfig& c) { EXPECT_EQ(c.install_params.client_pseudo_protocol, "morvane://a?rid=1"); }},
      {"sdk-product", "Kitbay", [](const GConfig& c) { EXPECT_EQ(c.sdk_product, "Kitbay"); }},
      {"window-config", "{\"w\":1}", [](const GConfig& c) { EXPECT_EQ(c.window_config, "{\"w\":1}"); }},
      {"use-outer-resource", "1", [](const GConfig& c) { EXPECT_TRUE(c.use_outer_resource); }},
      {"parent-installer-window-handle", "18446744073709551615",
       [](const GConfig& c) { EXPECT_EQ(c.parent_installer_window_handle, UINT64_MAX); }},
      {"window-top", "-40", [](const GConfig& c) { EXPECT_EQ(c.window_top, -40); }},
      {"window-left", "300", [](const GConfig& c) { EXPECT_EQ(c.window_left, 300); }},
  };
  return cases;
}

// Compares every member an option can set with a configuration that parsed nothing; the
// names of the members that differ.
std::vector<std::string> ChangedMembers(const GConfig& c) {
  // The reference is rebuilt on each call from the program name alone, so its members hold what
  // ParseCmd leaves when no option is given.
  GConfig base({"x"});
  base.ParseCmd();
  std::vector<std::string> changed;
  auto note = [&](bool same, const char* member) {
    if (!same) changed.emplace_back(member);
  };
  const auto& p = c.install_params;
  const auto& q = base.install_params;
  // These are the 25 members the options reach. auto-continue-install and from-source are only
  // read from the parser and have no member here, making 27 options in all.
  note(p.channel_id == q.channel_id, "channel_id");
  note(p.install_mode == q.install_mode, "install_mode");
  note(p.pullup_type == q.pullup_type, "pullup_type");
  note(c.show_install_tips == base.show_install_tips, "show_install_tips");
  note(c.disable_self_update == base.disable_self_update, "disable_self_update");
  note(c.full_install == base.full_install, "full_install");
  note(p.auto_start_market == q.auto_start_market, "auto_start_market");
  note(p.client_type == q.client_type, "client_type");
  note(p.create_desktop_link == q.create_desktop_link, "create_desktop_link");
  note(p.create_start_menu_link == q.create_start_menu_link, "create_start_menu_link");
  note(c.engine_type == base.engine_type, "engine_type");
  note(c.install_action == base.install_action, "install_action");
  note(c.install_ui == base.install_ui, "install_ui");
  note(c.ctrl_flags == base.ctrl_flags, "ctrl_flags");
  note(p.auto_authorize == q.auto_authorize, "auto_authorize");
  note(p.app_id == q.app_id, "app_id");
  note(c.from == base.from, "from");
  note(c.download_directory == base.download_directory, "download_directory");
  note(p.client_pseudo_protocol == q.client_pseudo_protocol, "client_pseudo_protocol");
  note(c.sdk_product == base.sdk_product, "sdk_product");
  note(c.window_config == base.window_config, "window_config");
  note(c.use_outer_resource == base.use_outer_resource, "use_outer_resource");
  note(c.parent_installer_window_handle == base.parent_installer_window_handle,
       "parent_installer_window_handle");
  note(c.window_top == base.window_top, "window_top");
  note(c.window_left == base.window_left, "window_left");
  return changed;
}

class EachOption : public ::testing::TestWithParam<size_t> {};

TEST_P(EachOption, BothFormsReachOnlyItsMember) {
  const OptionCase& o = Options()[GetParam()];
  const std::string name = o.name;
  // The second word list is the equals form. Its last word is either the value or the whole
  // "--name=value" word, and SCOPED_TRACE labels any failure with it.
  for (const auto& args : {std::vector<std::string>{"x", "--" + name, o.value},
                           std::vector<std::string>{"x", "--" + name + "=" + o.value}}) {
    SCOPED_TRACE(args.back());
    GConfig c(args);
    // The constructor already parses, so exist is true before ParseCmd, which then copies values
    // into members.
    EXPECT_TRUE(c.parser.exist(name));
    c.ParseCmd();
    o.check(c);
    // One option sets one member ("auto-continue-install" and "from-source" set none).
    const size_t expected =
        name == "auto-continue-install" || name == "from-source" ? 0u : 1u;
    // The changed names are printed, so a failure shows which members the option reached.
    EXPECT_EQ(ChangedMembers(c).size(), expected)
        << ::testing::PrintToString(ChangedMembers(c));
  }
}

// Parameter names are the option names with '-' turned into '_', since googletest allows only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Table, EachOption, ::testing::Range<size_t>(0, 27),
                         [](const auto& info) {
                           std::string n = Options()[info.param].name;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(Options, AllTwentySevenAreRequiredAndListedInRegistrationOrder) {
  // With nothing given the parser names every needed option, in registration order.
  GConfig c({"x"});
  // Every option is registered as required, so a bare program name yields one "need option" error
  // per option in table order. Reordering either the table or the registration breaks this
  // equality.
  std::vector<std::string> expected;
  for (const auto& o : Options()) expected.push_back(std::string("need option: --") + o.name);
  EXPECT_EQ(c.parser.errors(), expected);
}

TEST(Options, ValuesOfTheWrongTypeCountAsNotGiven) {
  // Integer options refuse text, the unsigned ones a sign; text options take anything.
  GConfig c({"x", "--force-channel", "-1", "--parent-installer-window-handle", "0x10",
             "--window-top", "top", "--mode", "2147483648", "--app-id", "-1"});
  // -1 carries a sign for an unsigned option, 0x10 is hex, "top" is text and 2147483648 is 2^31,
  // one past INT32_MAX. Each of these leaves its option unset, while the text option app-id takes
  // "-1" as it is.
  EXPECT_FALSE(c.parser.exist("force-channel"));
  EXPECT_FALSE(c.parser.exist("parent-installer-window-handle"));
  EXPECT_FALSE(c.parser.exist("window-top"));
  EXPECT_FALSE(c.parser.exist("mode"));
  EXPECT_TRUE(c.parser.exist("app-id"));
  c.ParseCmd();
  // The unset options keep their defaults after ParseCmd: a channel id of 2000, an empty
  // window_top and an install_mode of 0.
  EXPECT_EQ(c.install_params.channel_id, 2000u);
  EXPECT_FALSE(c.window_top.has_value());
  EXPECT_EQ(c.install_params.install_mode, 0);
  EXPECT_EQ(c.install_params.app_id, "-1");
}

}  // namespace
