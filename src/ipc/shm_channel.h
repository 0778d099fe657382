// Broadcast message queue over shared memory: any number of senders in any processes push
// byte messages into a named channel; every connected receiver (at most 32) reads every
// message pushed after it connected, whole and exactly, or learns that it was dropped. Up to
// 64 bytes take one slot; longer messages go into a shared chunk, or, when none is free, into
// 64-byte fragments. Senders never wait for a receiver: a slot still unread by one is
// overwritten and that receiver is dropped. Nobody waits longer than LockWaitMs for a lock
// that another process holds (a stopped process holds it for as long as it is stopped): a
// send fails and says so, a receiver or a clean-up leaves that slot for later.
//
// Queue segment "__QU_CONN__64__8__<channel>", 24832 bytes, little-endian, zero = initial:
//   0    receiver mask (uint32), 4 spin word of the first initialisation, 8 constructed flag
//   64   write index (uint32): pushes ever made; slot of w is w mod 256
//   68   event words of the waiters (ShmWaiter), two uint32 each (event count, waiting
//        count): 68 readers ("__RD_CONN__"), 76 writers ("__WT_CONN__"), 84 connections
//        ("__CC_CONN__"). A push, a read or a connect adds 1 to its event count (and wakes
//        the threads that the waiting count says wait on it) besides broadcasting the
//        waiter's condition; this program waits on the condition and never raises a waiting
//        count.
//   128  epoch (uint64), bits 56..63 only; every forced push adds 1 << 56
//   136  32 generations (uint8), one per receiver bit: bumped by each receiver that takes it
//   192  256 slots of 96 bytes:
//        0 cc_id u32 (sender's connection id), 4 id u32 (message id), 8 remain i32 (total size
//        minus fragment offset minus 64; <= 0 marks the last fragment, which carries
//        remain + 64 bytes), 12 storage u8 (data holds a chunk: its number in data bytes 0..3
//        and the generation of its message in bytes 4..7), 16 data[64],
//        80 read counter u64 (bits 0..31 receivers still to read, 32..55 a wrapping count of
//        writes and reads, 56..63 epoch of the write), 88 commit u64 (0 never written; ~w once
//        the message written at w is complete; w + 256 once its last reader is done).
// Beside it, per channel:
//   - "_slot_locks_<channel>": 256 short-held mutexes, one per slot. A sender holds the
//     slot's while it claims and writes it, so a record that stays incomplete while its
//     mutex is free (or abandoned) was left by a sender that died: receivers step over it and
//     the next sender takes the slot without waiting. Readers take it to mark a record read.
//   - marks on the queue segment (platform::SharedMemory marks), mark i held by the receiver
//     that owns bit i. A bit is taken only with its mark, so a dropped receiver that still
//     holds its mark keeps its bit from others until it leaves, and a bit whose mark is free
//     belongs to a receiver that died: the next receiver to connect takes it back.
// Each record is owed only by the receivers it was pushed to (for a fragmented message: those
// that had its first fragment and still hold their bit, by its generation), so a receiver
// that connects in the middle of a message gets none of it. A receiver copies a chunk's message out before it gives up its claim, and the
// copy counts only if the chunk still held that message for it; fragments are joined only in
// order. Whatever a receiver misses (overwritten, lapped, chunk taken back) makes it dropped:
// it receives nothing more until it connects again, and dropped() says so.
//
// A ShmChannel object belongs to one process; it sends from any thread but receives on one
// thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "src/ipc/shm_primitives.h"

namespace ipc {

constexpr size_t kQueueSegmentSize = 24832;
constexpr uint32_t kQueueSlots = 256;
constexpr size_t kSlotData = 64;

// A received message, copied out of the channel (it never refers to shared memory).
class RecvBuffer {
 public:
  RecvBuffer() = default;
  explicit RecvBuffer(std::string owned, bool from_chunk = false)
      : owned_(std::move(owned)), from_chunk_(from_chunk) {}
  const char* data() const { return owned_.data(); }
  size_t size() const { return owned_.size(); }
  // True when the message travelled in a shared chunk (not in fragments or one slot).
  bool in_chunk() const { return from_chunk_; }
  // The bytes, taken out of the buffer.
  std::string Take() { return std::move(owned_); }
  void Release() { owned_.clear(); }

 private:
  std::string owned_;
  bool from_chunk_ = false;
};

class ShmChannel {
 public:
  ShmChannel(const std::string& name, bool global);
  ~ShmChannel();
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  // Connects as a receiver (again, after a drop); false when 32 receivers hold the channel.
  bool ConnectReceiver();
  bool ConnectSender();
  void Disconnect();

  bool Send(const void* data, size_t size);
  // Tests only: before each push, wait up to `ms` on the writers' waiter for the slot to be
  // read, instead of overwriting it at once. 0 (the default) is the product's behaviour:
  // senders never wait.
  void SetWaitForRoom(int64_t ms) { wait_for_room_ms_ = ms; }
  // Next message within timeout_ms (> 0); none on time-out, quit, or once this receiver was
  // dropped (see dropped()).
  std::optional<RecvBuffer> Recv(int64_t timeout_ms);

  bool mapped() const { return queue_ != nullptr; }
  uint32_t receiver_bit() const { return bit_; }
  uint32_t connection_id() const { return head_.connection_id(); }
  // The queue's receiver mask now (0 when not mapped).
  uint32_t receiver_mask() const;
  // True when this receiver was dropped: a forced push took its bit, the writers lapped it,
  // or a message it was owed was taken back before it had read it. It receives nothing more
  // until it connects again.
  bool dropped() const;
  // True when records were pushed since this receiver last read (read or not yet complete).
  bool pending() const;
  ShmConnectionHead& head() { return head_; }

 private:
  // kStalled: the slot's lock was held past LockWaitMs (by a stopped process).
  enum class Pushed { kOk, kNoReceiver, kBusy, kStalled };
  enum class Pop { kNothing, kRecord, kSkip, kLost };
  struct Partial {
    std::string buffer;
    size_t filled = 0;
    int32_t next_remain = 0;
  };

  // Pushes one record owed by `readers` & the receivers connected now; `*owed` gets them.
  // The receivers one message goes to: those its first record went to, as long as each
  // still holds its bit (the bit's generation has not moved on).
  struct Readers {
    uint32_t bits = ~0u;
    bool started = false;
    uint8_t generation[32] = {};
    uint32_t Of(char* queue, uint32_t connected) const;
    void Keep(char* queue, uint32_t targets);
  };
  // Pushes one record of a message to its readers among the receivers connected now.
  Pushed Push(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, const void* chunk, Readers& readers,
              bool force);
  bool PushFragment(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, const void* chunk,
                    Readers& readers);
  bool SlotBusy();
  Pop PopRecord(char* rec);
  // Marks record r read by `bits` (under its slot's mutex); the last reader completes it.
  void ClearReaders(uint32_t r, uint32_t bits);
  // Releases what `bits` owe in every record of the queue (readers that left or died).
  void ForgetReaders(uint32_t bits);
  void LeaveAsReceiver();
  std::optional<RecvBuffer> Assemble(const char* rec, uint32_t id, int32_t remain, size_t size);

  ShmConnectionHead head_;
  shm::handle queue_handle_;
  char* queue_ = nullptr;
  platform::MutexTable slot_locks_;
  uint32_t bit_ = 0;
  uint32_t cursor_ = 0;
  bool lost_ = false;  // this receiver missed a record it was owed
  // The record at the cursor whose sender has held its slot since stall_since_ (receiving
  // thread only).
  bool stall_ = false;
  uint32_t stall_index_ = 0;
  std::chrono::steady_clock::time_point stall_since_;
  std::atomic<bool> sender_{false};
  int64_t wait_for_room_ms_ = 0;
  // Fragments being joined, by message id (receiving thread only).
  std::unordered_map<uint32_t, Partial> partials_;
  size_t partial_bytes_ = 0;
};

}  // namespace ipc
