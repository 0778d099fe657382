// Text services of the installer: dotted versions, splitting, number parsing, command lines
// for the product's programs, URL parsing and encoding, GUID texts.
//
// Pure functions except NewGuidString. Any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace base {

// -1 when a is lower, 0 equal, 1 higher. Compares a's parts one by one with b's (a part that
// is not a number, or is missing, is lower than a number); parts of b beyond a's are ignored.
int CompareVersion(std::string_view a, std::string_view b);
// A version as the product writes them: one to four parts of decimal digits separated by
// dots, each part at most 65535 ("3.0.91.0", "10"); "", "3..1", "1.-2", "..\\x" are not.
bool IsVersionText(std::string_view text);
// Pieces between the delimiters, empty ones kept; an empty text gives no piece.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);
// Decimal number after optional white space and one sign (minus negates modulo 2^64),
// reading up to the first non-digit; none without a digit or when it does not fit.
std::optional<uint64_t> TryParseUInt64(std::string_view text);

// The value in double quotes followed by one blank, quoted so that the Windows argument rules
// give the value back unchanged (backslashes doubled only before a quote or the closing
// quote, quotes escaped): C:\a"b -> "C:\a\"b" .
std::string QuoteArgument(std::string_view value);
// "--name " + QuoteArgument(value) for each option in name order; empty for no option.
std::string BuildCommandLine(const std::map<std::string, std::string>& options);

// Every occurrence replaced; the search continues behind each replacement.
std::string ReplaceAll(std::string text, std::string_view needle, std::string_view replacement);
bool StartsWith(std::string_view text, std::string_view prefix);

struct ParsedUrl {
  std::string path;  // everything before the last "?", empty without "?"
  std::unordered_map<std::string, std::string> query;
};
// Pairs "key=value" are taken from anywhere in the URL, the last of a key wins; nothing is
// percent-decoded. Safe for URLs of any length.
ParsedUrl ParseUrl(std::string_view url);
// Letters, digits and "-._~" stay, every other byte becomes %XX (upper-case hex).
std::string UrlEncode(std::string_view text);
// A new GUID as 36 upper-case characters without braces; all zeros when the system's
// generator fails.
std::string NewGuidString();

}  // namespace base
