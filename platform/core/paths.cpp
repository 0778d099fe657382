/*
 * Treats '\' and '/' alike, writes backslashes in results and folds case for ASCII letters only.
 * Most functions are pure text work built on NormalizePath. HostPath maps a drive letter to a
 * folder under the machine root and matches each name against the host's directory entries without
 * regard to case. WindowsPath maps host paths back, sending anything outside the drive folders to
 * "Z:".
 */
#include "platform/core/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/core/machine.h"

namespace platform {

namespace {

// Only A-Z and a-z change, independently of the locale. Other bytes, including those of UTF-8
// sequences, pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Checks only for a letter and a colon, so "C:", "C:\x" and the drive-relative "C:x" all qualify.
bool HasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// Empty components are dropped, so "\a//b\" gives ["a","b"]. "." and ".." stay as components.
std::vector<std::string> SplitComponents(std::string_view p) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p) {
    if (IsSeparator(c)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Uses lstat, so a dangling symlink still counts as existing.
bool HostExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Searches host folder `dir` for an entry named `name` without regard to case: the entry's
// own spelling, or `name` itself when there is none.
std::string SearchNoCase(const std::string& dir, const std::string& name) {
  // An unreadable folder gives `name` as written. When several entries differ only in case, the
  // first in directory order wins.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    if (EqualsNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Host path of `name` inside host folder `dir`.
std::string HostChild(const std::string& dir, const std::string& name) {
  // Avoids writing "//name" below the host root.
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Finds `name` in host folder `dir` without regard to case; exact matches win.
std::string MatchNoCase(const std::string& dir, const std::string& name) {
  // The exact spelling is tried first, so it wins over a case variant that the directory might
  // list earlier.
  if (HostExists(HostChild(dir, name))) return name;
  return SearchNoCase(dir, name);
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string ToLowerAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = Lower(c);
  return r;
}

std::string ToUpperAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = Upper(c);
  return r;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Traces as follows: "\\?\c:/a//b\" loses "\\?\", gets the prefix "C:\" and the parts a and b, and
// becomes "C:\a\b". "//srv/share/" becomes "\\srv\share". "C:a" keeps "C:" with no backslash. "."
// and ".." are not resolved.
std::string NormalizePath(std::string_view path) {
  std::string_view p = path;
  std::string prefix;
  if (p.substr(0, 4) == "\\\\?\\") p.remove_prefix(4);
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    prefix = "\\\\";
    p.remove_prefix(2);
  } else if (HasDrive(p)) {
    prefix = std::string(1, Upper(p[0])) + ":";
    p.remove_prefix(2);
    if (!p.empty() && IsSeparator(p[0])) prefix += "\\";
  } else if (!p.empty() && IsSeparator(p[0])) {
    prefix = "\\";
  }
  std::string out = prefix;
  auto parts = SplitComponents(p);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

bool IsAbsolutePath(std::string_view path) {
  // "C:" and "C:a" are drive-relative, and a single leading separator as in "\a" is not absolute
  // either.
  if (HasDrive(path)) return path.size() >= 3 && IsSeparator(path[2]);
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

// JoinPath("C:\a", "b\c") gives "C:\a\b\c" and JoinPath("C:\a", "D:\x") gives "D:\x". A rooted
// "\x" is not absolute, so it is appended as "C:\a\x".
std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return NormalizePath(name);
  if (name.empty()) return NormalizePath(base);
  if (IsAbsolutePath(name)) return NormalizePath(name);
  std::string b = NormalizePath(base);
  // NormalizePath keeps the trailing backslash of a drive root such as "C:\", so none is added
  // there.
  if (!b.empty() && b.back() != '\\') b += '\\';
  return NormalizePath(b + std::string(name));
}

std::string ParentPath(std::string_view path) {
  std::string p = NormalizePath(path);
  if (p.size() == 3 && HasDrive(p) && p[2] == '\\') return "";
  auto pos = p.find_last_of('\\');
  if (pos == std::string::npos) return "";
  // For "C:\a" the last backslash is at index 2, and keeping it gives "C:\".
  if (pos == 2 && HasDrive(p)) return p.substr(0, 3);
  if (pos == 0) return "\\";
  return p.substr(0, pos);
}

std::string FileName(std::string_view path) {
  std::string p = NormalizePath(path);
  auto pos = p.find_last_of('\\');
  std::string name = pos == std::string::npos ? p : p.substr(pos + 1);
  // A bare "C:" has no file name.
  if (HasDrive(name) && name.size() == 2) return "";
  return name;
}

std::string Extension(std::string_view path) {
  std::string name = FileName(path);
  auto pos = name.find_last_of('.');
  // A leading dot is not an extension, so ".profile" has none. "a.tar.gz" gives ".gz".
  if (pos == std::string::npos || pos == 0) return "";
  return name.substr(pos);
}

std::string Stem(std::string_view path) {
  std::string name = FileName(path);
  auto pos = name.find_last_of('.');
  if (pos == std::string::npos || pos == 0) return name;
  return name.substr(0, pos);
}

std::optional<char> DriveLetter(std::string_view path) {
  if (!HasDrive(path)) return std::nullopt;
  return Upper(path[0]);
}

std::string DriveRoot(std::string_view path) {
  auto d = DriveLetter(path);
  if (!d) return "";
  return std::string(1, *d) + ":\\";
}

bool PathEquals(std::string_view a, std::string_view b) {
  return EqualsNoCase(NormalizePath(a), NormalizePath(b));
}

// Both sides are lowered and the directory gets a trailing backslash, so "C:\ab" is not under
// "C:\a". An empty `dir` never contains anything.
bool PathIsUnder(std::string_view path, std::string_view dir) {
  std::string p = ToLowerAscii(NormalizePath(path));
  std::string d = ToLowerAscii(NormalizePath(dir));
  if (d.empty()) return false;
  if (p == d) return true;
  if (d.back() != '\\') d += '\\';
  return p.compare(0, d.size(), d) == 0;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (IsSeparator(c) || c == ':' || c == '\0') return false;
  return true;
}

namespace {

// The stem up to the first dot, blanks before it dropped: Windows opens the device for
// "NUL.txt" and "NUL .txt" alike.
bool IsDeviceName(std::string_view name) {
  // Only the text before the first dot counts, so "com1.tar.gz" is checked as "COM1".
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = ToUpperAscii(stem);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return true;
  // COM and LPT need at least one character after the prefix. "COM10" has two and so is a valid
  // name.
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
  // Superscript one, two and three also name ports.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

// IsPlainName runs first and rejects an empty name, so name.back() below always has a character.
bool IsWindowsSafeName(std::string_view name) {
  if (!IsPlainName(name)) return false;
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7F || std::string_view("<>\"|?*").find(static_cast<char>(ch)) != std::string_view::npos)
      return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsDeviceName(name);
}

// Only a drive path is looked up. Relative and UNC paths just get their backslashes turned into
// slashes. "c:\Program Files\x" starts from <root>/drives/C with the parts "Program Files" and
// "x", and Z: starts from the host's "/".
std::string HostPath(std::string_view windows_path) {
  std::string_view p = windows_path;
  if (p.substr(0, 4) == "\\\\?\\") p.remove_prefix(4);
  if (!HasDrive(p)) {
    std::string r(p);
    std::replace(r.begin(), r.end(), '\\', '/');
    return r;
  }
  char letter = Upper(p[0]);
  const std::string drive = letter == 'Z' ? "/" : MachineRoot() + "/drives/" + std::string(1, letter);
  std::string host = drive;
  const std::vector<std::string> parts = SplitComponents(p.substr(2));
  // Most paths name something that exists with exactly this spelling, or something new in a
  // folder that does: then the walk below would keep every name as written, so one look at
  // the whole path (or its parent plus a search of the last name) gives its result without
  // a look at each folder on the way.
  if (!parts.empty() && std::none_of(parts.begin(), parts.end(), [](const std::string& part) {
        return part == "." || part == "..";
      })) {
    std::string parent = drive;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent = HostChild(parent, parts[i]);
    const std::string exact = HostChild(parent, parts.back());
    if (HostExists(exact)) return exact;
    // With a single part the parent is the drive folder itself. When the parent exists but the
    // exact name does not, only the last name is searched. Otherwise the walk below runs.
    if (parts.size() == 1 || HostExists(parent)) return HostChild(parent, SearchNoCase(parent, parts.back()));
  }
  // Each name is matched in the folder reached so far. Once a folder is missing, MatchNoCase keeps
  // the remaining names as written.
  for (const auto& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      // Never climb above the drive's own folder.
      if (host.size() > drive.size()) host = host.substr(0, host.find_last_of('/'));
      if (host.empty()) host = "/";
      continue;
    }
    host = HostChild(host, MatchNoCase(host, part));
  }
  return host;
}

// <root>/drives/D/a/b gives "D:\a\b", <root>/drives/C alone gives "C:\", and /etc/hosts gives
// "Z:\etc\hosts". The prefix is compared as text, so a path that reaches the root through a
// different spelling ends up on Z:.
std::string WindowsPath(std::string_view host_path) {
  std::string h(host_path);
  std::string drives = MachineRoot() + "/drives/";
  if (h.compare(0, drives.size(), drives) == 0 && h.size() > drives.size()) {
    std::string rest = h.substr(drives.size());
    char letter = Upper(rest[0]);
    rest = rest.size() > 1 ? rest.substr(1) : "";
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return NormalizePath(std::string(1, letter) + ":\\" + rest);
  }
  std::replace(h.begin(), h.end(), '/', '\\');
  return NormalizePath("Z:" + h);
}

}  // namespace platform
