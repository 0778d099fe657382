// Text conversions between UTF-8, UTF-16 and the machine's ANSI code page, and hex digits.
//
// Text lives in memory as UTF-8; UTF-16 appears only where its bytes are stored, sent or
// digested (registry text data, the instance digest of the product folder). These are the
// installer's names for the platform's converters (platform/core/unicode.h and
// platform/system/code_page.h), which do the work. Stateless and safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Invalid sequences (bad lead or continuation bytes, overlong forms, encoded surrogates,
// code points above U+10FFFF) become U+FFFD, one per maximal invalid prefix.
std::u16string Utf8ToWide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view wide);
// Text in the machine's ANSI code page (fact "ansi_code_page", 936 by default). Characters
// the code page lacks become "?", as the system's default character does.
std::string WideToAnsi(std::u16string_view wide);
// Two upper-case hex digits per byte, high nibble first.
std::string BytesToHex(std::string_view bytes);

}  // namespace base
