#include "src/base/process/strings.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/process/command_line.h"
#include "platform/system/random.h"

namespace base {

int CompareVersion(std::string_view a, std::string_view b) {
  const auto pa = SplitString(a, ".");
  const auto pb = SplitString(b, ".");
  for (size_t i = 0; i < pa.size(); ++i) {
    auto x = TryParseUInt64(pa[i]);
    std::optional<uint64_t> y = i < pb.size() ? TryParseUInt64(pb[i]) : std::nullopt;
    if (x && y) {
      if (*x != *y) return *x < *y ? -1 : 1;
    } else if (x && !y) {
      return 1;
    } else if (!x && y) {
      return -1;
    }
  }
  return 0;
}

bool IsVersionText(std::string_view text) {
  const auto parts = SplitString(text, ".");
  if (parts.empty() || parts.size() > 4) return false;
  for (const auto& part : parts) {
    if (part.empty() || part.size() > 5) return false;
    for (char ch : part)
      if (ch < '0' || ch > '9') return false;
    if (std::stoul(part) > 65535) return false;
  }
  return true;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (delimiter.empty()) return {std::string(text)};
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(delimiter, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
}

std::optional<uint64_t> TryParseUInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? (~value + 1) : value;
}

std::string QuoteArgument(std::string_view value) {
  return platform::QuoteCommandLineArgument(value) + " ";
}

std::string BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::string out;
  for (const auto& [name, value] : options) out += fmt::format("--{} ", name) + QuoteArgument(value);
  return out;
}

std::string ReplaceAll(std::string text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), replacement);
    pos += replacement.size();
  }
  return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

namespace {

// Calls `fn` on each piece of `text` between any of `delimiters` (empty pieces included)
// until it returns true.
template <typename F>
void ForEachPiece(std::string_view text, std::string_view delimiters, F&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    if (fn(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

}  // namespace

// The two patterns "(.+)\?" and "([^?&]+)=([^?&]*)" evaluated by hand: the standard
// library's regular expressions recurse once per character and overflow the stack on long
// URLs (about 100 KB), which outside input can reach.
ParsedUrl ParseUrl(std::string_view url) {
  ParsedUrl out;
  // "(.+)\?": "." stops at line ends, so the match lies in the first line holding a "?"
  // after its first character, and greedily ends at that line's last "?".
  ForEachPiece(url, "\r\n", [&](std::string_view line) {
    size_t q = line.rfind('?');
    if (q == std::string_view::npos || q < 1) return false;
    out.path = std::string(line.substr(0, q));
    return true;
  });
  // "([^?&]+)=([^?&]*)": in each run between "?" and "&" the greedy key ends at the run's
  // last "=" (a key is never empty) and the value is the rest of the run.
  ForEachPiece(url, "?&", [&](std::string_view run) {
    size_t eq = run.rfind('=');
    if (eq != std::string_view::npos && eq >= 1)
      out.query[std::string(run.substr(0, eq))] = std::string(run.substr(eq + 1));
    return false;
  });
  return out;
}

std::string UrlEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string NewGuidString() {
  platform::Guid g{};
  platform::CreateGuid(&g);  // on failure the GUID stays zero
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1,
                     g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                     g.data4[5], g.data4[6], g.data4[7]);
}

}  // namespace base
