// The one table of single file names and whether Windows stores each as spelled and as a
// file: the name check (platform::IsWindowsSafeName) and every reader that takes names from
// outside through it (component names, archive entries) are held to the same rows.
#pragma once

namespace testing_support {

struct WindowsNameCase {
  const char* name;
  bool safe;
};

inline constexpr WindowsNameCase kWindowsNameCases[] = {
    {"MorvaneStore", true},
    {"a.txt", true},
    {"1002", true},
    {"..a", true},
    {"a.b.c", true},
    {" leading blank", true},
    {"\xE6\xB8\xB8\xE6\x88\x8F.txt", true},
    // Names that only begin or end like a device.
    {"CONSOLE.txt", true},
    {"xCON", true},
    {"CON_1", true},
    {"COM10", true},
    {"LPT10.log", true},
    {"COMX", true},
    {"CONIN$x", true},
    {"COM\xC2\xB9x", true},
    {"COM\xC2\xB4", true},  // an acute accent, not a superscript digit
    // Devices, in any case, with or without extension, with blanks before the extension.
    {"CON", false},
    {"con", false},
    {"Con.txt", false},
    {"PRN", false},
    {"AUX.log", false},
    {"nul", false},
    {"NUL.7z", false},
    {"NUL .txt", false},
    {"CON  .tar.gz", false},
    {"CONIN$", false},
    {"conout$.txt", false},
    {"COM0", false},
    {"COM9", false},
    {"com1.log", false},
    {"LPT1", false},
    {"lpt9.txt", false},
    {"COM\xC2\xB9", false},
    {"COM\xC2\xB2.txt", false},
    {"LPT\xC2\xB3", false},
    {"lpt\xC2\xB9 .log", false},
    // Names Windows changes or refuses.
    {"", false},
    {".", false},
    {"..", false},
    {"trailing.", false},
    {"trailing ", false},
    {"a<b", false},
    {"a>b", false},
    {"a\"b", false},
    {"a|b", false},
    {"a?b", false},
    {"a*b", false},
    {"a\x01" "b", false},
    {"a\x1F" "b", false},
    {"a\x7F" "b", false},
    {"C:x", false},
    {"a.txt:stream", false},
};

}  // namespace testing_support
