/*
 * Splits a Windows command line into argv and joins argv back. The program name follows simpler
 * rules than the later arguments, and JoinCommandLine quotes each part so that SplitCommandLine
 * can return it unchanged.
 */
#include "platform/process/command_line.h"

namespace platform {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> argv;
  size_t i = 0;
  const size_t n = s.size();

  // The program name: quotes group, nothing is escaped.
  {
    std::string prog;
    bool quoted = false;
    while (i < n) {
      char c = s[i];
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      prog += c;
      ++i;
    }
    // Empty input gives an empty argv. A leading blank gives an empty program name instead, so "
    // a" splits into "" and "a".
    if (n == 0) return argv;
    argv.push_back(std::move(prog));
  }

  for (;;) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = s[i];
      if (c == '\\') {
        size_t count = 0;
        while (i < n && s[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && s[i] == '"') {
          // Three backslashes before a quote give one backslash and a literal quote; four give two
          // backslashes, and the quote then toggles quoting.
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the code below.
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      arg += c;
      ++i;
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

std::string QuoteCommandLineArgument(std::string_view arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t k = 0; k < argv.size(); ++k) {
    if (k) out += ' ';
    // argv[0] is wrapped without escaping because SplitCommandLine reads no escapes in the program
    // name.
    out += k == 0 ? "\"" + argv[0] + "\"" : QuoteCommandLineArgument(argv[k]);
  }
  return out;
}

}  // namespace platform
