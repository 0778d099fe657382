// Cross-process building blocks of the message transport: named segments, mutexes and
// semaphores under the product's naming scheme, a condition made of a semaphore, a mutex and
// a shared waiting count, a waiter (condition + lock + process-local quit flag), a spin lock
// with the fixed back-off rule, the connection-id counter and the channel head.
//
// Objects are owned by the channel object that opened them and used by one thread at a time,
// except the waiters' quit flags, which any thread may set. Diagnostics go to stderr (the
// abandoned-mutex text to stdout); nothing here writes the program log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/shm/shm.h"

namespace ipc {

// "Global" or "Local" prefix of an object name.
std::string NamespacePrefix(bool global);

namespace shm {

struct handle {
  bool global = false;
  platform::SharedMemory mem;
  void* addr = nullptr;
  size_t requested = 0;
  std::string name;
  size_t mapped = 0;
};

// Creates or opens the segment P + "\__IPC_SHM__" + name (an existing one keeps its size).
bool acquire(handle& h, const std::string& name, size_t size, bool global);
// The mapped address, or null.
void* get_mem(handle& h);
void release(handle& h);

}  // namespace shm

// How long the transport waits for a lock that another thread or process holds, in
// milliseconds. Such locks are held for moments, but a process that is stopped (SIGSTOP, a
// debugger) holds its lock for as long as it is stopped; past this wait a send fails and says
// so, and a receiver or a clean-up steps over the slot for now. Default 500; -1 waits forever.
// Process-wide, thread-safe.
void SetLockWaitMs(int64_t ms);
int64_t LockWaitMs();

// Fixed back-off of spin locks and compare-and-swap loops: 4 immediate retries, then 12
// processor pauses, 16 yields, then 1 ms sleeps.
class Backoff {
 public:
  void operator()();

 private:
  unsigned k_ = 0;
};

// A 32-bit word in shared memory: 0 free, otherwise held (by the process whose id it holds);
// a word held by a process that no longer exists is taken over.
class ShmSpinLock {
 public:
  explicit ShmSpinLock(uint32_t* word) : word_(word) {}
  void lock();
  // As lock, but gives up (false) once timeout_ms have passed with the word held by another
  // process that still exists.
  bool lock_for(int64_t timeout_ms);
  void unlock();

 private:
  uint32_t* word_;
};

class ShmNamedMutex {
 public:
  ShmNamedMutex() = default;
  ShmNamedMutex(const ShmNamedMutex&) = delete;
  ShmNamedMutex& operator=(const ShmNamedMutex&) = delete;
  bool Open(const std::string& name);
  // Lets go of the mutex; the stuck-holder memo may still be reading its holder, so the
  // mapping goes with the last reference.
  void Close() { mutex_ = std::make_shared<platform::NamedMutex>(); }
  bool valid() const { return mutex_->valid(); }
  // Waits up to timeout_ms (-1: forever); an abandoned mutex is released and waited for
  // again. False on time-out or failure.
  bool Lock(int64_t timeout_ms);
  bool Lock() { return Lock(LockWaitMs()); }
  // As Lock(), but a thread that kept this mutex past one whole lock wait is remembered
  // (process-wide) as stuck for as long as it still holds this mutex: meanwhile, the call
  // gives up at once on this or any other mutex that thread holds, instead of waiting again.
  // So a process stopped while holding such locks (SIGSTOP, a debugger) costs this process
  // one lock wait, not one per call or per lock. Once this mutex is free or another thread's,
  // that thread is waited for again with the whole lock wait. False when not locked.
  bool LockUnlessStuck();
  bool Unlock();

 private:
  std::shared_ptr<platform::NamedMutex> mutex_ = std::make_shared<platform::NamedMutex>();
  std::string key_;  // machine root and name: the mutex's identity for the stuck-holder memo
};

class ShmNamedSemaphore {
 public:
  bool Open(const std::string& name);
  void Close() { sem_.Close(); }
  bool valid() const { return sem_.valid(); }
  bool Post(uint32_t count);
  // true when signalled within timeout_ms.
  bool Wait(int64_t timeout_ms);

 private:
  platform::NamedSemaphore sem_;
};

// The most waiters a broadcast posts for. The waiting count is the threads of every process
// that wait on the condition: a channel's receivers, and any number of writers waiting for
// room. No real set of peers has 65,536 threads waiting on one condition; a count above that
// was not counted by waiters (it was damaged or forged) and costs no more posts than this:
// some 0.7 ms of posting, and spare posts that an idle waiter goes through in about 10 ms of
// processor time.
constexpr int32_t kMostWaiters = 65536;

// The waiting count is changed only by atomic read-modify-writes, under the condition's
// mutex; when the mutex's holder is stuck (see ShmNamedMutex::LockUnlessStuck) the same
// atomic steps are taken without it. Other programs change the count under the mutex with
// plain writes, so a stuck holder of theirs that goes on may write back a value from before:
// that costs a spare post (a wake-up that finds nothing) or one waiter woken only by its
// time-out, never more.
class ShmCondition {
 public:
  bool Open(const std::string& name, bool global);
  void Close();
  bool valid() const { return valid_; }
  // The wait of a thread that holds `lock` while it checks what it waits for: counts itself,
  // releases `lock`, waits for the semaphore, locks `lock` again. On return *relocked tells
  // whether it is held again (it is not when its holder kept it past LockWaitMs). True only
  // when signalled and relocked.
  bool Wait(ShmNamedMutex& lock, int64_t timeout_ms, bool* relocked);
  // The same wait in steps, for a caller that lets go of its lock itself (or holds none):
  // Enter counts the thread, Await waits for a post (true) or the time-out; a thread that
  // entered and then does not wait, or whose wait timed out, leaves (Leave). Every change
  // announced after Enter posts for it.
  void Enter();
  bool Await(int64_t timeout_ms);
  void Leave();
  // Posts the semaphore once for each counted waiter, kMostWaiters at most, and zeroes the
  // count. With step_around_stuck_holder false the mutex is waited for on every call
  // (LockWaitMs) and a broadcast that cannot have it posts nothing, as other programs do.
  void Broadcast(bool step_around_stuck_holder = true);
  // Current waiting count (tests).
  int32_t waiting() const;

 private:
  int32_t* count() const;
  ShmNamedSemaphore sem_;
  ShmNamedMutex mutex_;
  shm::handle count_;
  bool valid_ = false;
};

// Waiting for a change that other processes announce, with the objects every program of the
// product uses: the condition and the lock. A waiting thread holds the lock while it checks
// what it waits for and counts itself in the condition, then lets the lock go and waits on
// the semaphore. An announcement, made after the change, locks and unlocks the lock and then
// broadcasts the condition, so it either comes before a waiter's check or finds it counted.
// When the channel gives the waiter an event (two 32-bit words in shared memory: an event
// count and a count of threads waiting on it, for processes that wait on that count), an
// announcement first adds 1 to the event count and wakes whoever waits on it. Neither
// waiting nor announcing waits twice for a lock whose holder is stuck (a process stopped in
// the middle of a wait, say): see ShmNamedMutex::LockUnlessStuck and ShmCondition.
class ShmWaiter {
 public:
  bool Open(const std::string& name, bool global);
  void Close();
  bool valid() const { return cond_.valid() && lock_.valid(); }
  // The event count and its waiting count, at `words` (8 bytes, aligned, in shared memory
  // that stays mapped as long as this waiter is used). This program raises only the event
  // count; the waiting count is read, never written.
  void AttachEvent(uint32_t* words) { event_ = words; }
  void Broadcast();
  // While quit is not set and pred() asks to wait, waits up to timeout_ms in all; false when
  // the time ran out.
  bool WaitWhile(const std::function<bool()>& pred, int64_t timeout_ms);
  void Quit();
  bool quit() const { return quit_.load(std::memory_order_acquire); }
  ShmCondition& condition() { return cond_; }

 private:
  ShmCondition cond_;
  ShmNamedMutex lock_;
  bool global_ = false;
  std::atomic<bool> quit_{false};
  uint32_t* event_ = nullptr;
};

// Process-wide: waiters that wait and announce with the condition and the lock alone, as the
// product's other programs do (the lock held while the predicate runs and across each wait's
// counting; no event count; every lock waited for up to LockWaitMs). For the peer program
// that stands in for those programs. Set before any channel is opened.
void SetPlainWaiters(bool plain);

// Objects a process keeps to its end (the connection-id counter, the chunk storages). When
// the process ends normally they are let go (their memory stays mapped for threads still
// running) and what nobody holds any more is removed from the objects folder, so nothing of
// the product's messaging outlives its last process. Thread-safe.
void KeepUntilExit(shm::handle* h);
// Removes the objects of the current machine's folder that no process holds (left by
// processes that were killed).
void RemoveAbandonedObjects();

// The machine-wide connection-id counter, mapped once per process (and machine root).
// Always in the Global namespace, so connection ids are unique across namespaces and the
// own-message check of a receiver never matches another process's channel.
uint32_t* ConnectionIdCounter(bool global);
// The machine-wide counter from which every message put into a chunk draws its generation
// (segment "__CHUNK_GEN__", Global, 4 bytes), mapped once per process and kept to its end,
// like the connection-id counter. Every process that holds a channel holds it, so it lives
// as long as any queue record can still name a generation: a generation is never handed out
// twice while a record can still ask for it, whatever happens to the chunk storages (a
// storage whose last holder went is new and zero for its next opener).
uint32_t* ChunkGenerationCounter();

class ShmConnectionHead {
 public:
  ShmConnectionHead(const std::string& name, bool global);
  ~ShmConnectionHead();
  ShmConnectionHead(const ShmConnectionHead&) = delete;
  ShmConnectionHead& operator=(const ShmConnectionHead&) = delete;

  const std::string& name() const { return name_; }
  uint32_t connection_id() const { return connection_id_; }
  ShmWaiter& cc_waiter() { return cc_; }
  ShmWaiter& wt_waiter() { return wt_; }
  ShmWaiter& rd_waiter() { return rd_; }
  // The channel's message-id counter, or null when it is not mapped.
  uint32_t* acc();

 private:
  std::string name_;
  uint32_t connection_id_ = 0;
  ShmWaiter cc_, wt_, rd_;
  shm::handle acc_;
};

}  // namespace ipc
