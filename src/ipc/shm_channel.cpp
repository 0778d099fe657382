#include "src/ipc/shm_channel.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "src/ipc/chunk_storage.h"

namespace ipc {
namespace {

constexpr uint64_t kEpochBits = 0xFF00000000000000ull;
constexpr uint64_t kEpochStep = 1ull << 56;
constexpr uint64_t kLowBits = 0xFFFFFFFFull;
constexpr size_t kSlotSize = 96;
constexpr size_t kRecordSize = 80;
// Reassembly of fragments holds at most this much per thread; beyond it the partial
// messages are given up, so forged sizes cannot make a receiver hoard memory.
constexpr size_t kMaxCachedBytes = 64u << 20;

template <class T>
std::atomic_ref<T> At(char* base, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}

std::atomic_ref<uint32_t> MaskOf(char* q) { return At<uint32_t>(q, 0); }
std::atomic_ref<uint32_t> WriteIndexOf(char* q) { return At<uint32_t>(q, 64); }
std::atomic_ref<uint64_t> EpochOf(char* q) { return At<uint64_t>(q, 128); }
char* SlotOf(char* q, uint32_t w) { return q + 192 + kSlotSize * (w % kQueueSlots); }
std::atomic_ref<uint64_t> ReadCounterOf(char* slot) { return At<uint64_t>(slot, 80); }
std::atomic_ref<uint64_t> CommitOf(char* slot) { return At<uint64_t>(slot, 88); }

uint64_t NextCount(uint64_t rc) { return (((rc >> 32) + 1) & 0xFFFFFFull) << 32; }

struct Partial {
  std::string buffer;
  size_t filled = 0;
};

struct ReassemblyCache {
  std::unordered_map<uint32_t, Partial> entries;
  size_t bytes = 0;
  void Erase(std::unordered_map<uint32_t, Partial>::iterator it) {
    bytes -= it->second.buffer.size();
    entries.erase(it);
  }
  void Clear() {
    entries.clear();
    bytes = 0;
  }
};

ReassemblyCache& ThreadCache() {
  thread_local ReassemblyCache cache;
  return cache;
}

// Clears `bits` from the read counter of the record written at r (the bookkeeping of a pop).
void ClearReaders(char* slot, uint32_t r, uint32_t bits) {
  auto rc_ref = ReadCounterOf(slot);
  auto commit = CommitOf(slot);
  Backoff backoff;
  for (;;) {
    uint64_t rc = rc_ref.load();
    uint32_t low = static_cast<uint32_t>(rc & kLowBits);
    if (low == 0) {
      commit.store(static_cast<uint64_t>(r) + kQueueSlots);
      return;
    }
    if ((low & ~bits) == 0) commit.store(static_cast<uint64_t>(r) + kQueueSlots);
    uint64_t next = (rc & kEpochBits) | NextCount(rc) | (low & ~bits);
    if (rc_ref.compare_exchange_weak(rc, next)) return;
    backoff();
  }
}

// How many back-off rounds (about 1 ms each after the first 32) a sender waits for a
// concurrent sender that claimed the slot at the current write index to finish it. After
// that the claimer is taken for dead (killed between claim and commit) and the slot is
// claimed anew: its readers have seen nothing of it, so nobody needs dropping.
constexpr int kClaimPatience = 500;

// A slot whose commit flag says "never written" (or "being written") or "done with the
// message of the previous lap" holds no unread message: read-counter bits of the current
// epoch on it come from a sender's claim of write index w.
bool ClaimedByWriter(uint64_t commit, uint32_t w) { return commit == 0 || commit == static_cast<uint64_t>(w); }

}  // namespace

RecvBuffer& RecvBuffer::operator=(RecvBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    owned_ = std::move(o.owned_);
    release_ = std::move(o.release_);
    if (release_) {
      data_ = o.data_;
      size_ = o.size_;
    } else {
      data_ = owned_.data();
      size_ = o.size_;
    }
    o.data_ = nullptr;
    o.size_ = 0;
    o.release_ = nullptr;
  }
  return *this;
}

void RecvBuffer::Release() {
  if (release_) {
    auto r = std::move(release_);
    release_ = nullptr;
    r();
  }
  data_ = nullptr;
  size_ = 0;
  owned_.clear();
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
  queue_ = static_cast<char*>(queue_handle_.addr);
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
  queue_ = nullptr;
  shm::release(queue_handle_);
}

uint32_t ShmChannel::receiver_mask() const { return queue_ ? MaskOf(queue_).load() : 0; }

bool ShmChannel::dropped() const {
  if (!queue_ || bit_ == 0) return false;
  // A forced push takes the bit out of the mask; when it then finds nobody left it writes
  // nothing, so the cursor is not lapped and only the mask tells.
  if ((MaskOf(queue_).load() & bit_) == 0) return true;
  uint32_t ahead = WriteIndexOf(queue_).load() - cursor_;
  return ahead > kQueueSlots && ahead < 0x80000000u;
}

bool ShmChannel::ConnectReceiver() {
  if (bit_ != 0 && !dropped()) return true;
  bit_ = 0;  // a dropped receiver's bit may belong to someone else by now
  if (!queue_) return false;
  // The cursor is taken before the bit is set: a message pushed in between is then read
  // (harmlessly) instead of being left with this receiver's bit in its read counter.
  cursor_ = WriteIndexOf(queue_).load();
  auto mask = MaskOf(queue_);
  uint32_t old = mask.load();
  Backoff backoff;
  for (;;) {
    if (old == 0xFFFFFFFFu) return false;  // 32 receivers already
    if (mask.compare_exchange_weak(old, old | (old + 1))) break;
    backoff();
  }
  bit_ = (old + 1) & ~old;
  head_.cc_waiter().Broadcast();
  return true;
}

bool ShmChannel::ConnectSender() {
  if (bit_ != 0) Disconnect();
  if (!queue_) return false;
  sender_ = true;
  return true;
}

void ShmChannel::Disconnect() {
  bool was_receiver = bit_ != 0;
  if (was_receiver && queue_) {
    if (!dropped()) {
      // Give up the reads still owed, so the slots do not keep this bit for whoever takes
      // it next (a sender would take that receiver for one that falls behind).
      // A chunk message among them is given back too: the other readers may have released
      // theirs already, and nobody else would ever return the chunk.
      uint32_t w = WriteIndexOf(queue_).load();
      for (uint32_t r = cursor_; r != w; ++r) {
        char* slot = SlotOf(queue_, r);
        if (CommitOf(slot).load() != ~static_cast<uint64_t>(r)) continue;
        char rec[kRecordSize];
        std::memcpy(rec, slot, kRecordSize);
        ClearReaders(slot, r, bit_);
        int32_t remain, number;
        std::memcpy(&remain, rec + 8, 4);
        std::memcpy(&number, rec + 16, 4);
        int64_t n = static_cast<int64_t>(remain) + 64;
        if (rec[12] && n > 0) recycle_storage(number, static_cast<size_t>(n), MaskOf(queue_).load(), bit_);
      }
      MaskOf(queue_).fetch_and(~bit_);
    }
  }
  bit_ = 0;
  head_.cc_waiter().Quit();
  head_.wt_waiter().Quit();
  head_.rd_waiter().Quit();
  if (was_receiver) ThreadCache().Clear();
}

void ShmChannel::WriteSlot(uint32_t w, uint32_t msg_id, int32_t remain, const char* bytes, size_t count,
                           int32_t chunk, bool release_old, uint32_t owed) {
  char* slot = SlotOf(queue_, w);
  WriteIndexOf(queue_).store(w + 1);
  // Only a complete record that some receiver still owed frees its chunk, and only of the
  // holds of the receivers that will never read it now (`owed`, the unread bits of the
  // overwritten read counter) and of receivers gone from the channel. A record that all its
  // readers finished gave its chunk back already, and that chunk may be carrying another
  // sender's message by now; a chunk that a reader still holds stays taken until that reader
  // lets go.
  if (release_old && slot[12] &&
      CommitOf(slot).load() == ~static_cast<uint64_t>(static_cast<uint32_t>(w - kQueueSlots))) {
    int32_t old_remain;
    std::memcpy(&old_remain, slot + 8, 4);
    int64_t n = static_cast<int64_t>(old_remain) + 64;
    if (n <= 0) {
      std::fprintf(stderr, "[clear_message] invalid msg size: %d\n", static_cast<int>(n));
    } else {
      int32_t old_chunk;
      std::memcpy(&old_chunk, slot + 16, 4);
      recycle_storage(old_chunk, static_cast<size_t>(n), MaskOf(queue_).load(), owed);
    }
  }
  // The commit flag is invalid while the record changes, so a reader copying it at this
  // moment sees that its copy is torn.
  CommitOf(slot).store(0);
  std::atomic_thread_fence(std::memory_order_release);
  uint32_t cc_id = head_.connection_id();
  std::memcpy(slot + 0, &cc_id, 4);
  std::memcpy(slot + 4, &msg_id, 4);
  std::memcpy(slot + 8, &remain, 4);
  slot[12] = bytes ? 0 : 1;
  std::memset(slot + 16, 0, kSlotData);
  if (bytes)
    std::memcpy(slot + 16, bytes, count);
  else
    std::memcpy(slot + 16, &chunk, 4);
  CommitOf(slot).store(~static_cast<uint64_t>(w), std::memory_order_release);
}

bool ShmChannel::Push(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, int32_t chunk,
                      bool release_old) {
  auto epoch = EpochOf(queue_);
  uint64_t e = epoch.load();
  Backoff backoff;
  int patience = 0;
  for (;;) {
    uint32_t cc = MaskOf(queue_).load();
    if (cc == 0) return false;
    uint32_t w = WriteIndexOf(queue_).load();
    char* slot = SlotOf(queue_, w);
    uint64_t rc = ReadCounterOf(slot).load();
    uint64_t commit = CommitOf(slot).load();
    uint32_t low = static_cast<uint32_t>(rc & kLowBits);
    if ((cc & low) != 0 && (rc & kEpochBits) == (e & kEpochBits)) {
      // When the slot's last occupant is done (or it never had one), the bits belong to a
      // sender that has claimed w and is writing it now: wait for it instead of forcing. A
      // stuck claim is claimed over below.
      if (!ClaimedByWriter(commit, w)) return false;
      if (++patience < kClaimPatience) {
        backoff();
        continue;
      }
    } else if (low == 0 && commit != 0 && commit != static_cast<uint64_t>(w)) {
      return false;  // full
    }
    uint64_t next = (e & kEpochBits) | NextCount(rc) | cc;
    if (ReadCounterOf(slot).compare_exchange_strong(rc, next)) {
      uint64_t now = epoch.load();
      if (now == e) {
        WriteSlot(w, msg_id, remain, bytes, count, chunk, release_old, low);
        return true;
      }
      e = now;
    }
    backoff();
  }
}

bool ShmChannel::ForcePush(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, int32_t chunk) {
  auto epoch = EpochOf(queue_);
  uint64_t e = epoch.fetch_add(kEpochStep) + kEpochStep;
  Backoff backoff;
  unsigned k = 0;
  int patience = 0;
  for (;; ++k) {
    uint32_t cc = MaskOf(queue_).load();
    if (cc == 0) return false;
    uint32_t w = WriteIndexOf(queue_).load();
    char* slot = SlotOf(queue_, w);
    uint64_t rc = ReadCounterOf(slot).load();
    uint32_t low = static_cast<uint32_t>(rc & kLowBits);
    bool claimed_by_writer = ClaimedByWriter(CommitOf(slot).load(), w);
    if ((cc & low) != 0 && claimed_by_writer && ++patience < kClaimPatience) {
      backoff();  // a concurrent sender is writing w
      continue;
    }
    if ((cc & low) != 0 && !claimed_by_writer) {
      std::printf("force_push: k = %u, cc = %u, rem_cc = %u\n", k, cc, low);
      std::fflush(stdout);
      cc = MaskOf(queue_).fetch_and(~low) & ~low;
      // Wake the dropped receivers, so they notice and can connect again.
      head_.rd_waiter().Broadcast();
      if (cc == 0) return false;
    }
    uint64_t next = (e & kEpochBits) | NextCount(rc) | cc;
    if (ReadCounterOf(slot).compare_exchange_strong(rc, next)) {
      if (epoch.load() == e) {
        WriteSlot(w, msg_id, remain, bytes, count, chunk, true, low);
        return true;
      }
      if (Push(msg_id, remain, bytes, count, chunk, true)) return true;
      e = epoch.fetch_add(kEpochStep) + kEpochStep;
      continue;
    }
    backoff();
  }
}

bool ShmChannel::SlotBusy() {
  uint32_t cc = MaskOf(queue_).load();
  uint32_t w = WriteIndexOf(queue_).load();
  uint64_t rc = ReadCounterOf(SlotOf(queue_, w)).load();
  return (cc & static_cast<uint32_t>(rc & kLowBits)) != 0 && (rc & kEpochBits) == (EpochOf(queue_).load() & kEpochBits);
}

bool ShmChannel::PushFragment(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, int32_t chunk) {
  if (wait_for_room_ms_ > 0 && SlotBusy()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_for_room_ms_);
    while (SlotBusy() && std::chrono::steady_clock::now() < deadline)
      head_.wt_waiter().WaitWhile([&] { return SlotBusy(); }, 20);
  }
  bool ok = Push(msg_id, remain, bytes, count, chunk, false);
  if (!ok) {
    std::printf("force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<ssize_t>(msg_id), remain,
                static_cast<ssize_t>(count));
    std::fflush(stdout);
    ok = ForcePush(msg_id, remain, bytes, count, chunk);
  }
  if (ok) head_.rd_waiter().Broadcast();
  return ok;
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
  sender_ = true;
  uint32_t cc = MaskOf(queue_).load();
  if (cc == 0) {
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
  if (size > kSlotData) {
    if (auto chunk = AcquireStorage(size, cc)) {
      std::memcpy(chunk->second, bytes, size);
      bool ok = PushFragment(msg_id, static_cast<int32_t>(size - kSlotData), nullptr, 0, chunk->first);
      if (!ok) release_storage(chunk->first, size);  // nobody will read it
      return ok;
    }
  }
  size_t whole = size / kSlotData;
  for (size_t i = 0; i < whole; ++i) {
    int32_t remain = static_cast<int32_t>(size - kSlotData * i - kSlotData);
    if (!PushFragment(msg_id, remain, bytes + kSlotData * i, kSlotData, 0)) return false;
  }
  size_t r = size - kSlotData * whole;
  if (r > 0 && !PushFragment(msg_id, static_cast<int32_t>(r) - 64, bytes + kSlotData * whole, r, 0)) return false;
  return true;
}

std::optional<RecvBuffer> ShmChannel::Recv(int64_t timeout_ms) {
  if (!queue_handle_.mem.valid() || !queue_) {
    std::fprintf(stderr, "fail: recv, queue_of(h) == nullptr\n");
    return std::nullopt;
  }
  if (bit_ == 0) return std::nullopt;
  ReassemblyCache& cache = ThreadCache();
  char rec[kRecordSize];
  for (;;) {
    // Pop: 1 a record, 0 nothing, -1 a record torn by an overwrite (consumed, dropped).
    auto pop = [&]() -> int {
      uint32_t r = cursor_;
      char* slot = SlotOf(queue_, r);
      if (CommitOf(slot).load(std::memory_order_acquire) != ~static_cast<uint64_t>(r)) return 0;
      cursor_ = r + 1;
      std::memcpy(rec, slot, kRecordSize);
      std::atomic_thread_fence(std::memory_order_acquire);
      uint64_t c2 = CommitOf(slot).load(std::memory_order_relaxed);
      bool whole = c2 == ~static_cast<uint64_t>(r) || c2 == static_cast<uint64_t>(r) + kQueueSlots;
      ClearReaders(slot, r, bit_);
      return whole ? 1 : -1;
    };
    int got = 0;
    for (int yields = 0; (got = pop()) == 0 && yields < 32; ++yields) ::sched_yield();
    if (got == 0) {
      if (dropped()) return std::nullopt;
      head_.rd_waiter().WaitWhile(
          [&] {
            if (dropped()) return false;
            got = pop();
            return got == 0;
          },
          timeout_ms);
      if (got == 0) return std::nullopt;  // timed out, quit, or dropped
    }
    head_.wt_waiter().Broadcast();
    if (got < 0) continue;

    uint32_t cc_id, id;
    int32_t remain;
    std::memcpy(&cc_id, rec + 0, 4);
    std::memcpy(&id, rec + 4, 4);
    std::memcpy(&remain, rec + 8, 4);
    bool storage = rec[12] != 0;
    if (head_.acc() && cc_id == head_.connection_id()) continue;  // our own
    int64_t n = static_cast<int64_t>(remain) + 64;
    if (n <= 0) {
      std::fprintf(stderr, "fail: recv, r_size = %d\n", static_cast<int>(n));
      return std::nullopt;
    }
    if (static_cast<uint64_t>(n) > kMaxMessageSize) {
      std::fprintf(stderr, "fail: recv, r_size = %lld\n", static_cast<long long>(n));
      continue;
    }
    size_t size = static_cast<size_t>(n);
    if (storage) {
      int32_t number;
      std::memcpy(&number, rec + 16, 4);
      char* p = find_storage(number, size);
      if (!p) {
        std::printf("fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                    static_cast<ssize_t>(id), static_cast<ssize_t>(number), static_cast<ssize_t>(size));
        std::fflush(stdout);
        continue;
      }
      uint32_t mask_now = MaskOf(queue_).load();
      uint32_t own = bit_;
      return RecvBuffer(p, size, [number, size, mask_now, own] { recycle_storage(number, size, mask_now, own); });
    }
    auto it = cache.entries.find(id);
    if (it == cache.entries.end()) {
      if (size <= kSlotData) return RecvBuffer(std::string(rec + 16, size));
      if (cache.entries.size() > 1024) {
        for (auto e = cache.entries.begin(); e != cache.entries.end();) {
          uint32_t d = e->first > id ? e->first - id : id - e->first;
          if (d > 8192)
            cache.Erase(e++);
          else
            ++e;
        }
      }
      if (cache.bytes + size > kMaxCachedBytes) cache.Clear();
      Partial part;
      part.buffer.assign(size, '\0');
      std::memcpy(part.buffer.data(), rec + 16, kSlotData);
      part.filled = kSlotData;
      cache.bytes += size;
      cache.entries.emplace(id, std::move(part));
      continue;
    }
    Partial& part = it->second;
    size_t room = part.buffer.size() - part.filled;
    if (remain > 0) {
      size_t take = std::min(kSlotData, room);
      std::memcpy(part.buffer.data() + part.filled, rec + 16, take);
      part.filled += take;
      continue;
    }
    size_t take = std::min({size, room, kSlotData});
    std::memcpy(part.buffer.data() + part.filled, rec + 16, take);
    std::string whole;
    whole.swap(part.buffer);
    cache.bytes -= whole.size();
    cache.entries.erase(it);
    return RecvBuffer(std::move(whole));
  }
}

}  // namespace ipc
