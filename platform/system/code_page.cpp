#include "platform/system/code_page.h"

#include <iconv.h>

#include <cerrno>

#include "platform/core/machine.h"
#include "platform/core/unicode.h"

namespace platform {

namespace {

constexpr char kDefaultChar = '?';

// Converts `in` from `from` to `to`. With `default_char` (UTF-8 input only), a character the
// target lacks or an invalid input sequence becomes that character and conversion goes on;
// without it, either fails the whole conversion.
std::optional<std::string> Convert(std::string_view in, const std::string& from,
                                   const std::string& to, std::optional<char> default_char) {
  iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(in.size() * 4 + 16);
  size_t done = 0;
  // Writes what brings a stateful target back to its initial state.
  auto reset_state = [&] {
    if (out.size() - done < 16) out.resize(out.size() + 16);
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
    done = out.size() - dst_left;
  };
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  bool ok = true;
  while (src_left > 0) {
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    done = out.size() - dst_left;
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (!default_char || (errno != EILSEQ && errno != EINVAL)) {
      ok = false;
      break;
    }
    // Skip the character iconv stopped at (or the invalid sequence there, the way the UTF-8
    // decoder delimits it) and write the default character in its place.
    size_t at = static_cast<size_t>(src - in.data());
    size_t next = at;
    NextCodePoint(in, &next);
    src += next - at;
    src_left -= next - at;
    reset_state();
    if (done == out.size()) out.resize(out.size() + 16);
    out[done++] = *default_char;
  }
  if (ok) reset_state();
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

std::string AnsiName(uint32_t code_page) {
  return CodePageName(code_page ? code_page : AnsiCodePage());
}

}  // namespace

uint32_t AnsiCodePage() {
  auto cp = FactAt("/ansi_code_page", 936);
  return cp.is_number_unsigned() || cp.is_number_integer() ? cp.get<uint32_t>() : 936;
}

std::string CodePageName(uint32_t code_page) {
  if (code_page == 65001) return "UTF-8";
  if (code_page == 1200) return "UTF-16LE";
  if (code_page == 20127) return "ASCII";
  return "CP" + std::to_string(code_page);
}

std::optional<std::string> ConvertEncoding(std::string_view in, const std::string& from,
                                           const std::string& to) {
  if (from == to) return std::string(in);
  return Convert(in, from, to, std::nullopt);
}

std::optional<std::string> AnsiToUtf8(std::string_view ansi, uint32_t code_page) {
  return ConvertEncoding(ansi, AnsiName(code_page), "UTF-8");
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8, uint32_t code_page) {
  return ConvertEncoding(utf8, "UTF-8", AnsiName(code_page));
}

std::optional<std::string> Utf8ToAnsiWithDefaultChar(std::string_view utf8, uint32_t code_page) {
  return Convert(utf8, "UTF-8", AnsiName(code_page), kDefaultChar);
}

}  // namespace platform
