// The program's one converter between UTF-8, UTF-16 and code points.
//
// Text lives in memory as UTF-8; UTF-16 appears where its bytes are stored, sent or digested
// (registry text data, files written the Windows way), always little-endian there. Invalid
// input never vanishes or passes through: it becomes U+FFFD. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point starting at `*pos`, moving `*pos` past it. An invalid sequence (bad lead or
// continuation byte, overlong form, encoded surrogate, value above U+10FFFF, or a sequence cut
// short) gives U+FFFD and moves past its maximal invalid prefix, at least one byte.
// `*pos` must be below utf8.size().
char32_t NextCodePoint(std::string_view utf8, size_t* pos);
// The same for UTF-16: a surrogate pair gives one code point, an unpaired surrogate U+FFFD.
char32_t NextCodePoint(std::u16string_view utf16, size_t* pos);

// Appends one code point; surrogates and values above U+10FFFF are appended as U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16(std::u16string& out, char32_t cp);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// UTF-16 units as little-endian bytes and back (an odd last byte is dropped).
std::string Utf16ToLeBytes(std::u16string_view utf16);
std::u16string LeBytesToUtf16(std::string_view bytes);

}  // namespace platform
