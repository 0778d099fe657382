// Profile (ini) files with the meanings of GetPrivateProfileString and
// WritePrivateProfileString, on Windows paths.
//
// Section and key names compare without regard to case; names and values are trimmed of
// blanks and tabs, and a value enclosed in matching single or double quotes loses them. The
// first of duplicate sections or keys wins. Writes change only the line concerned and keep
// every other line (comments, blank lines, unknown lines) as it was; a line ends in LF, CR LF or
// a lone CR, and new lines end in CR LF.
// The file is in the machine's ANSI code page unless it starts with a UTF-16LE or UTF-8 byte
// order mark, and is written back in the encoding it was read in (characters the code page
// lacks become "?"). A write reads the file, changes it and writes it whole to a temporary
// sibling renamed into place, all under a lock that every process of the product takes for
// that file (in the machine's objects folder), so concurrent writers lose no update and a
// reader never sees a part. Nothing is cached; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The value, or `default_value` (trailing blanks removed) when the file, section or key is
// missing.
std::string GetProfileString(std::string_view section, std::string_view key,
                             std::string_view default_value, const std::string& path);
// GetPrivateProfileInt: the leading decimal number of the value, or the default.
int32_t GetProfileInt(std::string_view section, std::string_view key, int32_t default_value,
                      const std::string& path);
// Key names of a section in file order (empty when missing).
std::vector<std::string> GetProfileKeys(std::string_view section, const std::string& path);
// Section names in file order.
std::vector<std::string> GetProfileSections(const std::string& path);

constexpr uint32_t kErrorInvalidData = 13;

// Sets `key` to `value` in `section`, creating the file and the section when missing. No
// value deletes the key; no key deletes the whole section. 0 or a Win32 error code (3 when
// the folder is missing, 13 for a UTF-16 file that does not decode cleanly: it is read with
// U+FFFD in place of the bad units but left as it is).
//
// kDurable puts the new file on the disk before it replaces the old one; kCached leaves the
// write-back to the system, as the Windows call does: for values rewritten very often (a
// counter per event) where losing the last update in a crash is acceptable.
enum class ProfileWrite { kDurable, kCached };
uint32_t WriteProfileString(std::string_view section, std::optional<std::string_view> key,
                            std::optional<std::string_view> value, const std::string& path,
                            ProfileWrite mode = ProfileWrite::kDurable);

}  // namespace platform
