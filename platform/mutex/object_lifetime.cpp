#include "platform/mutex/object_lifetime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/core/exit_release.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

constexpr off_t kGateByte = 0;
constexpr off_t kHoldersByte = 1;

// A lock of `type` on the one byte `byte`, as the F_OFD_* calls take it.
struct flock OneByte(short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fl;
}

// F_OFD_SETLK(W) of one byte; true on success.
bool Lock(int fd, short type, off_t byte, bool wait) {
  struct flock fl = OneByte(type, byte);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

uint32_t NamedObjectPath(std::string_view name, std::string_view kind, std::string* host_path) {
  std::string_view ns = "Local";
  if (EqualsNoCase(name.substr(0, 7), "Global\\")) {
    ns = "Global";
    name.remove_prefix(7);
  } else if (EqualsNoCase(name.substr(0, 6), "Local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty()) return kErrorInvalidParameter;
  if (name.find('\\') != std::string_view::npos) return kErrorPathNotFound;
  std::string file(kind);
  file += '.';
  for (unsigned char c : name) {
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      file += buf;
    } else {
      file += static_cast<char>(c);
    }
  }
  if (file.size() > 255) return 206;  // ERROR_FILENAME_EXCED_RANGE
  *host_path = ObjectsFolder() + "/" + std::string(ns) + "/" + file;
  return 0;
}

void RemoveAbandonedObjectFiles(std::string_view kind) {
  std::string prefix = std::string(kind) + ".";
  for (const char* ns : {"Global", "Local"}) {
    std::string folder = ObjectsFolder() + "/" + ns;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (dirent* e = ::readdir(dir)) {
      std::string_view file = e->d_name;
      if (file.substr(0, prefix.size()) != prefix) continue;
      std::string path = folder + "/" + std::string(file);
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat st;
      // As a last close does: through the gate, alone among the holders, still the same file.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          Lock(fd, F_WRLCK, kGateByte, true) && Lock(fd, F_WRLCK, kHoldersByte, false) && SameFile(fd, path))
        ::unlink(path.c_str());
      ::close(fd);
    }
    ::closedir(dir);
  }
}

bool ObjectHasHolders(const std::string& host_path) {
  int fd = ::open(host_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock fl = OneByte(F_WRLCK, kHoldersByte);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

ObjectLifetime::~ObjectLifetime() { Close(); }

ObjectLifetime::ObjectLifetime(ObjectLifetime&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

ObjectLifetime& ObjectLifetime::operator=(ObjectLifetime&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

uint32_t ObjectLifetime::Open(const std::string& host_path, Mode mode, bool* created,
                              const std::function<uint32_t(int fd)>& reset) {
  Close();
  if (created) *created = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::kCreate ? O_CREAT : 0);
    int fd = ::open(host_path.c_str(), flags, 0600);
    if (fd < 0) {
      if (errno == ELOOP) return kErrorAccessDenied;
      return Win32ErrorFromErrno(errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return kErrorAccessDenied;
    }
    if (!Lock(fd, F_WRLCK, kGateByte, true)) {
      uint32_t err = Win32ErrorFromErrno(errno);
      ::close(fd);
      return err;
    }
    if (!SameFile(fd, host_path)) {
      // The last holder removed this file while we waited at the gate: start again.
      ::close(fd);
      if (mode == Mode::kOpenExisting) return kErrorFileNotFound;
      continue;
    }
    bool alone = Lock(fd, F_WRLCK, kHoldersByte, false);
    uint32_t result = 0;
    if (alone) {
      if (mode == Mode::kOpenExisting) {
        // Nobody holds it: it does not exist. Remove the leftover of a dead holder.
        ::unlink(host_path.c_str());
        result = kErrorFileNotFound;
      } else if (reset) {
        result = reset(fd);
        if (result != 0) ::unlink(host_path.c_str());
      }
      if (result == 0 && !Lock(fd, F_RDLCK, kHoldersByte, false)) result = Win32ErrorFromErrno(errno);
    } else if (!Lock(fd, F_RDLCK, kHoldersByte, false)) {
      result = Win32ErrorFromErrno(errno);
    }
    if (result != 0) {
      ::close(fd);  // drops every lock of this description
      return result;
    }
    Lock(fd, F_UNLCK, kGateByte, false);
    fd_ = fd;
    path_ = host_path;
    if (created) *created = alone;
    // Let go at the process's normal end, as Close would, without closing: threads that still
    // run keep their handle.
    AddExitRelease(fd, [fd, path = host_path] {
      if (!Lock(fd, F_WRLCK, kGateByte, true)) return;
      // The last holder removes the file; any other stops counting as a holder here and now,
      // as a close would, so that another holder ending at the same moment finds itself the
      // last.
      if (Lock(fd, F_WRLCK, kHoldersByte, false)) {
        if (SameFile(fd, path)) ::unlink(path.c_str());
      } else {
        Lock(fd, F_UNLCK, kHoldersByte, false);
      }
      Lock(fd, F_UNLCK, kGateByte, false);
    });
    return 0;
  }
  return kErrorAccessDenied;
}

void ObjectLifetime::Close() {
  if (fd_ < 0) return;
  RemoveExitRelease(fd_);
  if (Lock(fd_, F_WRLCK, kGateByte, true)) {
    if (Lock(fd_, F_WRLCK, kHoldersByte, false) && SameFile(fd_, path_)) ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace platform
