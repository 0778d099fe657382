/*
 * Maps the base text functions onto the platform's Unicode and code-page converters, and formats
 * bytes as hex.
 */
#include "src/base/text/text.h"

#include "platform/core/unicode.h"
#include "platform/system/code_page.h"

namespace base {

std::u16string Utf8ToWide(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

std::string WideToUtf8(std::u16string_view wide) { return platform::Utf16ToUtf8(wide); }

std::string WideToAnsi(std::u16string_view wide) {
  // ANSI conversion goes through UTF-8, and a failed conversion gives an empty string instead of
  // none.
  return platform::Utf8ToAnsiWithDefaultChar(platform::Utf16ToUtf8(wide)).value_or("");
}

std::string BytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace base
