#include "platform/system/code_page.h"

#include <iconv.h>

#include <cerrno>

#include "platform/core/machine.h"

namespace platform {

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
  iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t done = 0;
  bool ok = true;
  while (src_left > 0) {
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    done = out.size() - dst_left;
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      ok = false;
      break;
    }
  }
  if (ok) {
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
    done = out.size() - dst_left;
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

std::optional<std::string> AnsiToUtf8(std::string_view ansi, uint32_t code_page) {
  return ConvertEncoding(ansi, CodePageName(code_page ? code_page : AnsiCodePage()), "UTF-8");
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8, uint32_t code_page) {
  return ConvertEncoding(utf8, "UTF-8", CodePageName(code_page ? code_page : AnsiCodePage()));
}

}  // namespace platform
