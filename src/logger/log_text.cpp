/*
 * Cuts outside text to kOutsideTextLogLimit bytes at a UTF-8 boundary, then rewrites each control
 * byte as a printable escape so the result stays on one log line.
 */
#include "src/logger/log_text.h"

#include <fmt/format.h>

std::string CutUtf8ToLimit(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t end = limit;
  // Step back over continuation bytes to the start of the sequence that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string OutsideTextForLog(std::string_view text) {
  const std::string cut = CutUtf8ToLimit(text, kOutsideTextLogLimit);
  std::string out;
  out.reserve(cut.size());
  for (char c : cut) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact; ESC becomes \x1b.
        if (u < 0x20 || u == 0x7F) out += fmt::format("\\x{:02x}", u);
        else out += c;
    }
  }
  return out;
}
