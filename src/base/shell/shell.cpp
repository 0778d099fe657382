/*
 * Resolves CSIDL numbers to known-folder paths and keeps non-empty results in a process-wide
 * cache. QueryShellFolder strips the flag bits before the lookup and applies the create and verify
 * flags after it; GetCachedShellFolder calls it only on a cache miss. Module paths pass through
 * CutToBuffer, so they match what a 260-unit buffer would hold. The remaining functions wrap
 * single platform calls for versions, resources, folders, token privileges and one service.
 */
#include "src/base/shell/shell.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/resources/resources.h"
#include "platform/resources/version.h"
#include "platform/system/services.h"
#include "platform/system/token.h"

namespace base {

namespace {

// Both desktop CSIDLs map to the same known folder. Any CSIDL not listed gives none, which
// QueryShellFolder returns unchanged.
std::optional<platform::KnownFolder> FolderOf(int csidl) {
  using K = platform::KnownFolder;
  switch (csidl) {
    case kCsidlDesktop:
    case kCsidlDesktopDirectory: return K::kDesktop;
    case kCsidlPrograms: return K::kPrograms;
    case kCsidlStartup: return K::kStartup;
    case kCsidlStartMenu: return K::kStartMenu;
    case kCsidlCommonStartMenu: return K::kCommonStartMenu;
    case kCsidlCommonPrograms: return K::kCommonPrograms;
    case kCsidlCommonDesktopDirectory: return K::kCommonDesktop;
    case kCsidlAppData: return K::kRoamingAppData;
    case kCsidlLocalAppData: return K::kLocalAppData;
    case kCsidlCommonAppData: return K::kProgramData;
    case kCsidlWindows: return K::kWindows;
    case kCsidlSystem: return K::kSystem;
    case kCsidlProgramFiles: return K::kProgramFiles;
    case kCsidlProfile: return K::kProfile;
    case kCsidlProgramFilesX86: return K::kProgramFilesX86;
    default: return std::nullopt;
  }
}

struct FolderCache {
  std::shared_mutex lock;
  std::map<int, std::string> paths;
};

FolderCache& Cache() {
  // Allocated once and never destroyed, so the cache stays usable by calls made while static
  // objects are torn down at exit.
  static FolderCache* c = new FolderCache;
  return *c;
}

// Cuts a path to 259 UTF-16 units, as a 260-unit buffer with its terminator holds it.
std::string CutToBuffer(std::string path) {
  std::u16string wide = Utf8ToWide(path);
  if (wide.size() <= 259) return path;
  wide.resize(259);
  // A high surrogate left alone by the cut is dropped so the text converts back to valid UTF-8. A
  // pair at units 258 and 259 loses both halves, leaving 258 units.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return WideToUtf8(wide);
}

}  // namespace

std::optional<std::string> QueryShellFolder(int csidl) {
  // The flag bits are masked off before the lookup, so kCsidlAppData | kCsidlFlagCreate (0x801a)
  // still maps to the roaming folder.
  auto folder = FolderOf(csidl & ~kCsidlFlagMask);
  if (!folder) return std::nullopt;
  std::string path = platform::KnownFolderPath(*folder);
  if (path.empty()) return std::nullopt;
  // The result of creating the folder is not checked; the verify step below decides whether the
  // path is returned.
  if ((csidl & kCsidlFlagCreate) && !platform::IsDirectory(path)) platform::CreateDirectories(path);
  // Without DontVerify a missing folder gives none, which GetCachedShellFolder turns into empty
  // text and does not store.
  if (!(csidl & kCsidlFlagDontVerify) && !platform::IsDirectory(path)) return std::nullopt;
  return path;
}

std::string GetCachedShellFolder(int csidl) {
  {
    // The shared lock is released before the shell is queried, so a slow query holds up neither
    // readers nor writers.
    std::shared_lock lk(Cache().lock);
    auto it = Cache().paths.find(csidl);
    if (it != Cache().paths.end()) return it->second;
  }
  std::string path = QueryShellFolder(csidl).value_or("");
  if (path.empty()) return path;
  std::unique_lock lk(Cache().lock);
  // Two threads may both miss and query. Both return the entry that emplace kept, so they agree on
  // one path.
  return Cache().paths.emplace(csidl, path).first->second;  // the first stored path stays
}

std::string GetModuleFilePath() { return CutToBuffer(platform::ModuleFilePath()); }

std::string GetModulePathCached() {
  // Computed on the first call with thread-safe static initialization and never refreshed, unlike
  // GetModuleFilePath, which asks every time.
  static const std::string path = GetModuleFilePath();
  return path;
}

std::string GetModuleFileNameOnly() {
  std::string path = GetModuleFilePath();
  // Either separator counts. A path without one is returned whole.
  size_t pos = path.find_last_of("\\/");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string GetOwnExeStem() {
  std::string name = GetModuleFileNameOnly();
  // Cuts at the last dot, so "setup.tar.exe" gives "setup.tar"; a name without a dot stays whole.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string GetModuleDirectory() {
  // The address of this function locates the module that contains this code, rather than asking
  // for the executable's path.
  std::string path = CutToBuffer(platform::ModulePathOf(reinterpret_cast<const void*>(&GetModuleDirectory)));
  if (path.empty()) return {};
  return platform::ParentPath(path);
}

std::string GetFileVersionString(std::string_view path) {
  auto record = platform::ReadVersionRecord(std::string(path));
  if (!record) return {};
  auto it = record->strings.find("FileVersion");
  if (it == record->strings.end()) return {};
  // Copied so that NUL characters kept at the end of the version text can be stripped.
  std::string text = it->second;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// An address inside this module serves as its handle; ExtractResourceToFile only checks it against
// null.
ModuleHandle GetCurrentModule() { return reinterpret_cast<ModuleHandle>(&GetCurrentModule); }

uint32_t ExtractResourceToFile(ModuleHandle module, std::string_view name, std::string_view path,
                               std::string_view type) {
  if (!module || name.empty() || path.empty() || type.empty()) return 0;
  const std::string target(path);
  const std::string parent = platform::ParentPath(target);
  if (!parent.empty() && !platform::PathExists(parent)) platform::CreateDirectories(parent);
  uint32_t error = 0;
  auto bytes = platform::FindResource(type, name, &error);
  if (!bytes) return error;
  // Written beside and renamed over the target: a library still loaded from the old file
  // keeps its pages (writing into a mapped library in place would break the process using it).
  return platform::WriteFileAtomic(target, std::string(*bytes));
}

bool EnsureDirectory(std::string_view path) {
  if (platform::PathExists(std::string(path))) return true;
  // A zero result from CreateDirectories means the folder chain was created.
  return platform::CreateDirectories(std::string(path)) == 0;
}

bool PathExists(std::string_view path) { return platform::PathExists(std::string(path)); }

bool IsElevated() { return platform::IsElevated(); }

void SetPrivilege(bool enable, std::string_view privilege) { platform::AdjustPrivilege(privilege, enable); }

void DisablePrivilege(std::string_view privilege) { SetPrivilege(false, privilege); }

// The manager must open before the service. The stop and delete results are ignored, so true only
// means both opens succeeded.
bool StopAndDeleteService() {
  if (platform::OpenServiceManager() != 0) return false;
  if (platform::OpenService("GET_VT") != 0) return false;
  platform::StopService("GET_VT");
  platform::DeleteService("GET_VT");
  return true;
}

}  // namespace base
