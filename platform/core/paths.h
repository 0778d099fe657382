// Windows paths as text, and their mapping onto the simulated machine's folders.
//
// Inside the program every path is a Windows path ("C:\Program Files\Veltrix"), built,
// split and compared by the helpers here. Only HostPath/WindowsPath cross to the host:
// a drive letter X is the folder <machine root>/drives/X, and "Z:" is the host's "/".
// Everything here is pure text work except HostPath, which looks names up without regard
// to case the way the Windows file system does. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool IsSeparator(char c);
// "C:\a/b\\c\" -> "C:\a\b\c" (separators unified, doubled ones folded, trailing one dropped
// except after a drive root).
std::string NormalizePath(std::string_view path);
// Joins with one backslash; an absolute right-hand side wins.
std::string JoinPath(std::string_view base, std::string_view name);
// "C:\a\b" -> "C:\a"; "C:\a" -> "C:\"; "C:\" -> "".
std::string ParentPath(std::string_view path);
// Last component: "C:\a\b.7z" -> "b.7z".
std::string FileName(std::string_view path);
// "b.7z" -> ".7z"; "" when there is none.
std::string Extension(std::string_view path);
// File name without its extension.
std::string Stem(std::string_view path);
// "C:\..." , "C:/..." or "\\server\share".
bool IsAbsolutePath(std::string_view path);
// Upper-case drive letter of "x:..." paths.
std::optional<char> DriveLetter(std::string_view path);
// Root of the path's drive, "C:\".
std::string DriveRoot(std::string_view path);
// Case-insensitive comparison of two normalised paths.
bool PathEquals(std::string_view a, std::string_view b);
// True when `path` is `dir` or lies below it (case-insensitive).
bool PathIsUnder(std::string_view path, std::string_view dir);
// A single file or folder name: not empty, no separator, no ':' and not "." or "..".
bool IsPlainName(std::string_view name);
// A plain name that Windows stores as it is spelled and as a file: no control character or
// any of <>"|?*, no trailing dot or blank (which Windows drops, so the name would alias
// another), and not a device name in any case, with or without extension: CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9 and COM/LPT with a superscript 1, 2 or 3 in
// UTF-8, also with blanks before the extension ("NUL .txt"). "MorvaneStore", "COM10",
// "CONSOLE.txt" -> true; "CON", "lpt1.log", "COM\xC2\xB9", "a.", "a?b" -> false.
bool IsWindowsSafeName(std::string_view name);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Windows path -> host path. Relative paths are returned with '/' separators.
std::string HostPath(std::string_view windows_path);
// Host path -> Windows path: a path inside a drive folder gets its letter, anything else "Z:".
std::string WindowsPath(std::string_view host_path);

}  // namespace platform
