#include "platform/shm/shm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/core/exit_release.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {
namespace {

// Longest escaped name kept as it is; longer ones are cut and get a digest, so every name
// fits the host's 255-byte file names.
constexpr size_t kMaxPlainName = 180;

// FNV-1a: a short, stable digest of a name.
uint64_t Fnv1a64(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string EscapeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = c > 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '%' && !(i == 0 && c == '.');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() > kMaxPlainName) {
    char digest[24];
    std::snprintf(digest, sizeof digest, "~%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
    out.resize(kMaxPlainName);
    out += digest;
  }
  return out;
}

// ObjectsFolder() resolves and creates the folder on every call; the result is kept per
// machine root, and dropped when the folder vanished (a test removed its root).
std::mutex g_folder_mu;
std::string g_folder_root;
std::string g_folder;

std::string ObjectsFolderCached(bool refresh) {
  std::string root = MachineRoot();
  std::lock_guard lk(g_folder_mu);
  if (refresh || root != g_folder_root || g_folder.empty()) {
    g_folder = ObjectsFolder();
    g_folder_root = root;
  }
  return g_folder;
}

std::string NamespaceFolder(bool global, bool refresh = false) {
  return ObjectsFolderCached(refresh) + (global ? "/Global" : "/Local");
}

// Exclusive flock on a namespace folder for the duration of an open, a reset or a last
// close. A fresh descriptor each time, so threads of one process exclude each other too.
class FolderGuard {
 public:
  explicit FolderGuard(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when the file at `path` is the one open on fd.
bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Now on CLOCK plus timeout_ms, as the timed waits take it.
timespec Deadline(clockid_t clock, int64_t timeout_ms) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += (timeout_ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

timespec MonotonicDeadline(int64_t timeout_ms) { return Deadline(CLOCK_MONOTONIC, timeout_ms); }

struct SemaphoreBlock {
  sem_t sem;
  uint32_t maximum;
};

struct MutexBlock {
  pthread_mutex_t mutex;
};

// Kinds of object files kept by SharedMemory (and so by the semaphores and mutexes on it).
constexpr std::string_view kSharedKinds[] = {"shm", "sem", "mtx", "mtxt", "section"};

void InitRobustMutex(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (recursive) ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  ::pthread_mutex_init(m, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

// Result of a robust lock call as a wait result.
uint32_t LockResult(pthread_mutex_t* m, int rc) {
  switch (rc) {
    case 0:
      return kWaitObject0;
    case EOWNERDEAD:
      // The owner died holding it: we own it now, and the mutex stays usable.
      ::pthread_mutex_consistent(m);
      return kWaitAbandoned;
    case ETIMEDOUT:
    case EBUSY:
      return kWaitTimedOut;
    default:
      return kWaitFailed;
  }
}

// Locks a robust mutex within timeout_ms (< 0: no limit). The common case, a free mutex, is
// taken at once; the timed wait measures on the real-time clock, which the thread checkers
// know (they do not know a lock taken with pthread_mutex_clocklock).
uint32_t TimedLock(pthread_mutex_t* m, int64_t timeout_ms) {
  if (timeout_ms < 0) return LockResult(m, ::pthread_mutex_lock(m));
  int rc = ::pthread_mutex_trylock(m);
  if (rc != EBUSY) return LockResult(m, rc);
  const timespec deadline = Deadline(CLOCK_REALTIME, timeout_ms);
  return LockResult(m, ::pthread_mutex_timedlock(m, &deadline));
}

// Marks are byte-range locks owned by the open file description, far above any content.
constexpr off_t kMarkBase = off_t{1} << 40;

bool MarkLock(int fd, short type, uint32_t index, int cmd, struct flock* out = nullptr) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkBase + index;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, cmd, &fl) == 0) {
      if (out) *out = fl;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

ObjectName ParseObjectName(std::string_view full_name) {
  auto has_prefix = [&](std::string_view prefix) {
    return full_name.size() >= prefix.size() && EqualsNoCase(full_name.substr(0, prefix.size()), prefix);
  };
  if (has_prefix("Global\\")) return {true, std::string(full_name.substr(7))};
  if (has_prefix("Local\\")) return {false, std::string(full_name.substr(6))};
  return {false, std::string(full_name)};
}

std::string ObjectHostPath(std::string_view kind, std::string_view full_name) {
  ObjectName n = ParseObjectName(full_name);
  return NamespaceFolder(n.global) + "/" + std::string(kind) + "." + EscapeName(n.name);
}

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    created_ = other.created_;
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
    other.fd_ = -1;
    other.data_ = nullptr;
    other.size_ = 0;
    other.created_ = false;
  }
  return *this;
}

uint32_t SharedMemory::Open(std::string_view full_name, size_t size, const Initializer& init,
                            std::string_view kind) {
  Close();
  ObjectName n = ParseObjectName(full_name);
  if (n.name.empty() || size == 0) return kShmInvalidParameter;
  std::string folder = NamespaceFolder(n.global);
  std::string path = folder + "/" + std::string(kind) + "." + EscapeName(n.name);

  auto guard = std::make_unique<FolderGuard>(folder);
  if (!guard->ok()) {
    folder = NamespaceFolder(n.global, true);
    path = folder + "/" + std::string(kind) + "." + EscapeName(n.name);
    guard = std::make_unique<FolderGuard>(folder);
    if (!guard->ok()) return Win32ErrorFromErrno(errno);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EACCES || errno == EPERM || errno == ELOOP ? kShmAccessDenied : Win32ErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kShmAccessDenied;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);

  bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  size_t mapped = size;
  if (alone) {
    // No holder: whatever the file holds was left by processes that are gone.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return kShmOutOfMemory;
    }
  } else {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return kShmAccessDenied;
    }
    if (static_cast<uint64_t>(st.st_size) < size) {
      ::close(fd);
      return kShmInvalidParameter;
    }
    mapped = static_cast<size_t>(st.st_size);
  }
  void* mem = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    if (alone) ::unlink(path.c_str());
    ::close(fd);
    return kShmOutOfMemory;
  }
  if (alone) {
    if (init) init(mem, mapped);
    // Still under the folder guard, so nobody can take the exclusive lock in between.
    ::flock(fd, LOCK_SH);
  }
  guard.reset();  // the exit step takes the guard under the steps' lock: never the other way
  fd_ = fd;
  data_ = mem;
  size_ = mapped;
  created_ = alone;
  path_ = std::move(path);
  folder_ = std::move(folder);
  // Let go at the process's normal end, as the last close would.
  AddExitRelease(fd, [fd, path = path_, folder = folder_] {
    FolderGuard exit_guard(folder);
    if (!exit_guard.ok() || !SameFile(fd, path)) return;
    // Alone among the holders (under the guard nobody else can test for that meanwhile):
    // the object goes. Otherwise this process stops counting as a holder here and now, as a
    // close would, so that another holder ending at the same moment finds itself the last.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(path.c_str());
    else
      ::flock(fd, LOCK_UN);
  });
  return kShmOk;
}

void SharedMemory::Detach() {
  data_ = nullptr;  // the mapping stays for the rest of the process
  Close();
}

bool SharedMemory::TryTakeMark(uint32_t index) {
  return fd_ >= 0 && MarkLock(fd_, F_WRLCK, index, F_OFD_SETLK);
}

void SharedMemory::ReleaseMark(uint32_t index) {
  if (fd_ >= 0) MarkLock(fd_, F_UNLCK, index, F_OFD_SETLK);
}

bool SharedMemory::MarkHeldElsewhere(uint32_t index) const {
  struct flock fl {};
  if (fd_ < 0 || !MarkLock(fd_, F_WRLCK, index, F_OFD_GETLK, &fl)) return false;
  return fl.l_type != F_UNLCK;
}

void SharedMemory::Close() {
  if (fd_ < 0) return;
  RemoveExitRelease(fd_);
  if (data_) ::munmap(data_, size_);
  {
    FolderGuard guard(folder_);
    // The last holder removes the file, unless it was removed already (by this process's
    // exit step) and the name may be another object's by now. A conversion that fails leaves
    // us unlocked, which is what closing is about anyway.
    if (guard.ok() && SameFile(fd_, path_) && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
    ::close(fd_);
  }
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  created_ = false;
  path_.clear();
  folder_.clear();
}

uint32_t OpenImageSharedSection(std::string_view section_name, size_t size,
                                const std::string& image_host_path, SharedMemory* out) {
  if (!out) return kShmInvalidParameter;
  char resolved[PATH_MAX];
  std::string image = ::realpath(image_host_path.c_str(), resolved) ? resolved : image_host_path;
  // The digest of the image's real path names the section: one per executable file.
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(Fnv1a64(image)));
  std::string name = "Global\\" + std::string(section_name) + "." + digest;
  return out->Open(name, size, {}, "section");
}

uint32_t OpenImageSharedSection(std::string_view section_name, size_t size, SharedMemory* out) {
  return OpenImageSharedSection(section_name, size, "/proc/self/exe", out);
}

uint32_t NamedSemaphore::Open(std::string_view full_name, uint32_t initial, uint32_t maximum) {
  if (maximum == 0 || maximum > 2147483647u || initial > maximum) return kShmInvalidParameter;
  uint32_t rc = mem_.Open(full_name, sizeof(SemaphoreBlock), [&](void* data, size_t) {
    auto* block = static_cast<SemaphoreBlock*>(data);
    ::sem_init(&block->sem, 1, initial);
    block->maximum = maximum;
  }, "sem");
  return rc;
}

bool NamedSemaphore::Post(uint32_t n) {
  if (!mem_.valid()) return false;
  auto* block = static_cast<SemaphoreBlock*>(mem_.data());
  int value = 0;
  ::sem_getvalue(&block->sem, &value);
  if (static_cast<uint64_t>(value) + n > block->maximum) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (::sem_post(&block->sem) != 0) return false;
  }
  return true;
}

uint32_t NamedSemaphore::Wait(int64_t timeout_ms) {
  if (!mem_.valid()) return kWaitFailed;
  auto* block = static_cast<SemaphoreBlock*>(mem_.data());
  if (timeout_ms < 0) {
    while (::sem_wait(&block->sem) != 0) {
      if (errno != EINTR) return kWaitFailed;
    }
    return kWaitObject0;
  }
  timespec deadline = MonotonicDeadline(timeout_ms);
  while (::sem_clockwait(&block->sem, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return kWaitTimedOut;
    if (errno != EINTR) return kWaitFailed;
  }
  return kWaitObject0;
}

uint32_t NamedMutex::Open(std::string_view full_name) {
  return mem_.Open(full_name, sizeof(MutexBlock), [](void* data, size_t) {
    InitRobustMutex(&static_cast<MutexBlock*>(data)->mutex, true);
  }, "mtx");
}

uint32_t NamedMutex::Lock(int64_t timeout_ms) {
  if (!mem_.valid()) return kWaitFailed;
  return TimedLock(&static_cast<MutexBlock*>(mem_.data())->mutex, timeout_ms);
}

bool NamedMutex::Unlock() {
  if (!mem_.valid()) return false;
  return ::pthread_mutex_unlock(&static_cast<MutexBlock*>(mem_.data())->mutex) == 0;
}

uint32_t NamedMutex::Holder() const {
  if (!mem_.valid()) return 0;
  // A robust mutex's lock word holds its owner's thread id (the kernel's robust-futex
  // convention, which is what lets the kernel mark it when the owner dies).
  int& word = static_cast<MutexBlock*>(mem_.data())->mutex.__data.__lock;
  return static_cast<uint32_t>(std::atomic_ref<int>(word).load(std::memory_order_relaxed)) & FUTEX_TID_MASK;
}

uint32_t MutexTable::Open(std::string_view full_name, uint32_t count) {
  count_ = 0;
  if (count == 0) return kShmInvalidParameter;
  uint32_t rc = mem_.Open(full_name, sizeof(pthread_mutex_t) * count, [count](void* data, size_t) {
    auto* m = static_cast<pthread_mutex_t*>(data);
    for (uint32_t i = 0; i < count; ++i) InitRobustMutex(&m[i], false);
  }, "mtxt");
  if (rc == kShmOk) count_ = count;
  return rc;
}

uint32_t MutexTable::Lock(uint32_t index, int64_t timeout_ms) {
  if (!mem_.valid() || index >= count_) return kWaitFailed;
  return TimedLock(static_cast<pthread_mutex_t*>(mem_.data()) + index, timeout_ms);
}

uint32_t MutexTable::TryLock(uint32_t index) {
  if (!mem_.valid() || index >= count_) return kWaitFailed;
  auto* m = static_cast<pthread_mutex_t*>(mem_.data()) + index;
  return LockResult(m, ::pthread_mutex_trylock(m));
}

bool MutexTable::Unlock(uint32_t index) {
  if (!mem_.valid() || index >= count_) return false;
  return ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mem_.data()) + index) == 0;
}

void RemoveAbandonedObjects() {
  for (bool global : {true, false}) {
    std::string folder = NamespaceFolder(global);
    FolderGuard guard(folder);
    if (!guard.ok()) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    while (dirent* e = ::readdir(dir)) {
      std::string_view file = e->d_name;
      bool ours = false;
      for (std::string_view kind : kSharedKinds)
        ours = ours || (file.size() > kind.size() && file.substr(0, kind.size()) == kind && file[kind.size()] == '.');
      if (!ours) continue;
      std::string path = folder + "/" + std::string(file);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat st {};
      // Every holder keeps a shared flock: one that can be had exclusively has none.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(path.c_str());
      ::close(fd);
    }
    ::closedir(dir);
  }
}


std::vector<std::string> ListObjectFiles() {
  std::vector<std::string> out;
  for (bool global : {true, false}) {
    DIR* dir = ::opendir(NamespaceFolder(global).c_str());
    if (!dir) continue;
    while (dirent* e = ::readdir(dir)) {
      std::string_view file = e->d_name;
      if (file != "." && file != "..") out.push_back(std::string(global ? "Global/" : "Local/") + std::string(file));
    }
    ::closedir(dir);
  }
  return out;
}

}  // namespace platform
