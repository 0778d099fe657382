// Windows lifetime for a named kernel object kept in a file of the objects folder.
//
// A kernel object exists while any process holds a handle to it and is gone when the last
// holder closes it or dies; the next creator finds it new. Files survive crashes, so a file's
// existence never counts here: every holder keeps a shared lock on the file, and the locks
// vanish with their holders. The locks are open-file-description locks (fcntl F_OFD_*), owned
// by the open file like flock locks, released by the last close of the descriptor or by the
// holder's death, and convertible atomically between exclusive and shared:
//   byte 0  the gate: taken exclusively (blocking) around every open and close, so an
//           open's "am I alone?" test and its taking of the shared lock are one step;
//   byte 1  the holders: each holder keeps a shared lock on it.
// An opener that can take byte 1 exclusively is alone: the object is new, it is reset (the
// caller's `reset` runs, e.g. a shared-memory file is truncated and re-sized) and the lock is
// turned into a shared one. A closer that can take byte 1 exclusively is the last holder and
// removes the file; openers check after taking the gate that the file they hold is still the
// one at the path, so a removal never splits the name into two objects. A process that ends
// normally does the last holder's part for what it still holds (exit_release.h).
// Files are created 0600 in the 0700 objects folder: only the machine root's user can open
// them (the owner-only form of the everyone-access descriptor). Descriptors are close-on-exec.
// Thread-safe (each ObjectLifetime is used by one thread at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Host path of a named object: "Global\name" and "Local\name" (prefixes in any case; an
// unprefixed name is Local)
// go to the objects folder's "Global" and "Local" folders, the file named `kind` + "." + the
// name with "/", "%" and control characters percent-encoded. Returns the Win32 error code:
// 0, 87 for an empty name, 3 for a further "\" in the name (as Windows does for an unknown
// namespace).
uint32_t NamedObjectPath(std::string_view name, std::string_view kind, std::string* host_path);

// Removes the files of objects of one kind (in both namespaces) that no holder has open any
// more: those whose holders were killed. Objects that are held are left alone; serialised
// with every open and close through the gate.
void RemoveAbandonedObjectFiles(std::string_view kind);

// Whether some holder has the object at `host_path` open, asked without becoming a holder
// (a lock test only): an opener that comes meanwhile still finds itself alone.
bool ObjectHasHolders(const std::string& host_path);

class ObjectLifetime {
 public:
  enum class Mode {
    kCreate,        // create when no holder exists (CreateMutex, CreateFileMapping)
    kOpenExisting,  // only join existing holders (OpenMutex, OpenFileMapping): 2 otherwise
  };

  ObjectLifetime() = default;
  ~ObjectLifetime();
  ObjectLifetime(ObjectLifetime&& other) noexcept;
  ObjectLifetime& operator=(ObjectLifetime&& other) noexcept;
  ObjectLifetime(const ObjectLifetime&) = delete;
  ObjectLifetime& operator=(const ObjectLifetime&) = delete;

  // Becomes a holder of the object at `host_path`. `created` tells whether the object is new
  // (no other holder); `reset`, when given, runs on the descriptor of a new object while
  // every other opener waits, and a non-zero result fails the open. Returns 0, 2
  // (kOpenExisting and no holder), 5 (not ours to open), or another Win32 code.
  uint32_t Open(const std::string& host_path, Mode mode, bool* created,
                const std::function<uint32_t(int fd)>& reset = nullptr);
  // Stops holding; the last holder removes the file.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  // The object's file descriptor (for mapping it), valid while open.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
