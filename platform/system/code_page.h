// The machine's ANSI code page (machine fact "ansi_code_page", default 936) and conversions
// between it and UTF-8 with iconv. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

uint32_t AnsiCodePage();
// iconv name of a Windows code page: 65001 -> "UTF-8", n -> "CP<n>".
std::string CodePageName(uint32_t code_page);
// Conversions; none when a character cannot be converted.
std::optional<std::string> AnsiToUtf8(std::string_view ansi, uint32_t code_page = 0);
std::optional<std::string> Utf8ToAnsi(std::string_view utf8, uint32_t code_page = 0);
// UTF-8 -> code page the way the system converts with its default character: a character
// the code page lacks, and an invalid UTF-8 sequence, become "?" and the rest still
// converts. None only when iconv does not know the code page.
std::optional<std::string> Utf8ToAnsiWithDefaultChar(std::string_view utf8,
                                                     uint32_t code_page = 0);
// Between any two iconv encodings; none on failure.
std::optional<std::string> ConvertEncoding(std::string_view in, const std::string& from,
                                           const std::string& to);

}  // namespace platform
