// Text from outside the program (back-end answers and their headers, values read from them)
// made fit for one line of the process log.
//
// An answer can be megabytes long and hold line breaks that would start lines of their own
// in the log, made to look like the installer's. OutsideTextForLog keeps the first
// kOutsideTextLogLimit bytes, cut at a UTF-8 character boundary as the "cgi_monitor" event
// cuts its values, and writes line breaks, tabs and every other control character as an
// escape ("\n", "\r", "\t", "\x1b"), so what is logged stays on its line and stays small.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kOutsideTextLogLimit = 4096;

// "a\nb" -> "a\\nb"; a text of 50 MiB -> its first 4,096 bytes (less when that would split
// a character), escaped.
std::string OutsideTextForLog(std::string_view text);

// The text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8ToLimit(std::string_view text, size_t limit);
