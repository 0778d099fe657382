// An open file of the simulated machine, named by a Windows path: streaming and positioned
// reads and writes, size, resize and sync, with Win32 result codes.
//
// For code that keeps a file open (the log writer, the downloader's temporary file, digests
// of large files); whole-file work goes through files.h. A File is owned by one object at a
// time (movable, not copyable); positioned reads and writes may come from several threads.
// The descriptor is close-on-exec, so started programs never inherit it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>

namespace platform {

class File {
 public:
  enum class Mode {
    kRead,             // existing file, read only
    kReadWrite,        // existing file
    kOpenOrCreate,     // read/write, created when missing, content kept
    kCreateTruncate,   // read/write, created when missing, emptied
    kAppend,           // write at the end, created when missing
  };
  struct Options {
    // Refuse a link standing at the path instead of following it.
    bool no_follow = false;
    // Refuse anything but a regular file (folders, FIFOs, devices); the open never blocks.
    bool regular_only = false;
    // Permission bits of a file this open creates.
    unsigned permissions = 0644;
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // 0 or a Win32 code (2 missing, 5 refused or not a regular file when asked, ...).
  uint32_t Open(const std::string& path, Mode mode, const Options& options);
  uint32_t Open(const std::string& path, Mode mode) { return Open(path, mode, Options{}); }
  // Opens a new, empty file without a name in `folder` (read/write), to be given its name by
  // LinkAs once complete: until then no name of the folder is taken or touched, and a crash
  // leaves nothing behind. Where the file system has no unnamed files, the file gets a fresh
  // random name of the folder (".~" and 16 hex digits), made exclusively, that LinkAs moves.
  uint32_t OpenUnnamed(const std::string& folder, const Options& options);
  // Gives the file opened by OpenUnnamed the name `path` (in the same folder); the file stays
  // open. Without `replace` an existing name fails with 183; with it an existing file (never a
  // folder, 183) is replaced in one step. Once linked, a second call fails with 5.
  uint32_t LinkAs(const std::string& path, bool replace);
  bool is_open() const { return fd_ >= 0; }
  void Close();

  // Reads up to `length` bytes at the current position; `got` 0 at the end of the file.
  uint32_t Read(void* buffer, size_t length, size_t* got);
  // Writes all of `data` at the current position (at the end in append mode).
  uint32_t Write(const void* data, size_t length);
  // Positioned forms; they leave the current position alone.
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got);
  uint32_t WriteAt(uint64_t offset, const void* data, size_t length);

  std::optional<uint64_t> Size() const;
  uint32_t Resize(uint64_t size);
  uint32_t Sync();
  // Whether the open file is a regular file owned by this user with exactly one name
  // (no hard link elsewhere shares it).
  bool IsPrivateRegularFile() const;
  // Whether `path` (not followed when it is a link) names this open file now: false once
  // the name has been given to another file, or removed.
  bool NamesFile(const std::string& path) const;
  // The host descriptor, for the platform layer's own calls (starting the program held open,
  // StartProcessFromFile); -1 when not open.
  int HostDescriptor() const { return fd_; }

 private:
  int fd_ = -1;
  bool unnamed_ = false;      // opened by OpenUnnamed and not linked yet
  std::string pending_host_;  // the fallback's random host name until LinkAs moves it
};

// A std::streambuf writing to an open File, for code that fills a file through a
// std::ostream and seeks in it: a seek past the end is allowed, and a write there fills the
// gap with zero bytes, as a file does. A failed write sets the stream's badbit; error()
// keeps the first Win32 code. Unbuffered; the File must outlive it.
class FileWriteBuf final : public std::streambuf {
 public:
  explicit FileWriteBuf(File& file) : file_(file) {}
  uint32_t error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  File& file_;
  uint64_t position_ = 0;
  uint32_t error_ = 0;
};

}  // namespace platform
