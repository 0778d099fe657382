#include "platform/core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

bool HostIsDir(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a host entry name can be handed on as a Windows name: joined to its folder's path
// it must name a child of that folder and nothing else. A backslash (or slash) would be read
// as a separator, "." or ".." as the folder itself or its parent, and a drive prefix ("Z:",
// "c:x") as a drive (alone it is a path on that drive; "Z:" has no file name). Names Windows
// refuses for other reasons (a trailing dot or blank, a later colon, a device name) still
// name one child here and are kept.
bool IsWindowsEntryName(std::string_view name) {
  return name != "." && name != ".." && name.find_first_of("\\/") == std::string_view::npos &&
         !DriveLetter(name);
}

uint32_t RemoveHostTree(const std::string& host) {
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return errno == ENOENT ? 0 : LastErrnoError();
  if (!S_ISDIR(st.st_mode)) return ::unlink(host.c_str()) == 0 ? 0 : LastErrnoError();
  DIR* d = ::opendir(host.c_str());
  if (!d) return LastErrnoError();
  uint32_t result = 0;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    uint32_t r = RemoveHostTree(host + "/" + e->d_name);
    if (r && !result) result = r;
  }
  ::closedir(d);
  if (result) return result;
  return ::rmdir(host.c_str()) == 0 ? 0 : LastErrnoError();
}

uint32_t WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrnoError();
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Hands every chunk of the file to `sink` until the end, a read error or the first error
// `sink` returns; returns that error, 0 at the end.
template <class Sink>
uint32_t ReadAll(int fd, Sink&& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrnoError();
    }
    if (n == 0) return 0;
    if (uint32_t r = sink(std::string_view(buf, static_cast<size_t>(n)))) return r;
  }
}

// Opens a file for reading only when a regular file stands there: a folder, FIFO or device
// gives 5 at once (O_NONBLOCK keeps a FIFO's open from waiting for a writer). Returns the
// descriptor, or -1 with `error` set.
int OpenRegularForRead(const std::string& host, uint32_t& error) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = LastErrnoError();
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = kErrorAccessDenied;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  error = 0;
  return fd;
}

}  // namespace

uint32_t Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kErrorAccessDenied;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EEXIST: return kErrorAlreadyExists;
    case EBADF: return kErrorInvalidHandle;
    case ENAMETOOLONG: return 206;
    case EMFILE:
    case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    default: return kErrorInvalidParameter;
  }
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(HostPath(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) { return HostIsDir(HostPath(path)); }

bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(HostPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(HostPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRealRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(HostPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(HostPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string CurrentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return WindowsPath(buf.c_str());
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

std::optional<int64_t> LastWriteTime(const std::string& path) {
  struct stat st;
  if (::stat(HostPath(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtime);
}

std::optional<int64_t> CreationTime(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, HostPath(path).c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_CTIME, &sx) != 0)
    return std::nullopt;
  if (sx.stx_mask & STATX_BTIME) return static_cast<int64_t>(sx.stx_btime.tv_sec);
  // A file system that keeps no birth time: the oldest time it does keep.
  return static_cast<int64_t>(std::min(sx.stx_mtime.tv_sec, sx.stx_ctime.tv_sec));
}

uint32_t CreateDirectoryOne(const std::string& path) {
  std::string host = HostPath(path);
  if (::mkdir(host.c_str(), 0755) == 0) return 0;
  if (errno == ENOENT) return kErrorPathNotFound;
  return LastErrnoError();
}

uint32_t CreateDirectories(const std::string& path) {
  std::string norm = NormalizePath(path);
  if (norm.empty() || IsDirectory(norm)) return 0;
  std::string parent = ParentPath(norm);
  if (!parent.empty() && !PathEquals(parent, norm)) {
    if (uint32_t r = CreateDirectories(parent)) return r;
  }
  uint32_t r = CreateDirectoryOne(norm);
  if (r == kErrorAlreadyExists && IsDirectory(norm)) return 0;
  return r;
}

uint32_t MakeFolderPrivate(const std::string& path) {
  const std::string host = HostPath(path);
  // Opened without following a link, so the mode is set on the very folder that was checked.
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return IsDirectory(ParentPath(path)) ? kErrorFileNotFound : kErrorPathNotFound;
    if (errno == ELOOP || errno == ENOTDIR) return kErrorAccessDenied;
    return LastErrnoError();
  }
  struct stat st;
  uint32_t rc = 0;
  if (::fstat(fd, &st) != 0) {
    rc = LastErrnoError();
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    rc = kErrorAccessDenied;
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    rc = LastErrnoError();
  }
  ::close(fd);
  return rc;
}

uint32_t DeleteFileAt(const std::string& path) {
  std::string host = HostPath(path);
  if (HostIsDir(host)) return kErrorAccessDenied;
  return ::unlink(host.c_str()) == 0 ? 0 : LastErrnoError();
}

uint32_t RemoveDirectoryAt(const std::string& path) {
  std::string host = HostPath(path);
  if (::rmdir(host.c_str()) == 0) return 0;
  if (errno == EEXIST) return kErrorDirNotEmpty;
  return LastErrnoError();
}

uint32_t RemoveTree(const std::string& path) {
  std::string norm = NormalizePath(path);
  // Never a drive root or the host's root.
  if (norm.empty() || (norm.size() <= 3 && DriveLetter(norm))) return kErrorAccessDenied;
  // Like the system's recursive removal, a folder that is still "not empty" or "denied"
  // (another process just wrote into it, or still holds a file) is tried again, 10 times.
  const std::string host = HostPath(norm);
  uint32_t r = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    r = RemoveHostTree(host);
    if (r != kErrorDirNotEmpty && r != kErrorAccessDenied) break;
  }
  return r;
}

uint32_t MoveFileTo(const std::string& from, const std::string& to, bool replace) {
  std::string hf = HostPath(from), ht = HostPath(to);
  struct stat st;
  if (::lstat(hf.c_str(), &st) != 0) return LastErrnoError();
  if (::lstat(ht.c_str(), &st) == 0) {
    if (!replace || S_ISDIR(st.st_mode)) return kErrorAlreadyExists;
  }
  if (::rename(hf.c_str(), ht.c_str()) == 0) return 0;
  if (errno == EXDEV) {
    uint32_t r = CopyFileTo(from, to, false);
    if (r) return r;
    return ::unlink(hf.c_str()) == 0 ? 0 : LastErrnoError();
  }
  return LastErrnoError();
}

uint32_t CopyFileTo(const std::string& from, const std::string& to, bool fail_if_exists) {
  std::string hf = HostPath(from), ht = HostPath(to);
  int in = ::open(hf.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return LastErrnoError();
  // The copy keeps the source's permission bits, as CopyFile keeps its attributes.
  struct stat src;
  mode_t mode = ::fstat(in, &src) == 0 ? (src.st_mode & 0777) : 0644;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fail_if_exists ? O_EXCL : O_TRUNC);
  int out = ::open(ht.c_str(), flags, mode);
  if (out < 0) {
    uint32_t r = LastErrnoError();
    ::close(in);
    return r;
  }
  uint32_t result = ReadAll(in, [out](std::string_view chunk) { return WriteAll(out, chunk); });
  ::close(in);
  if (::close(out) != 0 && !result) result = LastErrnoError();
  return result;
}

std::vector<DirEntry> ListDirectory(const std::string& path, uint32_t* error) {
  std::vector<DirEntry> out;
  std::string host = HostPath(path);
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    if (error) *error = LastErrnoError();
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    // A name no Windows folder can hold is not part of the simulated machine: handed on, a
    // join would leave the folder or meet the folder itself.
    if (!IsWindowsEntryName(e->d_name)) continue;
    DirEntry entry;
    entry.name = e->d_name;
    struct stat st;
    if (::stat((host + "/" + e->d_name).c_str(), &st) == 0) {
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.size = entry.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  if (error) *error = 0;
  return out;
}

uint32_t ReadFileBytes(const std::string& path, std::string& out) {
  out.clear();
  uint32_t error = 0;
  int fd = OpenRegularForRead(HostPath(path), error);
  if (fd < 0) return error;
  uint32_t result = ReadAll(fd, [&out](std::string_view chunk) {
    out.append(chunk);
    return uint32_t{0};
  });
  ::close(fd);
  return result;
}

uint32_t ReadFileBytesUpTo(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  uint32_t error = 0;
  int fd = OpenRegularForRead(HostPath(path), error);
  if (fd < 0) return error;
  struct stat st;
  uint32_t result = 0;
  if (::fstat(fd, &st) != 0) {
    result = LastErrnoError();
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    result = kErrorFileTooLarge;
  } else {
    // Never more than one byte beyond the limit is asked for: a file that grew since fstat
    // is told by what the reads give, not by reading it whole.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const size_t want = std::min(sizeof buf, limit + 1 - out.size());
      ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = LastErrnoError();
        break;
      }
      if (n == 0) break;
      if (static_cast<size_t>(n) > limit - out.size()) {
        result = kErrorFileTooLarge;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (result) out.clear();
  return result;
}

uint32_t ReadFileRange(const std::string& path, uint64_t offset, size_t length, std::string& out) {
  out.clear();
  uint32_t error = 0;
  int fd = OpenRegularForRead(HostPath(path), error);
  if (fd < 0) return error;
  uint32_t result = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result = LastErrnoError();
  } else if (offset < static_cast<uint64_t>(st.st_size)) {
    // Never allocate more than the file can give, whatever the caller asked for.
    length = static_cast<size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(st.st_size) - offset));
    out.resize(length);
    size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        result = LastErrnoError();
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return result;
}

uint32_t WriteFileBytes(const std::string& path, const std::string& data) {
  int fd = ::open(HostPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrnoError();
  uint32_t r = WriteAll(fd, data);
  if (::close(fd) != 0 && !r) r = LastErrnoError();
  return r;
}

uint32_t WriteFileAtomic(const std::string& path, const std::string& data, bool sync) {
  std::string host = HostPath(path);
  std::string tmp = host + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return LastErrnoError();
  uint32_t r = WriteAll(fd, data);
  if (!r && sync && ::fsync(fd) != 0) r = LastErrnoError();
  if (::close(fd) != 0 && !r) r = LastErrnoError();
  if (!r && ::rename(tmp.c_str(), host.c_str()) != 0) r = LastErrnoError();
  if (r) ::unlink(tmp.c_str());
  return r;
}

int RemoveAtomicWriteLeftovers(const std::string& path, bool including_own) {
  std::string host = HostPath(path);
  size_t slash = host.rfind('/');
  std::string dir = slash == std::string::npos ? "." : host.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = (slash == std::string::npos ? host : host.substr(slash + 1)) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> dead;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    bool writer_gone = pid == self ? including_own : pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    if (writer_gone) dead.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& f : dead)
    if (::unlink(f.c_str()) == 0) ++removed;
  return removed;
}

uint32_t OverwriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(HostPath(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return LastErrnoError();
  // Writing over the old bytes and cutting the rest keeps the file system from the forced
  // write-back it gives a file replaced by rename or truncated to nothing.
  uint32_t r = WriteAll(fd, data);
  struct stat st{};
  if (!r && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > data.size() &&
      ::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    r = LastErrnoError();
  if (::close(fd) != 0 && !r) r = LastErrnoError();
  return r;
}

std::optional<SpaceInfo> DiskSpace(const std::string& path) {
  SpaceInfo info;
  // The file system the path is on, or will be made on: that of its nearest existing folder.
  // A drive's folder may hold mounts of other file systems, so the drive's root does not
  // stand for the folders below it. No folder above the drive's root is the drive's.
  // A path on no drive (a share, "\\server\share\folder") lies on none of the machine's
  // file systems: as for a share the machine cannot reach, there is no figure.
  std::string_view on = path;
  if (on.substr(0, 4) == "\\\\?\\") on.remove_prefix(4);
  const auto letter = DriveLetter(on);
  if (!letter) return std::nullopt;
  const std::string drive_root = HostPath(std::string(1, *letter) + ":\\");
  std::string host = HostPath(path);
  struct statvfs vfs;
  while (::statvfs(host.c_str(), &vfs) != 0) {
    const size_t slash = host.find_last_of('/');
    if ((errno != ENOENT && errno != ENOTDIR) || slash == std::string::npos || host == "/" ||
        host.size() <= drive_root.size())
      return std::nullopt;
    host.resize(slash == 0 ? 1 : slash);
  }
  info.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  info.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // The machine's figures of a drive are those of the drive's own file system, not of one
  // mounted below its root.
  struct stat here{}, drive{};
  const bool on_drive = ::stat(host.c_str(), &here) == 0 && ::stat(drive_root.c_str(), &drive) == 0 &&
                        here.st_dev == drive.st_dev;
  if (on_drive) {
    std::string base = std::string("/drives/") + *letter;
    auto f = FactAt(base + "/free_bytes");
    if (f.is_number_unsigned() || f.is_number_integer()) info.free_bytes = f.get<uint64_t>();
    auto t = FactAt(base + "/total_bytes");
    if (t.is_number_unsigned() || t.is_number_integer()) info.total_bytes = t.get<uint64_t>();
  }
  return info;
}

}  // namespace platform
