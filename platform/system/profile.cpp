#include "platform/system/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/unicode.h"
#include "platform/system/code_page.h"

namespace platform {

namespace {

enum class Encoding { kAnsi, kUtf8Bom, kUtf16Le };

struct ProfileText {
  Encoding encoding = Encoding::kAnsi;
  // The bytes did not decode cleanly (a UTF-16LE file with an odd length or unpaired
  // surrogates): readable, with U+FFFD in place of the bad units, but never written back,
  // which would lose what could not be read.
  bool lossy = false;
  std::vector<std::string> lines;  // without line ends; `ends` keeps each line's end
  std::vector<std::string> ends;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads the file as UTF-8 lines; false when it cannot be read (`error` says why).
bool Load(const std::string& path, ProfileText* out, uint32_t* error) {
  std::string raw;
  uint32_t rc = ReadFileBytes(path, raw);
  if (rc != 0) {
    *error = rc;
    return false;
  }
  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    out->encoding = Encoding::kUtf16Le;
    const std::string_view bytes = std::string_view(raw).substr(2);
    text = Utf16ToUtf8(LeBytesToUtf16(bytes));
    out->lossy = Utf16ToLeBytes(Utf8ToUtf16(text)) != bytes;
  } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out->encoding = Encoding::kUtf8Bom;
    text = raw.substr(3);
  } else {
    out->encoding = Encoding::kAnsi;
    auto t = AnsiToUtf8(raw);
    text = t ? *t : raw;
  }
  // A line ends in LF, CR LF or a lone CR. Were a lone CR kept as part of its line, a last
  // line ending in one would count as ended nowhere, and the next line written would be
  // glued onto that line's value.
  size_t start = 0;
  while (start < text.size()) {
    const size_t at = text.find_first_of("\r\n", start);
    if (at == std::string::npos) {
      out->lines.push_back(text.substr(start));
      out->ends.emplace_back();
      break;
    }
    const size_t end_size = text.compare(at, 2, "\r\n") == 0 ? 2 : 1;
    out->lines.push_back(text.substr(start, at - start));
    out->ends.push_back(text.substr(at, end_size));
    start = at + end_size;
  }
  return true;
}

// Held by every writer of one profile file, in every process of the product, from reading
// the file to replacing it, so that no update is lost between two writers. An exclusive
// open-file-description lock on a file of the machine's objects folder named after the
// profile's path (case-folded, as the drives' names are): OFD locks exclude the threads of
// one process as well, and vanish with a killed holder. The holder removes the file when it
// lets go, so nothing is left once the writers are done; a writer that waited on a file
// removed meanwhile finds that the path names another file (or none) and starts again, so
// the lock is never split between two files. When the lock file cannot be opened the write
// goes ahead unlocked.
class WriterLock {
 public:
  explicit WriterLock(const std::string& path) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : NormalizePath(path)) {
      h ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      h *= 1099511628211ull;
    }
    char name[48];
    std::snprintf(name, sizeof name, "/Global/profile.%016llx", static_cast<unsigned long long>(h));
    lock_path_ = ObjectsFolder() + name;
    for (;;) {
      fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) return;
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0;
      lock.l_len = 1;
      int rc;
      while ((rc = ::fcntl(fd_, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
      }
      if (rc != 0) return;  // held without the lock, as when the file cannot be opened
      struct stat held {}, named {};
      if (::fstat(fd_, &held) == 0 && ::stat(lock_path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        locked_ = true;
        return;
      }
      ::close(fd_);  // its holder removed it while this writer waited
      fd_ = -1;
    }
  }
  ~WriterLock() {
    if (fd_ < 0) return;
    if (locked_) ::unlink(lock_path_.c_str());
    ::close(fd_);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::string lock_path_;
  int fd_ = -1;
  bool locked_ = false;
};

// The whole file is written anew and renamed into place: a reader, or another program that
// reads the file, sees the old or the new content, never a mix.
uint32_t Save(const std::string& path, const ProfileText& p, bool sync) {
  std::string text;
  for (size_t k = 0; k < p.lines.size(); ++k) text += p.lines[k] + p.ends[k];
  std::string raw;
  switch (p.encoding) {
    case Encoding::kUtf16Le: {
      auto t = ConvertEncoding(text, "UTF-8", "UTF-16LE");
      if (!t) return kErrorInvalidParameter;
      raw = "\xFF\xFE" + *t;
      break;
    }
    case Encoding::kUtf8Bom: raw = "\xEF\xBB\xBF" + text; break;
    case Encoding::kAnsi: {
      auto t = ConvertEncoding(text, "UTF-8", CodePageName(AnsiCodePage()) + "//TRANSLIT");
      raw = t ? *t : text;
      break;
    }
  }
  return WriteFileAtomic(path, raw, sync);
}

// "[name]" -> name.
std::optional<std::string_view> SectionName(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

// "key=value" -> key (none for comments and other lines).
std::optional<std::string_view> KeyName(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(0, eq));
}

std::string ValueOf(std::string_view line) {
  std::string_view t = Trim(line);
  std::string_view v = Trim(t.substr(t.find('=') + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Index range [first line after the header, end) of the first section named `section`.
struct Range {
  size_t header = 0;
  size_t begin = 0;
  size_t end = 0;
};
std::optional<Range> FindSection(const ProfileText& p, std::string_view section) {
  std::string_view want = Trim(section);
  for (size_t k = 0; k < p.lines.size(); ++k) {
    auto name = SectionName(p.lines[k]);
    if (!name || !EqualsNoCase(*name, want)) continue;
    Range r{k, k + 1, k + 1};
    while (r.end < p.lines.size() && !SectionName(p.lines[r.end])) ++r.end;
    return r;
  }
  return std::nullopt;
}

std::optional<size_t> FindKey(const ProfileText& p, const Range& r, std::string_view key) {
  std::string_view want = Trim(key);
  for (size_t k = r.begin; k < r.end; ++k) {
    auto name = KeyName(p.lines[k]);
    if (name && EqualsNoCase(*name, want)) return k;
  }
  return std::nullopt;
}

// The file's lines; none when it cannot be read.
std::optional<ProfileText> Read(const std::string& path) {
  ProfileText p;
  uint32_t err = 0;
  if (!Load(path, &p, &err)) return std::nullopt;
  return p;
}

}  // namespace

std::string GetProfileString(std::string_view section, std::string_view key,
                             std::string_view default_value, const std::string& path) {
  std::string def(default_value);
  while (!def.empty() && def.back() == ' ') def.pop_back();
  auto p = Read(path);
  if (!p) return def;
  auto r = FindSection(*p, section);
  if (!r) return def;
  auto k = FindKey(*p, *r, key);
  if (!k) return def;
  return ValueOf(p->lines[*k]);
}

int32_t GetProfileInt(std::string_view section, std::string_view key, int32_t default_value,
                      const std::string& path) {
  std::string v = GetProfileString(section, key, "", path);
  if (v.empty()) return default_value;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str()) return 0;
  return static_cast<int32_t>(n);
}

std::vector<std::string> GetProfileKeys(std::string_view section, const std::string& path) {
  std::vector<std::string> out;
  auto p = Read(path);
  if (!p) return out;
  auto r = FindSection(*p, section);
  if (!r) return out;
  for (size_t k = r->begin; k < r->end; ++k)
    if (auto name = KeyName(p->lines[k])) out.emplace_back(*name);
  return out;
}

std::vector<std::string> GetProfileSections(const std::string& path) {
  std::vector<std::string> out;
  auto p = Read(path);
  if (!p) return out;
  for (const auto& line : p->lines)
    if (auto name = SectionName(line)) out.emplace_back(*name);
  return out;
}

uint32_t WriteProfileString(std::string_view section, std::optional<std::string_view> key,
                            std::optional<std::string_view> value, const std::string& path,
                            ProfileWrite mode) {
  const bool sync = mode == ProfileWrite::kDurable;
  if (Trim(section).empty()) return kErrorInvalidParameter;
  WriterLock lock(path);
  // A writer killed between writing its temporary file and renaming it left that file; no
  // write of this path is under way now.
  RemoveAtomicWriteLeftovers(path, true);
  ProfileText p;
  uint32_t err = 0;
  if (!Load(path, &p, &err)) {
    if (err != kErrorFileNotFound) return err;
    if (!IsDirectory(ParentPath(path))) return kErrorPathNotFound;
    if (!key || !value) return 0;  // nothing to delete
  }
  if (p.lossy) return kErrorInvalidData;
  const std::string new_line = key && value ? std::string(Trim(*key)) + "=" + std::string(*value) : "";
  auto r = FindSection(p, section);
  if (!key) {
    if (!r) return 0;
    p.lines.erase(p.lines.begin() + static_cast<long>(r->header), p.lines.begin() + static_cast<long>(r->end));
    p.ends.erase(p.ends.begin() + static_cast<long>(r->header), p.ends.begin() + static_cast<long>(r->end));
    return Save(path, p, sync);
  }
  if (!r) {
    if (!value) return 0;
    if (!p.lines.empty() && p.ends.back().empty()) p.ends.back() = "\r\n";
    p.lines.push_back("[" + std::string(Trim(section)) + "]");
    p.ends.push_back("\r\n");
    p.lines.push_back(new_line);
    p.ends.push_back("\r\n");
    return Save(path, p, sync);
  }
  if (auto k = FindKey(p, *r, *key)) {
    if (!value) {
      p.lines.erase(p.lines.begin() + static_cast<long>(*k));
      p.ends.erase(p.ends.begin() + static_cast<long>(*k));
    } else {
      p.lines[*k] = new_line;
      if (p.ends[*k].empty()) p.ends[*k] = "\r\n";
    }
    return Save(path, p, sync);
  }
  if (!value) return 0;
  // After the section's last non-blank line.
  size_t at = r->end;
  while (at > r->begin && Trim(p.lines[at - 1]).empty()) --at;
  if (at > 0 && p.ends[at - 1].empty()) p.ends[at - 1] = "\r\n";
  p.lines.insert(p.lines.begin() + static_cast<long>(at), new_line);
  p.ends.insert(p.ends.begin() + static_cast<long>(at), "\r\n");
  return Save(path, p, sync);
}

}  // namespace platform
