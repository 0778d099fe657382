/*
 * Wraps a host file descriptor behind Windows-style calls that return Win32 error codes, with
 * paths mapped through HostPath. A File is opened either by Open or by OpenUnnamed. An unnamed
 * file gets its name later through LinkAs, which either links the O_TMPFILE descriptor or renames
 * a random fallback file. Read and write calls retry on EINTR. FileWriteBuf adapts a File to
 * std::streambuf: it writes at its own position and keeps the first error.
 */
#include "platform/core/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/core/files.h"
#include "platform/core/paths.h"

namespace platform {

namespace {
// A fresh host name in `host_folder`: ".~" and 16 random hex digits.
std::string RandomHostName(const std::string& host_folder) {
  // If getrandom fills fewer than 8 bytes, r is instead mixed from the pid shifted 32 bits, a
  // counter and a stack address. The {:016x} pads to 16 digits, so r = 0x2a gives
  // ".~000000000000002a".
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> counter{0};
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter ^ reinterpret_cast<uintptr_t>(&r);
  }
  return fmt::format("{}/.~{:016x}", host_folder, r);
}
}  // namespace

File::~File() { Close(); }

// The moved-from File is left with fd -1, not unnamed and no pending name, so its destructor
// closes and unlinks nothing.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), unnamed_(std::exchange(other.unnamed_, false)),
      pending_host_(std::exchange(other.pending_host_, {})) {}

File& File::operator=(File&& other) noexcept {
  // Without this guard, Close would close the descriptor and unlink the pending name before they
  // were taken from the same object.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    unnamed_ = std::exchange(other.unnamed_, false);
    pending_host_ = std::exchange(other.pending_host_, {});
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A fallback file that never got its name goes, as an unnamed one would.
  if (!pending_host_.empty()) ::unlink(pending_host_.c_str());
  pending_host_.clear();
  unnamed_ = false;
}

uint32_t File::OpenUnnamed(const std::string& folder, const Options& options) {
  Close();
  const std::string host_folder = HostPath(folder);
  const mode_t mode = static_cast<mode_t>(options.permissions);
  // Any open file is closed first. O_TMPFILE makes a file in the folder that has no name until
  // LinkAs gives it one.
  int fd = ::open(host_folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a random name, made exclusively, stands in until LinkAs.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = RandomHostName(host_folder);
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
      if (fd >= 0) {
        pending_host_ = std::move(name);
        break;
      }
      // Only a name collision (EEXIST) is retried, up to 16 names in all. Any other error stops
      // the loop and is returned below.
      if (errno != EEXIST) break;
    }
  }
  if (fd < 0) return LastErrnoError();
  fd_ = fd;
  unnamed_ = true;
  return 0;
}

uint32_t File::LinkAs(const std::string& path, bool replace) {
  if (fd_ < 0) return kErrorInvalidHandle;
  // A file opened by Open, or already linked, is not unnamed, so it cannot be linked again.
  if (!unnamed_) return kErrorAccessDenied;
  const std::string host = HostPath(path);
  struct stat st;
  const bool exists = ::lstat(host.c_str(), &st) == 0;
  // An existing name is refused unless replace is set, and a folder in the way is refused even
  // then.
  if (exists && (!replace || S_ISDIR(st.st_mode))) return kErrorAlreadyExists;
  if (!pending_host_.empty()) {
    // rename replaces an existing file in one step (and a folder never: checked above).
    if (::rename(pending_host_.c_str(), host.c_str()) != 0) return LastErrnoError();
    pending_host_.clear();
    unnamed_ = false;
    return 0;
  }
  // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW gives the open O_TMPFILE descriptor a name.
  const std::string self = fmt::format("/proc/self/fd/{}", fd_);
  if (!exists) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, host.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      unnamed_ = false;
      return 0;
    }
    // EEXIST with replace set means the name appeared after the lstat above, so the code goes on
    // to the replacing path.
    if (errno != EEXIST || !replace) return LastErrnoError();
  }
  // Replacing: link under a fresh random name first (a link never replaces what is there, so
  // it cannot take a name in use), then rename that over the old file in one step.
  const std::string folder = host.substr(0, host.find_last_of('/'));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string staged = RandomHostName(folder);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return LastErrnoError();
    }
    // If the rename fails, the staged link is removed and unnamed_ stays true, so LinkAs can be
    // called again.
    if (::rename(staged.c_str(), host.c_str()) != 0) {
      uint32_t r = LastErrnoError();
      ::unlink(staged.c_str());
      return r;
    }
    unnamed_ = false;
    return 0;
  }
  // Sixteen staged names that all collided end the call with this code.
  return kErrorAlreadyExists;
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
  // With no_follow, a symlink at the path makes open fail with ELOOP, which is reported as access
  // denied.
  if (fd < 0) return errno == ELOOP ? kErrorAccessDenied : LastErrnoError();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    uint32_t r = LastErrnoError();
    ::close(fd);
    return r;
  }
  // Folders are always refused. With regular_only, FIFOs, devices and sockets are refused as well.
  if (S_ISDIR(st.st_mode) || (options.regular_only && !S_ISREG(st.st_mode))) {
    ::close(fd);
    return kErrorAccessDenied;
  }
  if (options.regular_only) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A new (empty) file is left alone: on ext4 a truncation to zero marks the file to be
  // written out when it is closed, a cost each freshly made file would pay for nothing.
  if (mode == Mode::kCreateTruncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    uint32_t r = LastErrnoError();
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
    // One read only, so *got may be less than length. At end of file it is 0, and the call still
    // returns 0.
    ssize_t n = ::read(fd_, buffer, length);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return LastErrnoError();
  }
}

uint32_t File::Write(const void* data, size_t length) {
  if (fd_ < 0) return kErrorInvalidHandle;
  const char* p = static_cast<const char*>(data);
  // Short writes are continued from where they stopped, until every byte is written or an error
  // other than EINTR occurs.
  while (length > 0) {
    ssize_t n = ::write(fd_, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrnoError();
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
  // pread leaves the descriptor's offset unchanged. The loop stops only when length bytes are read
  // or at end of file. For example, on a 10-byte file, ReadAt(8, buf, 5) sets *got to 2 and
  // returns 0.
  while (*got < length) {
    ssize_t n = ::pread(fd_, p + *got, length - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrnoError();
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
    // pwrite writes at offset + done without moving the descriptor's offset. An offset past the
    // end extends the file.
    ssize_t n = ::pwrite(fd_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrnoError();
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
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : LastErrnoError();
}

uint32_t File::Sync() {
  if (fd_ < 0) return kErrorInvalidHandle;
  return ::fsync(fd_) == 0 ? 0 : LastErrnoError();
}

bool File::IsPrivateRegularFile() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  // True only for a regular file owned by the effective user with exactly one link, so no other
  // name reaches its contents.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

bool File::NamesFile(const std::string& path) const {
  struct stat open_file, named;
  // lstat means a symlink at path is compared by its own inode, not by its target's. Equal device
  // and inode numbers mean the open file is the one named.
  if (fd_ < 0 || ::fstat(fd_, &open_file) != 0 || ::lstat(HostPath(path).c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

std::streambuf::int_type FileWriteBuf::overflow(int_type ch) {
  // An eof argument carries no character, so not_eof reports success. Any real character is
  // written through xsputn, with no buffering.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize FileWriteBuf::xsputn(const char* data, std::streamsize count) {
  if (count <= 0) return 0;
  // Each call writes straight to the file at position_. On failure the first error code is kept,
  // position_ stays put, and 0 is returned so the stream sets badbit.
  if (uint32_t rc = file_.WriteAt(position_, data, static_cast<size_t>(count))) {
    if (!error_) error_ = rc;
    return 0;
  }
  position_ += static_cast<uint64_t>(count);
  return count;
}

std::streambuf::pos_type FileWriteBuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                              std::ios_base::openmode which) {
  // Only the output side has a position. beg counts from 0, cur from position_ and end from the
  // file's size. For example, with a size of 100, seekoff(-10, end) moves to 90. A negative target
  // fails and leaves position_ unchanged.
  if (!(which & std::ios_base::out)) return pos_type(off_type(-1));
  int64_t base = 0;
  if (dir == std::ios_base::cur) {
    base = static_cast<int64_t>(position_);
  } else if (dir == std::ios_base::end) {
    auto size = file_.Size();
    if (!size) return pos_type(off_type(-1));
    base = static_cast<int64_t>(*size);
  }
  const int64_t target = base + static_cast<int64_t>(offset);
  if (target < 0) return pos_type(off_type(-1));
  position_ = static_cast<uint64_t>(target);
  return pos_type(off_type(target));
}

std::streambuf::pos_type FileWriteBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  // Absolute positions reuse seekoff with a base of 0.
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace platform
