// Named kernel objects of the simulated machine: shared memory, semaphores and short-held
// mutexes, with their Windows lifetime.
//
// Every object is a file in platform::ObjectsFolder() under "Global" or "Local" ("Global\x",
// "Local\x"; an unprefixed name is Local), owner-only (0600 in a 0700 folder). An object
// exists while any process holds it: each holder keeps a shared flock on its file, and an
// opener that can take the exclusive lock is alone, so it resets the object to zero (and
// initialises it) before anyone else can see it. Opening, resetting and the last close are
// serialised by an exclusive flock on the namespace folder. The last holder to close removes
// the file; a file left by a dead process is reset by the next opener. Every descriptor is
// close-on-exec, so a started program never keeps an object alive.
//
// Objects are movable handles owned by one thread at a time; the objects themselves (the
// memory, the semaphore, the mutex) are safe to use from any thread and process.
//
// A process that ends normally (exit or quick_exit) lets go of every object it still holds as
// a close would, leaving its handles usable by threads that still run (platform/core/
// exit_release.h). A process that is killed cannot close what it held: its files stay, stale, and the next
// opener of each name resets it. RemoveAbandonedObjects removes the files that nobody holds,
// so once the last holder of the product is gone (the last ones to end normally run it),
// nothing of theirs stays in the folder.
#pragma once

#include "platform/core/wait_codes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/files.h"  // the wait results

namespace platform {

// Result codes of the opens, with their Win32 meaning.
constexpr uint32_t kShmOk = 0;
constexpr uint32_t kShmNotFound = 2;          // OpenExisting: no holder
constexpr uint32_t kShmAccessDenied = 5;      // the file belongs to another user
constexpr uint32_t kShmInvalidParameter = 87; // empty name, size 0, existing object too small
constexpr uint32_t kShmOutOfMemory = 8;       // cannot size or map it

struct ObjectName {
  bool global = false;
  std::string name;  // without the namespace prefix
};
// "Global\x" -> {true, "x"}; "Local\x" and "x" -> {false, "x"}. Prefixes ignore case.
ObjectName ParseObjectName(std::string_view full_name);
// Host file of an object of one kind ("shm", "sem", "mtx", "held") and its full name.
std::string ObjectHostPath(std::string_view kind, std::string_view full_name);

// Named shared memory. Open creates it zero-filled at full size in one step, or opens the
// existing one, which keeps its size; an existing one smaller than asked is refused.
class SharedMemory {
 public:
  // Runs on a new (zeroed) object before any other process can open it.
  using Initializer = std::function<void(void* data, size_t size)>;

  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // `kind` separates object types sharing one name. Closes what was held first.
  uint32_t Open(std::string_view full_name, size_t size, const Initializer& init = {},
                std::string_view kind = "shm");
  void Close();
  // Stops holding the object as Close does (the last holder removes it) but leaves the memory
  // mapped, for threads that may still touch it while the process ends.
  void Detach();

  // Marks: numbered claims on the object that every process can see. A mark belongs to the
  // handle that took it until it is released, the handle closes or the handle's process ends,
  // so the mark of a process that died is free at once, as an abandoned mutex is. Each mark
  // has at most one holder; other handles of this process count as other holders.
  // True when the mark was free and is now this handle's.
  bool TryTakeMark(uint32_t index);
  void ReleaseMark(uint32_t index);
  // True when a handle other than this one holds the mark.
  bool MarkHeldElsewhere(uint32_t index) const;

  bool valid() const { return data_ != nullptr; }
  // True when this open found no holder and made the object new.
  bool created() const { return created_; }
  void* data() const { return data_; }
  // The mapped size: the object's whole size, at least the size asked for.
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
  std::string path_;
  std::string folder_;
};

// A data section of an executable flagged shared: the same bytes in every process that runs
// that executable file on this machine, zero-filled while no such process holds it (a
// section lives while any process of the image runs, as it does on Windows). Each holder
// keeps `out` open for as long as it uses the bytes. 0 or an open's code.
uint32_t OpenImageSharedSection(std::string_view section_name, size_t size, SharedMemory* out);
// The same for the executable at `image_host_path` (tests look into a helper's section).
uint32_t OpenImageSharedSection(std::string_view section_name, size_t size,
                                const std::string& image_host_path, SharedMemory* out);

// Process-shared counting semaphore (maximum 2147483647 by default).
class NamedSemaphore {
 public:
  uint32_t Open(std::string_view full_name, uint32_t initial = 0, uint32_t maximum = 2147483647u);
  void Close() { mem_.Close(); }
  bool valid() const { return mem_.valid(); }
  // Adds n at once; false (nothing added) when that would pass the maximum.
  bool Post(uint32_t n = 1);
  // kWaitObject0 when a count was taken, kWaitTimeout (258) on time-out, anything else an
  // error. timeout_ms < 0 waits forever; the clock is monotonic.
  uint32_t Wait(int64_t timeout_ms);

 private:
  SharedMemory mem_;
};

constexpr uint32_t kWaitTimedOut = 258;

// Short-held named mutex: a robust process-shared recursive mutex inside a mapping. When its
// owner died holding it, the next Lock takes it over and reports kWaitAbandoned, like
// WAIT_ABANDONED on Windows.
class NamedMutex {
 public:
  uint32_t Open(std::string_view full_name);
  void Close() { mem_.Close(); }
  bool valid() const { return mem_.valid(); }
  // kWaitObject0, kWaitAbandoned (owned now), kWaitTimedOut or kWaitFailed.
  uint32_t Lock(int64_t timeout_ms = -1);
  // False when the calling thread does not own it.
  bool Unlock();
  // The thread id of its holder (in whichever process), 0 while it is free. A snapshot: the
  // holder may let go at any moment.
  uint32_t Holder() const;

 private:
  SharedMemory mem_;
};

// A table of short-held mutexes in one named mapping (one per slot of a shared table, say),
// each with NamedMutex's rules except that it is not recursive: a dead owner's mutex is
// reported abandoned to the next locker, which owns it then. Thread-safe.
class MutexTable {
 public:
  uint32_t Open(std::string_view full_name, uint32_t count);
  void Close() { mem_.Close(); }
  bool valid() const { return mem_.valid(); }
  uint32_t count() const { return count_; }
  // kWaitObject0, kWaitAbandoned (owned now), kWaitTimedOut (timeout_ms >= 0 passed: a
  // holder that does not let go, such as a stopped process) or kWaitFailed.
  uint32_t Lock(uint32_t index, int64_t timeout_ms = -1);
  // As Lock, or kWaitTimedOut at once when another thread owns it.
  uint32_t TryLock(uint32_t index);
  bool Unlock(uint32_t index);

 private:
  SharedMemory mem_;
  uint32_t count_ = 0;
};

// Removes the files of the objects folder (both namespaces, every kind above) that no process
// holds any more. Objects that are held are left alone; serialised with every open and close.
void RemoveAbandonedObjects();

// The files of the objects folder, held or not, as "Global/<file>" and "Local/<file>".
std::vector<std::string> ListObjectFiles();

}  // namespace platform
