#include "src/base/text/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/core/machine.h"

namespace base {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendCodePoint(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Code points of wide text, pairing surrogates; an unpaired one is U+FFFD.
template <typename F>
void ForEachCodePoint(std::u16string_view wide, F&& f) {
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      f(0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00u), 2);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      f(kReplacement, 1);
    } else {
      f(c, 1);
    }
  }
}

}  // namespace

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const auto b = static_cast<unsigned char>(utf8[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (k == len) {
      AppendCodePoint(out, cp);
    } else {
      out.push_back(kReplacement);
    }
    i += k;
  }
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  ForEachCodePoint(wide, [&](uint32_t cp, size_t) { AppendUtf8(out, cp); });
  return out;
}

std::string WideToAnsi(std::u16string_view wide) {
  if (wide.empty()) return {};
  const auto page = platform::FactAt("/ansi_code_page", 936);
  const std::string charset =
      page.is_number_integer() ? fmt::format("CP{}", page.get<int>()) : std::string("CP936");
  iconv_t cd = ::iconv_open(charset == "CP65001" ? "UTF-8" : charset.c_str(), "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  char buf[16];
  // One character at a time, so a character the code page lacks becomes "?" and the rest
  // still converts.
  ForEachCodePoint(wide, [&](uint32_t cp, size_t) {
    char in[4];
    size_t in_len;
    if (cp < 0x10000) {
      in[0] = static_cast<char>(cp & 0xFF);
      in[1] = static_cast<char>(cp >> 8);
      in_len = 2;
    } else {
      const uint32_t v = cp - 0x10000;
      const uint32_t hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
      in[0] = static_cast<char>(hi & 0xFF);
      in[1] = static_cast<char>(hi >> 8);
      in[2] = static_cast<char>(lo & 0xFF);
      in[3] = static_cast<char>(lo >> 8);
      in_len = 4;
    }
    char* inp = in;
    char* outp = buf;
    size_t out_left = sizeof buf;
    if (::iconv(cd, &inp, &in_len, &outp, &out_left) == static_cast<size_t>(-1)) {
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      out.push_back('?');
    } else {
      out.append(buf, sizeof buf - out_left);
    }
  });
  ::iconv_close(cd);
  return out;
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
