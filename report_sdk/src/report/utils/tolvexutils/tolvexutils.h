// Small helpers of the report SDK: the UTF-8 check every parameter value passes, parameter
// merging, Windows-path helpers for the SDK's own folders, the executable's file name and
// the per-event log id.
//
// Pure functions or reads of the machine; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace Tolvex {

using ParamMap = std::map<std::string, std::string>;

namespace utils {

// The texts that replace a value that is neither UTF-8 nor text of the ANSI code page.
inline constexpr const char* kInvalidUtf8Text = "Invalid UTF-8 String";

// UTF-8 as the SDK accepts it: lead bytes C0 and C1 pass (C0 80 is valid), encoded
// surrogates (ED A0..BF ..) and sequences cut off by the end of the text do not.
bool IsValidUtf8(std::string_view text);
// The text when it is valid UTF-8; else its conversion from the ANSI code page (up to the
// first zero byte) when that gives non-empty valid UTF-8; else kInvalidUtf8Text.
// "" -> ""; "\xD3\xCE" (code page 936) -> "游"; "\xFF" -> "Invalid UTF-8 String".
std::string ToUtf8Checked(std::string_view text);
// Inserts every entry of `source`, overwriting equal keys; with `check` each value passes
// through ToUtf8Checked.
void MergeParams(ParamMap& destination, const ParamMap& source, bool check);

// "C:/a//b\\\c" -> "C:\a\b\c".
std::string NormalizeSlashes(std::string path);
// NormalizeSlashes, then one trailing "\".
std::string AddTrailingBackslash(std::string path);
// Creates every missing folder of `path`; false for an empty path, a path whose first "\"
// stands before index 2, or a folder that cannot be created.
bool CreateDirRecursive(const std::string& path);
// CreateDirRecursive of the part before the last "\".
bool CreateParentDir(const std::string& file_path);
// The user's roaming application-data folder, created when missing; empty when it cannot be.
std::string GetAppDataDir();
// File name of the running executable ("MorvaneInstaller.exe"), from a module path of at
// most 259 UTF-16 units as the system hands it out.
std::string GetOwnExeName();
// A new GUID as 36 upper-case hexadecimal characters with dashes; empty when the system
// cannot make one.
std::string NewLogId();

}  // namespace utils
}  // namespace Tolvex
