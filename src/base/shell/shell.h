// Shell folders, the running program's paths, file versions, resources written out to files,
// folders, the process token and the service manager.
//
// The shell-folder cache (CSIDL -> path, non-empty paths only) lives until exit behind a
// reader/writer lock; the module path is read once per process. Everything else keeps no
// state. Nothing logs; failures are neutral results (none, empty text, false, a Windows
// error code). Any thread may call.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/text/text.h"

namespace base {

// CSIDL numbers the product asks for.
constexpr int kCsidlDesktop = 0x0000;
constexpr int kCsidlPrograms = 0x0002;
constexpr int kCsidlStartup = 0x0007;
constexpr int kCsidlStartMenu = 0x000b;
constexpr int kCsidlDesktopDirectory = 0x0010;
constexpr int kCsidlCommonStartMenu = 0x0016;
constexpr int kCsidlCommonPrograms = 0x0017;
constexpr int kCsidlCommonDesktopDirectory = 0x0019;
constexpr int kCsidlAppData = 0x001a;
constexpr int kCsidlLocalAppData = 0x001c;
constexpr int kCsidlCommonAppData = 0x0023;
constexpr int kCsidlWindows = 0x0024;
constexpr int kCsidlSystem = 0x0025;
constexpr int kCsidlProgramFiles = 0x0026;
constexpr int kCsidlProfile = 0x0028;
constexpr int kCsidlProgramFilesX86 = 0x002a;
// Flags that may be added to a CSIDL.
constexpr int kCsidlFlagCreate = 0x8000;      // create the folder when it is missing
constexpr int kCsidlFlagDontVerify = 0x4000;  // give the path even when the folder is missing
constexpr int kCsidlFlagMask = 0xFF00;

// The folder's current path; none for an unknown CSIDL or a folder that does not exist.
std::optional<std::string> QueryShellFolder(int csidl);
// The same through the cache; empty when the shell has no path (not stored, so asked again).
std::string GetCachedShellFolder(int csidl);

// The running executable's full path (Windows path, cut at 259 UTF-16 units as a 260-unit
// buffer cuts it), its file name, its name without extension, and the folder of the module
// holding this code.
std::string GetModuleFilePath();
std::string GetModulePathCached();
std::string GetModuleFileNameOnly();
std::string GetOwnExeStem();
std::string GetModuleDirectory();

// "FileVersion" of the file's version record as its author wrote it; empty without one.
std::string GetFileVersionString(std::string_view path);

// A module whose resources can be read: the running program (GetCurrentModule).
using ModuleHandle = const void*;
ModuleHandle GetCurrentModule();
// Writes resource (type, name) of the module to `path`, creating missing folders. 0, or the
// Windows error code of the failed step (1813/1814 for a missing resource, then the file's
// codes); 0 without writing anything when the module or name is none or path or type empty.
uint32_t ExtractResourceToFile(ModuleHandle module, std::string_view name, std::string_view path,
                               std::string_view type);

// True when the path exists (as anything) or the folder chain was created.
bool EnsureDirectory(std::string_view path);
bool PathExists(std::string_view path);

bool IsElevated();
void SetPrivilege(bool enable, std::string_view privilege);
void DisablePrivilege(std::string_view privilege);
// Stops and deletes the virtualization probe's service "GET_VT"; false when the service
// manager or the service cannot be opened.
bool StopAndDeleteService();

// Formats into `buffer` when the result fits `count` UTF-16 units with its terminator;
// returns its length in UTF-16 units, or -1 (buffer emptied) when it does not fit or the
// format fails.
template <typename... Args>
int FormatWide(std::string& buffer, size_t count, fmt::format_string<Args...> format, Args&&... args) {
  buffer.clear();
  std::string text;
  try {
    text = fmt::format(format, std::forward<Args>(args)...);
  } catch (const std::exception&) {
    return -1;
  }
  const size_t units = Utf8ToWide(text).size();
  if (units + 1 > count) return -1;
  buffer = std::move(text);
  return static_cast<int>(units);
}
template <typename... Args>
int FormatWide(std::string& buffer, fmt::format_string<Args...> format, Args&&... args) {
  return FormatWide(buffer, 260, format, std::forward<Args>(args)...);
}

}  // namespace base
