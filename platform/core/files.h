// File operations on Windows paths, with Win32 result codes.
//
// Every function takes Windows paths and maps them with HostPath. Results are Win32 error
// codes (0 success, 2 not found, 3 path not found, 5 access denied, 32 in use, 87 bad
// argument, 112 disk full, 145 folder not empty, 183 already exists, 223 file too large).
// Thread-safe; nothing is cached.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFileTooLarge = 223;
constexpr uint32_t kErrorStillActive = 259;
constexpr uint32_t kWaitTimeout = 258;

// errno -> Win32 error code.
uint32_t Win32ErrorFromErrno(int err);
// The Win32 error code of errno as it stands.
inline uint32_t LastErrnoError() { return Win32ErrorFromErrno(errno); }

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// A folder standing at the path itself; a link there, even to a folder, is not one.
bool IsRealDirectory(const std::string& path);
// A regular file standing at the path itself; a link there, even to a file, is not one.
bool IsRealRegularFile(const std::string& path);
std::optional<uint64_t> FileSize(const std::string& path);
// Seconds since the epoch of the last write, or none.
std::optional<int64_t> LastWriteTime(const std::string& path);
// Seconds since the epoch of the creation (birth) of a file or folder, or none; where the
// host's file system keeps no birth time, the oldest of its write and change times.
std::optional<int64_t> CreationTime(const std::string& path);
// The process's current folder as a Windows path; empty when it cannot be read.
std::string CurrentDirectory();

// One folder; 183 when it exists, 3 when its parent is missing.
uint32_t CreateDirectoryOne(const std::string& path);
// The folder and its missing parents; 0 when it already exists.
uint32_t CreateDirectories(const std::string& path);
uint32_t DeleteFileAt(const std::string& path);
// Makes an existing folder writable by this user alone (mode 0700 on the host), as a folder
// with an owner-only access list is on Windows. 0, or 5 when something other than a folder
// stands there (a link included) or the folder belongs to another user; 2/3 when missing.
uint32_t MakeFolderPrivate(const std::string& path);
// An empty folder; 145 when it holds anything.
uint32_t RemoveDirectoryAt(const std::string& path);
// A folder and all it holds, or a file; 0 when nothing was there. Retried up to 10 times
// while the result is 145 or 5.
uint32_t RemoveTree(const std::string& path);
// MoveFileEx: with `replace` an existing target file is replaced.
uint32_t MoveFileTo(const std::string& from, const std::string& to, bool replace);
uint32_t CopyFileTo(const std::string& from, const std::string& to, bool fail_if_exists);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  uint64_t size = 0;
};
// Entries of a folder, sorted by name; `error` gets the result code. Only names that join to
// a child of the folder are handed on: host names with a backslash, a slash or a drive prefix
// ("Z:", "c:x"), and "." and "..", are left out, as no Windows folder holds them. Names
// Windows refuses for other reasons ("a.", "ab:c", "CON") name one child here and are kept.
std::vector<DirEntry> ListDirectory(const std::string& path, uint32_t* error = nullptr);

// Whole-file reads and writes. WriteFileBytes creates or truncates the file. Reads take
// regular files only: a folder, FIFO or device gives 5 without blocking.
uint32_t ReadFileBytes(const std::string& path, std::string& out);
// As ReadFileBytes for a file of at most `limit` bytes; a longer one gives 223 (file too
// large) and `out` empty, after reading no more than `limit` + 1 bytes of it (a file that
// grows while it is read counts by what was read).
uint32_t ReadFileBytesUpTo(const std::string& path, size_t limit, std::string& out);
uint32_t WriteFileBytes(const std::string& path, const std::string& data);
// Up to `length` bytes from `offset` (fewer at the end of the file; none past it).
uint32_t ReadFileRange(const std::string& path, uint64_t offset, size_t length, std::string& out);
// Writes to a temporary sibling and renames it over the target, so readers see the old or
// the new content, never a part. With `sync` the new content is on the disk before the
// rename; without, the write-back is left to the system (a crash may leave the old file or
// an empty new one, never a mix). Writers of one path must not run at the same time (the
// temporary name is per process).
uint32_t WriteFileAtomic(const std::string& path, const std::string& data, bool sync = true);
// Removes the temporary siblings "<file>.tmp.<pid>" that WriteFileAtomic leaves behind when
// its process dies between creating and renaming one. Those of processes that still run are
// kept, except this process's own when `including_own` is set (the caller knows that none of
// its writes of `path` is in progress: a process with a reused id may find a dead one's
// leftover under its own id). Returns how many were removed.
int RemoveAtomicWriteLeftovers(const std::string& path, bool including_own);
// Rewrites the file where it lies (created when missing): no temporary file, no rename, no
// synchronisation, cheap enough for a value rewritten on every event. A reader at the same
// moment, or a crash, may see old and new bytes mixed.
uint32_t OverwriteFile(const std::string& path, const std::string& data);

// Free and total bytes of the file system holding `path`, or that a path not made yet will be
// made on (its nearest existing folder's); none when not even its drive exists. The machine's
// figures of a drive stand for its own file system, not for others mounted below its root.
struct SpaceInfo {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};
std::optional<SpaceInfo> DiskSpace(const std::string& path);

}  // namespace platform
