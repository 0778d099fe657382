#include "src/ipc/shm_channel.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "src/ipc/chunk_storage.h"

namespace ipc {
namespace {

constexpr uint64_t kEpochBits = 0xFF00000000000000ull;
constexpr uint64_t kEpochStep = 1ull << 56;
constexpr uint64_t kLowBits = 0xFFFFFFFFull;
constexpr size_t kSlotSize = 96;
// The event words of the three waiters (see ShmWaiter): event count, then waiting count.
constexpr size_t kReadersEvent = 68;
constexpr size_t kWritersEvent = 76;
constexpr size_t kConnectionsEvent = 84;
constexpr size_t kRecordSize = 80;
// Joining fragments holds at most this much per channel; beyond it the partial messages are
// given up, so forged sizes cannot make a receiver hoard memory.
constexpr size_t kMaxPartialBytes = 64u << 20;

template <class T>
std::atomic_ref<T> At(char* base, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}

std::atomic_ref<uint32_t> MaskOf(char* q) { return At<uint32_t>(q, 0); }
std::atomic_ref<uint32_t> WriteIndexOf(char* q) { return At<uint32_t>(q, 64); }
std::atomic_ref<uint64_t> EpochOf(char* q) { return At<uint64_t>(q, 128); }
// Generation of receiver bit i: bumped by each receiver that takes the bit.
std::atomic_ref<uint8_t> BitGenerationOf(char* q, int i) { return At<uint8_t>(q, 136 + static_cast<size_t>(i)); }
char* SlotOf(char* q, uint32_t w) { return q + 192 + kSlotSize * (w % kQueueSlots); }
std::atomic_ref<uint64_t> ReadCounterOf(char* slot) { return At<uint64_t>(slot, 80); }
std::atomic_ref<uint64_t> CommitOf(char* slot) { return At<uint64_t>(slot, 88); }

uint64_t NextCount(uint64_t rc) { return (((rc >> 32) + 1) & 0xFFFFFFull) << 32; }
// Commit flag of a complete record written at w.
uint64_t Complete(uint32_t w) { return ~static_cast<uint64_t>(w); }
// Commit flag of a record written at w once its last reader is done.
uint64_t Done(uint32_t w) { return static_cast<uint64_t>(w) + kQueueSlots; }

int BitIndex(uint32_t bit) { return __builtin_ctz(bit); }

bool Locked(uint32_t r) { return r == platform::kWaitObject0 || r == platform::kWaitAbandoned; }

// Holds one slot's mutex for a scope, waiting for it no longer than LockWaitMs: a holder that
// keeps it longer is stopped, and nobody waits for a stopped process.
class SlotLock {
 public:
  SlotLock(platform::MutexTable& t, uint32_t slot) : t_(t), slot_(slot), result_(t.Lock(slot, LockWaitMs())) {}
  ~SlotLock() {
    if (ok()) t_.Unlock(slot_);
  }
  bool ok() const { return Locked(result_); }
  // The previous owner died holding it (in the middle of a push, or of marking a read).
  bool abandoned() const { return result_ == platform::kWaitAbandoned; }
  bool timed_out() const { return result_ == platform::kWaitTimedOut; }

 private:
  platform::MutexTable& t_;
  uint32_t slot_;
  uint32_t result_;
};

// Drops `bits` from the readers a record still owes (its slot's mutex held); a complete
// record whose last reader goes is done. The bits it owed.
uint32_t DropReadBits(char* slot, uint32_t bits) {
  auto rc_ref = ReadCounterOf(slot);
  uint64_t rc = rc_ref.load();
  uint32_t low = static_cast<uint32_t>(rc & kLowBits);
  if ((low & bits) == 0) return 0;
  uint32_t left = low & ~bits;
  rc_ref.store((rc & kEpochBits) | NextCount(rc) | left);
  uint64_t commit = CommitOf(slot).load();
  if (left == 0 && (commit >> 32) == 0xFFFFFFFFu) CommitOf(slot).store(Done(static_cast<uint32_t>(~commit)));
  return low & bits;
}

// The chunk a storage record points at: number and message generation in data bytes 0..7.
void ChunkOfRecord(const char* slot, int32_t* number, uint32_t* generation) {
  std::memcpy(number, slot + 16, 4);
  std::memcpy(generation, slot + 20, 4);
}

}  // namespace

uint32_t ShmChannel::Readers::Of(char* queue, uint32_t connected) const {
  uint32_t targets = bits & connected;
  if (!started) return targets;
  for (int i = 0; i < 32; ++i)
    if ((targets & (1u << i)) && BitGenerationOf(queue, i).load() != generation[i]) targets &= ~(1u << i);
  return targets;
}

void ShmChannel::Readers::Keep(char* queue, uint32_t targets) {
  bits = targets;
  if (started) return;
  started = true;
  for (int i = 0; i < 32; ++i)
    if (targets & (1u << i)) generation[i] = BitGenerationOf(queue, i).load();
}

ShmChannel::ShmChannel(const std::string& name, bool global) : head_(name, global) {
  if (name.empty()) {
    std::fprintf(stderr, "fail open waiter: name is empty!\n");
    return;
  }
  std::string segment = "__QU_CONN__64__8__" + name;
  if (!shm::acquire(queue_handle_, segment, kQueueSegmentSize, global) || !shm::get_mem(queue_handle_) ||
      queue_handle_.mapped < kQueueSegmentSize) {
    std::fprintf(stderr, "fail acquire elems: %s\n", segment.c_str());
    shm::release(queue_handle_);
    return;
  }
  std::string locks = NamespacePrefix(global) + "\\_slot_locks_" + name;
  if (slot_locks_.Open(locks, kQueueSlots) != platform::kShmOk) {
    std::fprintf(stderr, "fail acquire elems: %s\n", locks.c_str());
    shm::release(queue_handle_);
    return;
  }
  queue_ = static_cast<char*>(queue_handle_.addr);
  // Announcing a push (or a read, or a connect) also counts an event in the queue segment,
  // for processes that wait on that count.
  head_.rd_waiter().AttachEvent(reinterpret_cast<uint32_t*>(queue_ + kReadersEvent));
  head_.wt_waiter().AttachEvent(reinterpret_cast<uint32_t*>(queue_ + kWritersEvent));
  head_.cc_waiter().AttachEvent(reinterpret_cast<uint32_t*>(queue_ + kConnectionsEvent));
  auto constructed = At<uint8_t>(queue_, 8);
  if (constructed.load() == 0) {
    uint32_t* spin_word = reinterpret_cast<uint32_t*>(queue_ + 4);
    ShmSpinLock spin(spin_word);
    spin.lock();
    if (constructed.load() == 0) {
      MaskOf(queue_).store(0);
      constructed.store(1);
    }
    spin.unlock();
  }
}

ShmChannel::~ShmChannel() {
  Disconnect();
  for (ShmWaiter* w : {&head_.rd_waiter(), &head_.wt_waiter(), &head_.cc_waiter()}) w->AttachEvent(nullptr);
  queue_ = nullptr;
  slot_locks_.Close();
  shm::release(queue_handle_);
}

uint32_t ShmChannel::receiver_mask() const { return queue_ ? MaskOf(queue_).load() : 0; }

bool ShmChannel::dropped() const {
  if (!queue_ || bit_ == 0) return false;
  if (lost_) return true;
  // Only this receiver, which holds the bit's mark, ever sets its bit again.
  if ((MaskOf(queue_).load() & bit_) == 0) return true;
  uint32_t ahead = WriteIndexOf(queue_).load() - cursor_;
  return ahead > kQueueSlots && ahead < 0x80000000u;
}

bool ShmChannel::pending() const { return queue_ && bit_ != 0 && WriteIndexOf(queue_).load() != cursor_; }

void ShmChannel::ForgetReaders(uint32_t bits) {
  for (uint32_t s = 0; s < kQueueSlots; ++s) {
    SlotLock lock(slot_locks_, s);
    if (!lock.ok()) continue;
    char* slot = queue_ + 192 + kSlotSize * s;
    uint32_t owed = static_cast<uint32_t>(ReadCounterOf(slot).load() & kLowBits) & bits;
    if (owed == 0) continue;
    // The chunk first, then the record: a process killed in between leaves the record owing
    // what the chunk no longer does (a later release changes nothing), never a chunk that
    // no record accounts for.
    if (slot[12]) {
      int32_t remain, number;
      uint32_t generation;
      std::memcpy(&remain, slot + 8, 4);
      ChunkOfRecord(slot, &number, &generation);
      int64_t n = static_cast<int64_t>(remain) + 64;
      if (n > 0 && static_cast<uint64_t>(n) <= kMaxMessageSize)
        release_storage(number, generation, static_cast<size_t>(n), owed);
    }
    DropReadBits(slot, owed);
  }
}

void ShmChannel::LeaveAsReceiver() {
  if (bit_ != 0 && queue_) {
    // Nothing is owed to this bit from here on; what it still owed goes back, and only then
    // may another receiver have the bit.
    MaskOf(queue_).fetch_and(~bit_);
    ForgetReaders(bit_);
    queue_handle_.mem.ReleaseMark(static_cast<uint32_t>(BitIndex(bit_)));
  }
  bit_ = 0;
  lost_ = false;
  stall_ = false;
  partials_.clear();
  partial_bytes_ = 0;
}

bool ShmChannel::ConnectReceiver() {
  if (bit_ != 0 && !dropped()) return true;
  LeaveAsReceiver();
  if (!queue_) return false;
  // A bit whose mark nobody holds belongs to no receiver. When it is still in the mask or
  // still owed a record, its receiver died without leaving (or was dropped and died before
  // it left): holding the mark, so that nobody takes the bit meanwhile, it leaves the mask
  // and whatever records still owe to it (and the chunks they keep for it) is released.
  uint32_t owing = 0;
  for (uint32_t s = 0; s < kQueueSlots; ++s)
    owing |= static_cast<uint32_t>(ReadCounterOf(queue_ + 192 + kSlotSize * s).load() & kLowBits);
  uint32_t suspects = owing | MaskOf(queue_).load(), gone = 0;
  for (uint32_t i = 0; i < 32; ++i)
    if ((suspects & (1u << i)) && queue_handle_.mem.TryTakeMark(i)) gone |= 1u << i;
  if (gone != 0) {
    MaskOf(queue_).fetch_and(~gone);
    ForgetReaders(gone);
  }
  // The lowest bit that is free: one just taken back, or one nobody had.
  uint32_t bit = 0, mask = MaskOf(queue_).load();
  for (uint32_t i = 0; i < 32 && bit == 0; ++i)
    if ((gone & (1u << i)) || (!(mask & (1u << i)) && queue_handle_.mem.TryTakeMark(i))) bit = 1u << i;
  for (uint32_t i = 0; i < 32; ++i)
    if ((gone & ~bit) & (1u << i)) queue_handle_.mem.ReleaseMark(i);
  // 32 receivers, or dropped ones that have not left yet.
  if (bit == 0) return false;
  // A message under way when the bit had another holder goes on to that holder only.
  BitGenerationOf(queue_, BitIndex(bit)).fetch_add(1);
  // The cursor is taken before the bit is set: a record claimed in between is not owed to
  // this receiver and is stepped over.
  cursor_ = WriteIndexOf(queue_).load();
  MaskOf(queue_).fetch_or(bit);
  bit_ = bit;
  head_.cc_waiter().Broadcast();
  return true;
}

bool ShmChannel::ConnectSender() {
  if (bit_ != 0) Disconnect();
  if (!queue_) return false;
  sender_.store(true);
  return true;
}

void ShmChannel::Disconnect() {
  LeaveAsReceiver();
  head_.cc_waiter().Quit();
  head_.wt_waiter().Quit();
  head_.rd_waiter().Quit();
}

ShmChannel::Pushed ShmChannel::Push(uint32_t msg_id, int32_t remain, const char* bytes, size_t count,
                                    const void* chunk, Readers& readers, bool force) {
  for (unsigned k = 0;; ++k) {
    const uint32_t w = WriteIndexOf(queue_).load();
    const uint32_t s = w % kQueueSlots;
    SlotLock lock(slot_locks_, s);
    if (lock.timed_out()) {
      std::fprintf(stderr, "fail: send, slot %u is held by a process that does not let go\n", s);
      return Pushed::kStalled;
    }
    if (!lock.ok()) return Pushed::kNoReceiver;
    // Every push goes through the mutex of the slot at the write index, so from here on this
    // is the only sender, and readers change the slot only under the same mutex.
    if (WriteIndexOf(queue_).load() != w) continue;
    char* slot = SlotOf(queue_, w);
    uint32_t cc = MaskOf(queue_).load();
    uint32_t targets = readers.Of(queue_, cc);
    if (targets == 0) return Pushed::kNoReceiver;
    uint64_t e = EpochOf(queue_).load();
    uint64_t rc = ReadCounterOf(slot).load();
    uint64_t commit = CommitOf(slot).load();
    uint32_t low = static_cast<uint32_t>(rc & kLowBits);
    const bool unread = commit == Complete(w - kQueueSlots);
    // A slot left by a sender that died in the middle of a push has no reader waiting on it.
    if (unread && (cc & low) != 0 && (rc & kEpochBits) == (e & kEpochBits) && !lock.abandoned()) {
      if (!force) return Pushed::kBusy;
      std::printf("force_push: k = %u, cc = %u, rem_cc = %u\n", k, cc, low);
      std::fflush(stdout);
      cc = MaskOf(queue_).fetch_and(~low) & ~low;
      e = EpochOf(queue_).fetch_add(kEpochStep) + kEpochStep;
      head_.rd_waiter().Broadcast();  // the dropped receivers find out at once
      targets = readers.Of(queue_, cc);
      if (targets == 0) return Pushed::kNoReceiver;
    }
    // What the old record's remaining readers (they will never read it now) held of a chunk
    // goes back first, so a sender that dies from here on loses nothing of it.
    if (slot[12] && low != 0 && commit != Done(w - kQueueSlots)) {
      int32_t old_remain, number;
      uint32_t generation;
      std::memcpy(&old_remain, slot + 8, 4);
      ChunkOfRecord(slot, &number, &generation);
      int64_t n = static_cast<int64_t>(old_remain) + 64;
      if (n <= 0)
        std::fprintf(stderr, "[clear_message] invalid msg size: %d\n", static_cast<int>(n));
      else if (static_cast<uint64_t>(n) <= kMaxMessageSize)
        release_storage(number, generation, static_cast<size_t>(n), low);
    }
    ReadCounterOf(slot).store((e & kEpochBits) | NextCount(rc) | targets);
    WriteIndexOf(queue_).store(w + 1);
    // The commit flag is invalid while the record changes, so a reader copying it at this
    // moment sees that its copy is torn.
    CommitOf(slot).store(0);
    std::atomic_thread_fence(std::memory_order_release);
    uint32_t cc_id = head_.connection_id();
    std::memcpy(slot + 0, &cc_id, 4);
    std::memcpy(slot + 4, &msg_id, 4);
    std::memcpy(slot + 8, &remain, 4);
    slot[12] = chunk ? 1 : 0;
    std::memset(slot + 16, 0, kSlotData);
    if (chunk) {
      const auto* c = static_cast<const Chunk*>(chunk);
      std::memcpy(slot + 16, &c->id, 4);
      std::memcpy(slot + 20, &c->generation, 4);
      PublishStorage(*c, static_cast<size_t>(remain) + kSlotData, targets);
    } else {
      std::memcpy(slot + 16, bytes, count);
    }
    CommitOf(slot).store(Complete(w), std::memory_order_release);
    readers.Keep(queue_, targets);
    return Pushed::kOk;
  }
}

bool ShmChannel::SlotBusy() {
  uint32_t cc = MaskOf(queue_).load();
  uint32_t w = WriteIndexOf(queue_).load();
  uint64_t rc = ReadCounterOf(SlotOf(queue_, w)).load();
  return (cc & static_cast<uint32_t>(rc & kLowBits)) != 0 &&
         (rc & kEpochBits) == (EpochOf(queue_).load() & kEpochBits);
}

bool ShmChannel::PushFragment(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, const void* chunk,
                              Readers& readers) {
  if (wait_for_room_ms_ > 0 && SlotBusy()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_for_room_ms_);
    while (SlotBusy() && std::chrono::steady_clock::now() < deadline)
      head_.wt_waiter().WaitWhile([&] { return SlotBusy(); }, 20);
  }
  Pushed pushed = Push(msg_id, remain, bytes, count, chunk, readers, false);
  if (pushed == Pushed::kBusy) {
    std::printf("force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<ssize_t>(msg_id), remain,
                static_cast<ssize_t>(count));
    std::fflush(stdout);
    pushed = Push(msg_id, remain, bytes, count, chunk, readers, true);
  }
  if (pushed != Pushed::kOk) return false;
  head_.rd_waiter().Broadcast();
  return true;
}

bool ShmChannel::Send(const void* data, size_t size) {
  if (!data || size == 0 || size > kMaxMessageSize) {
    std::fprintf(stderr, "fail: send(%p, %zd)\n", data, static_cast<ssize_t>(size));
    return false;
  }
  if (!queue_handle_.mem.valid()) {
    std::fprintf(stderr, "fail: send, queue_of(h) == nullptr\n");
    return false;
  }
  if (!queue_) {
    std::fprintf(stderr, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  sender_.store(true, std::memory_order_relaxed);
  if (MaskOf(queue_).load() == 0) {
    std::fprintf(stderr, "fail: send, there is no receiver on this connection.\n");
    return false;
  }
  uint32_t* acc = head_.acc();
  if (!acc) {
    std::fprintf(stderr, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  uint32_t msg_id = std::atomic_ref<uint32_t>(*acc).fetch_add(1);
  const char* bytes = static_cast<const char*>(data);
  Readers readers;
  if (size > kSlotData) {
    if (auto chunk = AcquireStorage(size)) {
      std::memcpy(chunk->data, bytes, size);
      bool ok = PushFragment(msg_id, static_cast<int32_t>(size - kSlotData), nullptr, 0, &*chunk, readers);
      if (!ok) FreeStorage(*chunk, size);  // nobody will read it
      return ok;
    }
  }
  size_t whole = size / kSlotData;
  for (size_t i = 0; i < whole; ++i) {
    int32_t remain = static_cast<int32_t>(size - kSlotData * i - kSlotData);
    if (!PushFragment(msg_id, remain, bytes + kSlotData * i, kSlotData, nullptr, readers)) return false;
  }
  size_t r = size - kSlotData * whole;
  if (r > 0 &&
      !PushFragment(msg_id, static_cast<int32_t>(r) - 64, bytes + kSlotData * whole, r, nullptr, readers))
    return false;
  return true;
}

void ShmChannel::ClearReaders(uint32_t r, uint32_t bits) {
  SlotLock lock(slot_locks_, r % kQueueSlots);
  if (!lock.ok()) return;
  char* slot = SlotOf(queue_, r);
  // Under the slot's mutex no sender can take the slot: if it still holds record r, the
  // bits are cleared from record r and from nothing else.
  if (CommitOf(slot).load() == Complete(r)) DropReadBits(slot, bits);
}

ShmChannel::Pop ShmChannel::PopRecord(char* rec) {
  const uint32_t r = cursor_;
  char* slot = SlotOf(queue_, r);
  uint64_t c1 = CommitOf(slot).load(std::memory_order_acquire);
  if (c1 == Complete(r)) {
    uint64_t rc = ReadCounterOf(slot).load(std::memory_order_acquire);
    std::memcpy(rec, slot, kRecordSize);
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t c2 = CommitOf(slot).load(std::memory_order_relaxed);
    cursor_ = r + 1;
    // Owed only to the receivers it was pushed to; one that connected after its claim (or
    // in the middle of its message) steps over it.
    bool owed = (rc & bit_) != 0;
    if (c2 != Complete(r) && c2 != Done(r)) return owed ? Pop::kLost : Pop::kSkip;  // overwritten as we read
    return owed ? Pop::kRecord : Pop::kSkip;
  }
  if (c1 == Done(r)) {  // read by all it was owed to, and this receiver was not one of them
    cursor_ = r + 1;
    return Pop::kSkip;
  }
  uint32_t ahead = WriteIndexOf(queue_).load() - r;
  if (ahead == 0 || ahead >= 0x80000000u) return Pop::kNothing;
  if (ahead > kQueueSlots) return Pop::kLost;  // lapped: the record at r is gone
  // Record r was claimed and the index moved on: its sender is writing it, or died doing so.
  uint32_t locked = slot_locks_.TryLock(r % kQueueSlots);
  if (!Locked(locked)) {
    // Its sender holds the slot while it writes, for a moment unless it is stopped. One that
    // keeps it past the lock wait does not hold this receiver up: the record counts as lost
    // (the receiver is dropped, and knows it).
    const auto now = std::chrono::steady_clock::now();
    if (!stall_ || stall_index_ != r) {
      stall_ = true;
      stall_index_ = r;
      stall_since_ = now;
      return Pop::kNothing;
    }
    const int64_t wait = LockWaitMs();
    if (wait < 0 || now - stall_since_ < std::chrono::milliseconds(wait)) return Pop::kNothing;
    stall_ = false;
    cursor_ = r + 1;
    return Pop::kLost;
  }
  uint64_t c3 = CommitOf(slot).load(std::memory_order_acquire);
  slot_locks_.Unlock(r % kQueueSlots);
  if (c3 == Complete(r) || c3 == Done(r)) return PopRecord(rec);  // finished just now
  // Its sender died before completing it, so the send never succeeded: nothing is lost.
  cursor_ = r + 1;
  return Pop::kSkip;
}

std::optional<RecvBuffer> ShmChannel::Assemble(const char* rec, uint32_t id, int32_t remain, size_t size) {
  auto it = partials_.find(id);
  if (it == partials_.end()) {
    if (remain <= 0) return RecvBuffer(std::string(rec + 16, size));
    if (partials_.size() > 1024) {
      for (auto e = partials_.begin(); e != partials_.end();) {
        uint32_t d = e->first > id ? e->first - id : id - e->first;
        if (d > 8192) {
          partial_bytes_ -= e->second.buffer.size();
          e = partials_.erase(e);
        } else {
          ++e;
        }
      }
    }
    if (partial_bytes_ + size > kMaxPartialBytes) {
      partials_.clear();
      partial_bytes_ = 0;
    }
    Partial part;
    part.buffer.assign(size, '\0');
    std::memcpy(part.buffer.data(), rec + 16, kSlotData);
    part.filled = kSlotData;
    part.next_remain = remain - static_cast<int32_t>(kSlotData);
    partial_bytes_ += size;
    partials_.emplace(id, std::move(part));
    return std::nullopt;
  }
  Partial& part = it->second;
  size_t take = remain > 0 ? kSlotData : static_cast<size_t>(remain) + kSlotData;
  // Fragments are joined only in order and only to the size the first one announced; one
  // that does not fit means a fragment owed to this receiver went missing.
  if (remain != part.next_remain || part.filled + take > part.buffer.size() ||
      (remain <= 0 && part.filled + take != part.buffer.size())) {
    std::fprintf(stderr, "fail: recv, fragment of msg_id %zd out of order: remain = %d, expected %d\n",
                 static_cast<ssize_t>(id), remain, part.next_remain);
    partial_bytes_ -= part.buffer.size();
    partials_.erase(it);
    lost_ = true;
    return std::nullopt;
  }
  std::memcpy(part.buffer.data() + part.filled, rec + 16, take);
  part.filled += take;
  part.next_remain = remain - static_cast<int32_t>(kSlotData);
  if (remain > 0) return std::nullopt;
  std::string whole = std::move(part.buffer);
  partial_bytes_ -= whole.size();
  partials_.erase(it);
  return RecvBuffer(std::move(whole));
}

std::optional<RecvBuffer> ShmChannel::Recv(int64_t timeout_ms) {
  if (!queue_handle_.mem.valid() || !queue_) {
    std::fprintf(stderr, "fail: recv, queue_of(h) == nullptr\n");
    return std::nullopt;
  }
  if (bit_ == 0) return std::nullopt;
  char rec[kRecordSize];
  for (;;) {
    if (dropped()) {
      partials_.clear();
      partial_bytes_ = 0;
      return std::nullopt;
    }
    Pop got = Pop::kNothing;
    for (int yields = 0; (got = PopRecord(rec)) == Pop::kNothing && yields < 32; ++yields) ::sched_yield();
    if (got == Pop::kNothing) {
      head_.rd_waiter().WaitWhile(
          [&] {
            if (dropped()) return false;
            got = PopRecord(rec);
            return got == Pop::kNothing;
          },
          timeout_ms);
      if (got == Pop::kNothing) {
        if (dropped()) continue;
        return std::nullopt;  // timed out or quit
      }
    }
    if (got == Pop::kLost) {
      lost_ = true;
      continue;
    }
    if (got == Pop::kSkip) continue;
    const uint32_t r = cursor_ - 1;

    uint32_t cc_id, id;
    int32_t remain;
    std::memcpy(&cc_id, rec + 0, 4);
    std::memcpy(&id, rec + 4, 4);
    std::memcpy(&remain, rec + 8, 4);
    bool storage = rec[12] != 0;
    int64_t n = static_cast<int64_t>(remain) + 64;
    std::optional<RecvBuffer> out;
    bool stop = false;
    if (head_.acc() && cc_id == head_.connection_id()) {
      // our own
    } else if (n <= 0) {
      std::fprintf(stderr, "fail: recv, r_size = %d\n", static_cast<int>(n));
      stop = true;
    } else if (static_cast<uint64_t>(n) > kMaxMessageSize) {
      std::fprintf(stderr, "fail: recv, r_size = %lld\n", static_cast<long long>(n));
    } else if (storage) {
      int32_t number;
      uint32_t generation;
      ChunkOfRecord(rec, &number, &generation);
      size_t size = static_cast<size_t>(n);
      std::string copy;
      switch (ReadStorage(number, generation, size, bit_, &copy)) {
        case ChunkRead::kRead:
          out = RecvBuffer(std::move(copy), true);
          break;
        case ChunkRead::kTakenBack:
          lost_ = true;
          break;
        case ChunkRead::kGone:
        case ChunkRead::kInvalid:
          std::printf("fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                      static_cast<ssize_t>(id), static_cast<ssize_t>(number), static_cast<ssize_t>(size));
          std::fflush(stdout);
          // A valid chunk whose storage went with its last holder (the sender ended before this
          // receiver had opened that size): the message is gone, and this receiver was owed
          // it. A chunk number out of range is a broken record, stepped over.
          if (number >= 0 && number < kChunkCount) lost_ = true;
          break;
      }
    } else {
      out = Assemble(rec, id, remain, static_cast<size_t>(n));
    }
    ClearReaders(r, bit_);
    head_.wt_waiter().Broadcast();
    if (out) return out;
    if (stop) return std::nullopt;
  }
}

}  // namespace ipc
