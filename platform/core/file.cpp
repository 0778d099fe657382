#include "platform/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/core/files.h"
#include "platform/core/paths.h"

namespace platform {

namespace {
uint32_t LastError() { return Win32ErrorFromErrno(errno); }
}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint32_t File::Open(const std::string& path, Mode mode, const Options& options) {
  Close();
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kReadWrite: flags |= O_RDWR; break;
    case Mode::kOpenOrCreate: flags |= O_RDWR | O_CREAT; break;
    case Mode::kCreateTruncate: flags |= O_RDWR | O_CREAT; break;  // emptied after the checks
    case Mode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  if (options.no_follow) flags |= O_NOFOLLOW;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared again below
  // for regular files, where it has no effect anyway.
  if (options.regular_only) flags |= O_NONBLOCK;
  int fd = ::open(HostPath(path).c_str(), flags, static_cast<mode_t>(options.permissions));
  if (fd < 0) return errno == ELOOP ? kErrorAccessDenied : LastError();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    uint32_t r = LastError();
    ::close(fd);
    return r;
  }
  if (S_ISDIR(st.st_mode) || (options.regular_only && !S_ISREG(st.st_mode))) {
    ::close(fd);
    return kErrorAccessDenied;
  }
  if (options.regular_only) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A new (empty) file is left alone: on ext4 a truncation to zero marks the file to be
  // written out when it is closed, a cost each freshly made file would pay for nothing.
  if (mode == Mode::kCreateTruncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    uint32_t r = LastError();
    ::close(fd);
    return r;
  }
  fd_ = fd;
  return 0;
}

uint32_t File::Read(void* buffer, size_t length, size_t* got) {
  *got = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, length);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return LastError();
  }
}

uint32_t File::Write(const void* data, size_t length) {
  if (fd_ < 0) return kErrorInvalidHandle;
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd_, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

uint32_t File::ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got) {
  *got = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  char* p = static_cast<char*>(buffer);
  while (*got < length) {
    ssize_t n = ::pread(fd_, p + *got, length - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

uint32_t File::WriteAt(uint64_t offset, const void* data, size_t length) {
  if (fd_ < 0) return kErrorInvalidHandle;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::optional<uint64_t> File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

uint32_t File::Resize(uint64_t size) {
  if (fd_ < 0) return kErrorInvalidHandle;
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : LastError();
}

uint32_t File::Sync() {
  if (fd_ < 0) return kErrorInvalidHandle;
  return ::fsync(fd_) == 0 ? 0 : LastError();
}

bool File::IsPrivateRegularFile() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

}  // namespace platform
