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
  bool Open(const std::string& name);
  void Close() { mutex_.Close(); }
  bool valid() const { return mutex_.valid(); }
  // Waits up to timeout_ms (-1: forever); an abandoned mutex is released and waited for
  // again. False on time-out or failure.
  bool Lock(int64_t timeout_ms);
  bool Lock() { return Lock(LockWaitMs()); }
  bool Unlock();

 private:
  platform::NamedMutex mutex_;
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

class ShmCondition {
 public:
  bool Open(const std::string& name, bool global);
  void Close();
  bool valid() const { return valid_; }
  // Caller holds `lock`; on return *relocked tells whether it is held again (it is not when
  // its holder kept it past LockWaitMs). True only when signalled and relocked.
  bool Wait(ShmNamedMutex& lock, int64_t timeout_ms, bool* relocked);
  void Broadcast();
  // Current waiting count (tests).
  int32_t waiting() const;

 private:
  int32_t* count() const;
  ShmNamedSemaphore sem_;
  ShmNamedMutex mutex_;
  shm::handle count_;
  bool valid_ = false;
};

// Waiting for a change that other processes announce. A waiter with an event (two 32-bit
// words in shared memory that every process of the channel maps: an event count and a count
// of the threads waiting on it) never locks anything to announce: Broadcast adds 1 to the
// event count and, when some thread waits, wakes the threads waiting on that word (a futex).
// A waiting thread counts itself, reads the event count, runs pred() and sleeps only while
// the count still holds the value it read, so an announcement made after it read the count
// is never missed. A process that is stopped (SIGSTOP, a debugger) in the middle of a wait
// therefore holds nothing that an announcer needs. A waiter without an event uses the
// condition and the lock.
class ShmWaiter {
 public:
  bool Open(const std::string& name, bool global);
  void Close();
  bool valid() const { return event_ != nullptr || (cond_.valid() && lock_.valid()); }
  // The event count and the waiting count, at `words` (8 bytes, aligned, in shared memory
  // that stays mapped as long as this waiter is used).
  void AttachEvent(uint32_t* words) { event_ = words; }
  void Broadcast();
  // While quit is not set and pred() asks to wait, waits (up to timeout_ms in all with an
  // event, per wait without); false when a wait timed out. Without an event the lock is held
  // while pred() runs and released on return.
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
