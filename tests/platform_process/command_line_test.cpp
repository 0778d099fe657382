/*
 * Checks that command lines split by Windows rules against a table of cases. Also checks that
 * quoting and then splitting returns each value unchanged, whether the value is quoted alone or
 * joined with the others through JoinCommandLine.
 */
#include "platform/process/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Argv = std::vector<std::string>;

struct SplitCase {
  std::string line;
  Argv argv;
};

// Command lines and the argv the Windows C runtime gives for them.
const SplitCase kSplitCases[] = {
    {"", {}},
    {"p", {"p"}},
    {"p a b", {"p", "a", "b"}},
    {"p \"a b c\" d e", {"p", "a b c", "d", "e"}},
    {"p \"ab\\\"c\" \"\\\\\" d", {"p", "ab\"c", "\\", "d"}},
    {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
    {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
    {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
    {"p a\"b\"\" c d", {"p", "ab\" c d"}},
    {"p \"\"", {"p", ""}},
    {"p a \"\" b", {"p", "a", "", "b"}},
    {"p \"\" \"\"", {"p", "", ""}},
    {"p \"\"\"\"", {"p", "\""}},
    {"p \"C:\\dir\\\\\" x", {"p", "C:\\dir\\", "x"}},
    {"p C:\\dir\\ x", {"p", "C:\\dir\\", "x"}},
    {"p C:\\dir\\\\", {"p", "C:\\dir\\\\"}},
    {"p \"unterminated \\\\", {"p", "unterminated \\\\"}},
    {"p\ta\t\tb  ", {"p", "a", "b"}},
    {"\"C:\\Program Files\\x.exe\" --from \"13\"", {"C:\\Program Files\\x.exe", "--from", "13"}},
    {"C:\\a\\b.exe\\\" x", {"C:\\a\\b.exe\\ x"}},
    {"\"C:\\x\\\"y z", {"C:\\x\\y", "z"}},
};

TEST(CommandLine, SplitsByWindowsRules) {
  for (const auto& c : kSplitCases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.argv) << c.line;
}

const std::string kValues[] = {
    "",          "a",         "a b",          "C:\\Program Files\\x\\", "a\"b",
    "C:\\a\"b",  "\\\\server\\share\\", "trailing\\\\", "{\"k\":\"v\\\\\"}", "tab\there",
    "ü 中文",    "\"\"",      " lead ",       "back\\\\\"quote",         "\\",
    "\\\"",      "\"",        "x\\\\\\",
};

TEST(CommandLine, QuotedArgumentsComeBackUnchanged) {
  // The program path holds a space, so the joined line must quote argv[0] too. Every value in
  // kValues is then added after it, giving one line that carries all the hard cases together.
  Argv argv = {"C:\\Program Files\\Veltrix\\Setup.exe"};
  for (const auto& v : kValues) {
    Argv single = {"p", v};
    // Each value is checked alone first, so a failure names the single value that did not come
    // back.
    EXPECT_EQ(platform::SplitCommandLine("p " + platform::QuoteCommandLineArgument(v)), single) << v;
    argv.push_back(v);
  }
  EXPECT_EQ(platform::SplitCommandLine(platform::JoinCommandLine(argv)), argv);
}

TEST(CommandLine, QuotingDoublesOnlyBackslashesBeforeQuotes) {
  EXPECT_EQ(platform::QuoteCommandLineArgument("C:\\a\"b"), "\"C:\\a\\\"b\"");
  EXPECT_EQ(platform::QuoteCommandLineArgument("C:\\dir\\"), "\"C:\\dir\\\\\"");
  EXPECT_EQ(platform::QuoteCommandLineArgument(""), "\"\"");
}

}  // namespace
