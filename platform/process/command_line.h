// Windows command lines as one text, and their argument vectors.
//
// A Windows program receives its arguments as one command-line string; the C runtime splits
// it into argv. SplitCommandLine applies the same rules so that a program started here gets
// the argv its parent built:
//   - argv[0] (the program) ends at the first blank or tab outside double quotes; quotes in it
//     only group and are dropped, backslashes in it are literal;
//   - later arguments are separated by blanks and tabs outside quotes;
//   - 2n backslashes followed by a double quote give n backslashes and the quote opens or
//     closes a quoted part; 2n+1 backslashes followed by a quote give n backslashes and a
//     literal quote; backslashes not followed by a quote are literal;
//   - inside a quoted part, two double quotes give one literal quote;
//   - "" gives an empty argument.
// QuoteCommandLineArgument is its exact inverse for one argument. Pure text work; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::vector<std::string> SplitCommandLine(std::string_view command_line);

// `arg` in double quotes, with backslashes doubled only where they precede a quote or the
// closing quote, and quotes escaped, so SplitCommandLine yields `arg` unchanged.
std::string QuoteCommandLineArgument(std::string_view arg);

// argv[0] quoted (it cannot hold a quote), then every argument quoted, separated by blanks.
std::string JoinCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
