#include "src/ipc/shm_primitives.h"

#include <errno.h>
#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/machine.h"
#include "platform/mutex/held_mutex.h"
#include "platform/process/process.h"

namespace ipc {

std::string NamespacePrefix(bool global) { return global ? "Global" : "Local"; }

namespace shm {

bool acquire(handle& h, const std::string& name, size_t size, bool global) {
  if (h.mem.valid()) release(h);
  if (name.empty()) {
    std::fprintf(stderr, "fail acquire: name is empty\n");
    return false;
  }
  std::string full = NamespacePrefix(global) + "\\__IPC_SHM__" + name;
  uint32_t rc = h.mem.Open(full, size);
  if (rc != platform::kShmOk) {
    std::fprintf(stderr, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n", static_cast<int>(rc), full.c_str());
    return false;
  }
  h.global = global;
  h.name = name;
  h.requested = size;
  h.addr = nullptr;
  h.mapped = 0;
  return true;
}

void* get_mem(handle& h) {
  if (!h.mem.valid()) {
    std::fprintf(stderr, "fail get_mem: invalid id (null)\n");
    return nullptr;
  }
  if (!h.addr) {
    h.addr = h.mem.data();
    h.mapped = h.mem.size();
  }
  return h.addr;
}

void release(handle& h) {
  if (!h.mem.valid()) return;
  h.mem.Close();
  h.addr = nullptr;
  h.mapped = 0;
  h.requested = 0;
  h.name.clear();
}

}  // namespace shm

namespace {
std::atomic<int64_t> g_lock_wait_ms{500};
}  // namespace

void SetLockWaitMs(int64_t ms) { g_lock_wait_ms.store(ms); }
int64_t LockWaitMs() { return g_lock_wait_ms.load(); }

void Backoff::operator()() {
  if (k_ < 4) {
  } else if (k_ < 16) {
    _mm_pause();
  } else if (k_ < 32) {
    ::sched_yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  ++k_;
}

void ShmSpinLock::lock() {
  // The word holds the owner's process id (any value but 0 means held), so a lock whose
  // owner was killed can be taken over instead of wedging every process for good.
  std::atomic_ref<uint32_t> w(*word_);
  const uint32_t me = platform::CurrentProcessId();
  Backoff backoff;
  for (unsigned attempt = 0;; ++attempt) {
    uint32_t expected = 0;
    if (w.compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
    if (attempt >= 64 && attempt % 64 == 0 && expected != 0 && expected != me &&
        !platform::OpenProcess(expected).has_value() &&
        w.compare_exchange_strong(expected, me, std::memory_order_acquire))
      return;
    backoff();
  }
}

bool ShmSpinLock::lock_for(int64_t timeout_ms) {
  if (timeout_ms < 0) {
    lock();
    return true;
  }
  std::atomic_ref<uint32_t> w(*word_);
  const uint32_t me = platform::CurrentProcessId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Backoff backoff;
  for (unsigned attempt = 0;; ++attempt) {
    uint32_t expected = 0;
    if (w.compare_exchange_weak(expected, me, std::memory_order_acquire)) return true;
    if (attempt >= 64 && attempt % 64 == 0 && expected != 0 && expected != me &&
        !platform::OpenProcess(expected).has_value() &&
        w.compare_exchange_strong(expected, me, std::memory_order_acquire))
      return true;
    if (attempt % 16 == 15 && std::chrono::steady_clock::now() >= deadline) return false;
    backoff();
  }
}

void ShmSpinLock::unlock() { std::atomic_ref<uint32_t>(*word_).store(0, std::memory_order_release); }

bool ShmNamedMutex::Open(const std::string& name) {
  auto mutex = std::make_shared<platform::NamedMutex>();
  uint32_t rc = mutex->Open(name);
  if (rc != platform::kShmOk) {
    std::fprintf(stderr, "fail CreateMutex[%lu]: %s\n", static_cast<unsigned long>(rc), name.c_str());
    mutex_ = std::make_shared<platform::NamedMutex>();
    return false;
  }
  mutex_ = std::move(mutex);
  key_ = platform::MachineRoot() + '\n' + name;
  return true;
}

namespace {

// A thread found holding a mutex past a whole lock wait, and that mutex (a reference that
// does not keep it open: one closed here ends the verdict).
struct StuckHolder {
  uint32_t thread = 0;
  std::weak_ptr<const platform::NamedMutex> mutex;
};

// Mutexes whose holder kept them past a whole lock wait: key -> that holder. A verdict holds
// only while the holder still holds the mutex it was found stuck on; it goes once that mutex
// is seen free or held by another thread. A thread with a verdict that holds is stuck as a
// whole (a stopped process): any other mutex it holds is not waited for either.
struct StuckHolders {
  std::mutex mu;
  std::unordered_map<std::string, StuckHolder> holder;  // guarded by mu
  std::atomic<size_t> size{0};
};

StuckHolders& Stuck() {
  static auto* stuck = new StuckHolders();  // used until the process's very end
  return *stuck;
}

void ForgetStuck(const std::string& key) {
  StuckHolders& s = Stuck();
  if (s.size.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lk(s.mu);
  s.holder.erase(key);
  s.size.store(s.holder.size(), std::memory_order_relaxed);
}

// Whether `thread` still holds a mutex it was found stuck on. Verdicts whose mutex has been
// let go by their thread since are forgotten on the way. Caller holds s.mu.
bool IsStuckLocked(StuckHolders& s, uint32_t thread) {
  bool stuck = false;
  for (auto it = s.holder.begin(); it != s.holder.end();) {
    const std::shared_ptr<const platform::NamedMutex> mutex = it->second.mutex.lock();
    if (!mutex || mutex->Holder() != it->second.thread) {
      it = s.holder.erase(it);
      continue;
    }
    stuck = stuck || it->second.thread == thread;
    ++it;
  }
  s.size.store(s.holder.size(), std::memory_order_relaxed);
  return stuck;
}

}  // namespace

bool ShmNamedMutex::LockUnlessStuck() {
  if (Lock(0)) {
    ForgetStuck(key_);
    return true;
  }
  const uint32_t holder = mutex_->Holder();
  StuckHolders& s = Stuck();
  if (holder != 0 && s.size.load(std::memory_order_relaxed) != 0) {
    std::lock_guard lk(s.mu);
    if (IsStuckLocked(s, holder)) return false;
  }
  if (Lock()) {
    ForgetStuck(key_);
    return true;
  }
  if (const uint32_t still = mutex_->Holder(); still != 0) {
    std::lock_guard lk(s.mu);
    s.holder[key_] = {still, mutex_};
    s.size.store(s.holder.size(), std::memory_order_relaxed);
  }
  return false;
}

bool ShmNamedMutex::Lock(int64_t timeout_ms) {
  for (;;) {
    uint32_t r = mutex_->Lock(timeout_ms);
    if (r == platform::kWaitObject0) return true;
    if (r == platform::kWaitAbandoned) {
      std::printf("fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n", 0ul);
      std::fflush(stdout);
      mutex_->Unlock();
      continue;
    }
    if (r == platform::kWaitTimedOut) return false;
    std::fprintf(stderr, "fail WaitForSingleObject[%lu]: 0x%08X\n", static_cast<unsigned long>(errno), r);
    return false;
  }
}

bool ShmNamedMutex::Unlock() {
  if (!mutex_->Unlock()) {
    std::fprintf(stderr, "fail ReleaseMutex[%lu]\n", 288ul);  // ERROR_NOT_OWNER
    return false;
  }
  return true;
}

bool ShmNamedSemaphore::Open(const std::string& name) {
  uint32_t rc = sem_.Open(name, 0, 2147483647u);
  if (rc != platform::kShmOk) {
    std::fprintf(stderr, "fail CreateSemaphore[%lu]: %s\n", static_cast<unsigned long>(rc), name.c_str());
    return false;
  }
  return true;
}

bool ShmNamedSemaphore::Post(uint32_t count) {
  if (!sem_.Post(count)) {
    std::fprintf(stderr, "fail ReleaseSemaphore[%lu]\n", 298ul);  // ERROR_TOO_MANY_POSTS
    return false;
  }
  return true;
}

bool ShmNamedSemaphore::Wait(int64_t timeout_ms) { return sem_.Wait(timeout_ms) == platform::kWaitObject0; }

bool ShmCondition::Open(const std::string& name, bool global) {
  Close();
  std::string p = NamespacePrefix(global);
  if (!sem_.Open(p + "\\_cond_sem_" + name)) return false;
  if (!mutex_.Open(p + "\\_cond_lock_" + name)) {
    sem_.Close();
    return false;
  }
  if (!shm::acquire(count_, "_cond_shm_" + name, sizeof(int32_t), global) || !shm::get_mem(count_)) {
    shm::release(count_);
    mutex_.Close();
    sem_.Close();
    return false;
  }
  valid_ = true;
  return true;
}

void ShmCondition::Close() {
  valid_ = false;
  shm::release(count_);
  mutex_.Close();
  sem_.Close();
}

int32_t* ShmCondition::count() const { return static_cast<int32_t*>(count_.addr); }

int32_t ShmCondition::waiting() const {
  return valid_ ? std::atomic_ref<int32_t>(*count()).load() : 0;
}

namespace {

std::atomic<bool> g_plain_waiters{false};

// A thread that counts itself: a negative count (a post is left over from a wait that timed
// out as a broadcast zeroed the count) becomes 1, as every program does it. A count written
// at the top of its range from outside stays there rather than wrap (a broadcast posts for
// no more than kMostWaiters of it anyway).
void CountIn(std::atomic_ref<int32_t> c) {
  int32_t n = c.load();
  while (!c.compare_exchange_weak(n, n < 0 ? 1 : n == INT32_MAX ? n : n + 1)) {
  }
}

// The waiters counted until now, leaving 0; nothing when none. Anyone who can open the
// count can write it: a count above kMostWaiters, which no real set of waiters reaches, is
// taken whole but posts only for that many, so it costs neither a long broadcast nor a
// semaphore full of posts that wake every later wait for nothing.
int32_t TakeCounted(std::atomic_ref<int32_t> c) {
  int32_t n = c.load();
  while (n >= 1 && !c.compare_exchange_weak(n, 0)) {
  }
  if (n > kMostWaiters) {
    std::fprintf(stderr, "fail: broadcast, waiting count = %d\n", static_cast<int>(n));
    return kMostWaiters;
  }
  return n;
}

}  // namespace

void SetPlainWaiters(bool plain) { g_plain_waiters.store(plain); }

bool ShmCondition::Wait(ShmNamedMutex& lock, int64_t timeout_ms, bool* relocked_out) {
  *relocked_out = true;
  if (!valid_) return false;
  std::atomic_ref<int32_t> c(*count());
  if (!mutex_.Lock()) return false;
  CountIn(c);
  mutex_.Unlock();
  // The count was raised before the lock is released, so a broadcast that follows any
  // change made under the lock posts for this waiter: no wake-up is lost in between.
  lock.Unlock();
  bool signalled = sem_.Wait(timeout_ms);
  bool relocked = lock.Lock();
  *relocked_out = relocked;
  if (!signalled && mutex_.Lock()) {
    c.fetch_sub(1);
    mutex_.Unlock();
  }
  return signalled && relocked;
}

void ShmCondition::Enter() {
  if (!valid_) return;
  std::atomic_ref<int32_t> c(*count());
  const bool locked = mutex_.LockUnlessStuck();
  CountIn(c);
  if (locked) mutex_.Unlock();
  // Whatever the waiter checks next is read after its count is visible to every announcer,
  // and each announcer changes what it announces before it reads the count (Broadcast).
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool ShmCondition::Await(int64_t timeout_ms) { return valid_ && sem_.Wait(timeout_ms); }

void ShmCondition::Leave() {
  if (!valid_) return;
  // When a broadcast took this waiter's count meanwhile, the count goes to -1 and the
  // semaphore keeps the post made for it: the next waiter to count itself wakes once for
  // nothing, as after a wait that timed out.
  const bool locked = mutex_.LockUnlessStuck();
  std::atomic_ref<int32_t>(*count()).fetch_sub(1);
  if (locked) mutex_.Unlock();
}

void ShmCondition::Broadcast(bool step_around_stuck_holder) {
  if (!valid_) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::atomic_ref<int32_t> c(*count());
  if (!step_around_stuck_holder) {
    if (!mutex_.Lock()) return;
    if (int32_t n = TakeCounted(c); n >= 1) sem_.Post(static_cast<uint32_t>(n));
    mutex_.Unlock();
    return;
  }
  // Past a stuck holder the count is taken all the same: those counted wait for this post.
  const bool locked = mutex_.LockUnlessStuck();
  if (int32_t n = TakeCounted(c); n >= 1) sem_.Post(static_cast<uint32_t>(n));
  if (locked) mutex_.Unlock();
}

bool ShmWaiter::Open(const std::string& name, bool global) {
  quit_.store(false);
  global_ = global;
  if (!cond_.Open("_waiter_cond_" + name, global)) return false;
  // The only transport object without a namespace prefix.
  if (!lock_.Open("_waiter_lock_" + name)) {
    cond_.Close();
    return false;
  }
  return true;
}

void ShmWaiter::Close() {
  event_ = nullptr;
  cond_.Close();
  lock_.Close();
}

void ShmWaiter::Broadcast() {
  const bool plain = g_plain_waiters.load(std::memory_order_relaxed);
  if (event_ && !plain) {
    std::atomic_ref<uint32_t>(event_[0]).fetch_add(1);
    if (std::atomic_ref<uint32_t>(event_[1]).load() != 0)
      ::syscall(SYS_futex, &event_[0], FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  if (!valid()) return;
  if (plain) {
    if (lock_.Lock()) lock_.Unlock();
    cond_.Broadcast(false);
    return;
  }
  // A waiter that holds the lock has checked what it waits for and is about to count itself:
  // once the lock is free again it is counted, and the broadcast posts for it.
  if (lock_.LockUnlessStuck()) lock_.Unlock();
  cond_.Broadcast();
}

bool ShmWaiter::WaitWhile(const std::function<bool()>& pred, int64_t timeout_ms) {
  if (!valid()) return false;
  if (g_plain_waiters.load(std::memory_order_relaxed)) {
    // A lock held past LockWaitMs (its holder is stopped) ends the wait as a time-out would.
    if (!lock_.Lock()) return false;
    bool result = true, held = true;
    while (!quit() && pred()) {
      if (!cond_.Wait(lock_, timeout_ms, &held)) {
        result = false;
        break;
      }
    }
    if (held) lock_.Unlock();
    return result;
  }
  // As every program waits: the lock held while it checks and counts itself, so that an
  // announcer, which takes the lock after its change, either comes before the check or
  // finds the waiter counted. A lock whose holder is stuck is not waited for again: the
  // waiter then counts itself first and checks after, which is as safe (every change
  // announced after it counted posts for it) but leaves a spare post when the check finds
  // what it waited for just as an announcement takes its count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
  for (;;) {
    const bool held = lock_.LockUnlessStuck();
    if (quit() || !pred()) {
      if (held) lock_.Unlock();
      return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // Whole milliseconds, rounded up, so a wait never ends before its time.
    const int64_t ms = (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
    if (ms <= 0) {
      if (held) lock_.Unlock();
      return false;
    }
    cond_.Enter();
    if (held) {
      lock_.Unlock();
    } else if (quit() || !pred()) {
      cond_.Leave();
      return true;
    }
    // A post may be a spare one (see ShmCondition::Leave): the loop checks again.
    if (!cond_.Await(ms)) {
      cond_.Leave();
      return false;
    }
  }
}

void ShmWaiter::Quit() {
  quit_.store(true, std::memory_order_release);
  Broadcast();
}

namespace {

struct KeptObjects {
  std::mutex mu;
  std::vector<std::pair<std::string, shm::handle*>> handles;  // machine root, handle
};

KeptObjects& Kept() {
  static auto* kept = new KeptObjects();  // used by the exit handler, never destroyed
  return *kept;
}

void LetGoAtExit() {
  KeptObjects& k = Kept();
  std::lock_guard lk(k.mu);
  std::string root = platform::MachineRoot();
  bool here = false;
  for (auto& [handle_root, h] : k.handles) {
    here = here || handle_root == root;
    h->mem.Detach();
  }
  k.handles.clear();
  // Only the machine this process still works on: the roots of earlier ones (tests) are gone.
  if (here) RemoveAbandonedObjects();
}

}  // namespace

void KeepUntilExit(shm::handle* h) {
  KeptObjects& k = Kept();
  std::lock_guard lk(k.mu);
  static bool registered = std::atexit(LetGoAtExit) == 0;
  (void)registered;
  k.handles.emplace_back(platform::MachineRoot(), h);
}

void RemoveAbandonedObjects() {
  platform::RemoveAbandonedObjects();
  platform::RemoveAbandonedHeldMutexes();
}

namespace {

// A machine-wide 32-bit counter in the Global segment `name`, mapped once per process (and
// machine root) and kept to the end of the process.
uint32_t* MachineCounter(const char* name) {
  static std::mutex mu;
  static auto* counters = new std::map<std::pair<std::string, std::string>, shm::handle*>();
  auto key = std::make_pair(platform::MachineRoot(), std::string(name));
  std::lock_guard lk(mu);
  auto it = counters->find(key);
  if (it == counters->end()) {
    auto* h = new shm::handle();
    if (!shm::acquire(*h, name, sizeof(uint32_t), true) || !shm::get_mem(*h)) {
      delete h;
      return nullptr;
    }
    KeepUntilExit(h);
    it = counters->emplace(key, h).first;
  }
  return static_cast<uint32_t*>(it->second->addr);
}

}  // namespace

uint32_t* ConnectionIdCounter(bool /*global*/) {
  // The handles are kept to the end of the process, as the counter must outlive every channel.
  return MachineCounter("__CA_CONN__");
}

uint32_t* ChunkGenerationCounter() { return MachineCounter("__CHUNK_GEN__"); }

ShmConnectionHead::ShmConnectionHead(const std::string& name, bool global) : name_(name) {
  if (uint32_t* counter = ConnectionIdCounter(global))
    connection_id_ = std::atomic_ref<uint32_t>(*counter).fetch_add(1);
  // Every process with a channel holds the generation counter of chunk messages from here on,
  // so it cannot start again while a record that names a generation can still be read.
  ChunkGenerationCounter();
  if (name.empty()) return;
  cc_.Open("__CC_CONN__" + name, global);
  wt_.Open("__WT_CONN__" + name, global);
  rd_.Open("__RD_CONN__" + name, global);
  if (shm::acquire(acc_, "__AC_CONN__" + name, sizeof(uint32_t), global)) shm::get_mem(acc_);
}

ShmConnectionHead::~ShmConnectionHead() {
  shm::release(acc_);
  cc_.Close();
  wt_.Close();
  rd_.Close();
  name_.clear();
}

uint32_t* ShmConnectionHead::acc() { return static_cast<uint32_t*>(acc_.addr); }

}  // namespace ipc
