/*
 * Validates UTF-8 and falls back to converting from the ANSI code page, normalizes Windows paths
 * and creates folders along them, and reads a few machine facts: the app-data folder, the
 * executable name and a fresh GUID text. The path helpers all start from NormalizeSlashes, so each
 * one works on backslash-only paths without doubled separators.
 */
#include "report_sdk/src/report/utils/tolvexutils/tolvexutils.h"

#include <cstdio>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/unicode.h"
#include "platform/resources/resources.h"
#include "platform/system/code_page.h"
#include "platform/system/random.h"

namespace Tolvex::utils {

namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c <= 0x7F) {
      ++i;
      continue;
    }
    size_t extra = 0;
    // Only the second byte's range is narrowed. After E0 it must be A0..BF and after F0 it must be
    // 90..BF, which rules out overlong forms. After ED it must be 80..9F and after F4 it must be
    // 80..8F. Example: E2 82 AC takes extra 2 and moves i on by 3.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the byte after the lead byte
    if (InRange(c, 0xC0, 0xDF)) {
      extra = 1;
    } else if (InRange(c, 0xE0, 0xEF)) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (InRange(c, 0xF0, 0xF4)) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + extra, so that index must be below n. A lone C3
    // ending a 2-byte text (i 1, extra 1) fails here.
    if (i + extra >= n) return false;  // cut off by the end of the text
    if (!InRange(s[i + 1], lo, hi)) return false;
    for (size_t k = 2; k <= extra; ++k)
      if (!InRange(s[i + k], 0x80, 0xBF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string ToUtf8Checked(std::string_view text) {
  if (text.empty() || IsValidUtf8(text)) return std::string(text);
  // The system's conversion stops at the first zero byte.
  std::string_view ansi = text.substr(0, text.find('\0'));
  auto converted = platform::AnsiToUtf8(ansi);
  if (converted && !converted->empty() && IsValidUtf8(*converted)) return *converted;
  return kInvalidUtf8Text;
}

void MergeParams(ParamMap& destination, const ParamMap& source, bool check) {
  for (const auto& [key, value] : source) destination[key] = check ? ToUtf8Checked(value) : value;
}

std::string NormalizeSlashes(std::string path) {
  for (auto& c : path)
    if (c == '/') c = '\\';
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Runs of separators collapse to one, so a leading double backslash also becomes a single one.
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out += c;
  }
  return out;
}

std::string AddTrailingBackslash(std::string path) {
  path = NormalizeSlashes(std::move(path));
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

bool CreateDirRecursive(const std::string& path) {
  if (path.empty()) return false;
  std::string p = NormalizeSlashes(path);
  size_t first = p.find('\\');
  // Rejects a path with no separator, and paths whose first separator is at index 0 or 1, such as
  // "\a" or "a\b". "C:\x" has its first separator at 2 and passes.
  if (first == std::string::npos || first < 2) return false;
  p = AddTrailingBackslash(p);
  // Each separator of "C:\a\b\" gives one prefix: "C:" (skipped), "C:\a" and "C:\a\b". The
  // trailing backslash added above makes the last folder a prefix too.
  for (size_t at = p.find('\\'); at != std::string::npos; at = p.find('\\', at + 1)) {
    std::string prefix = p.substr(0, at);
    if (prefix.size() == 2 && prefix[1] == ':') continue;  // the drive itself
    if (platform::IsDirectory(prefix)) continue;
    uint32_t rc = platform::CreateDirectoryOne(prefix);
    // An already-exists result is still accepted when a directory stands there, as when it
    // appeared after the check above.
    if (rc != platform::kErrorSuccess && !(rc == platform::kErrorAlreadyExists && platform::IsDirectory(prefix)))
      return false;
  }
  return true;
}

bool CreateParentDir(const std::string& file_path) {
  std::string p = NormalizeSlashes(file_path);
  size_t cut = p.rfind('\\');
  if (cut == std::string::npos) return false;
  return CreateDirRecursive(p.substr(0, cut));
}

std::string GetAppDataDir() {
  std::string dir = platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  if (dir.empty()) return {};
  if (!platform::IsDirectory(dir) && platform::CreateDirectories(dir) != platform::kErrorSuccess) return {};
  return dir;
}

std::string GetOwnExeName() {
  // Computed once, on the first call; later calls return the cached name. Truncation to 259 UTF-16
  // units happens before the file name is taken.
  static const std::string name = [] {
    std::u16string wide = platform::Utf8ToUtf16(platform::ModuleFilePath());
    if (wide.size() > 259) wide.resize(259);
    return platform::FileName(platform::Utf16ToUtf8(wide));
  }();
  return name;
}

std::string NewLogId() {
  platform::Guid g;
  if (platform::CreateGuid(&g) != 0) return {};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                g.data4[6], g.data4[7]);
  return buf;
}

}  // namespace Tolvex::utils
