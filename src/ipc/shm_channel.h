// Broadcast message queue over shared memory: any number of senders in any processes push
// byte messages into a named channel; every connected receiver (at most 32) reads every
// message pushed after it connected. Up to 64 bytes take one slot; longer messages go into a
// shared chunk, or, when none is free, into 64-byte fragments. Senders never wait: a slot
// still unread by a receiver is overwritten and that receiver is dropped.
//
// Queue segment "__QU_CONN__64__8__<channel>", 24832 bytes, little-endian, zero = initial:
//   0    receiver mask (uint32), 4 spin word of the first initialisation, 8 constructed flag
//   64   write index (uint32): pushes ever made; slot of w is w mod 256
//   128  epoch (uint64), bits 56..63 only; every forced push adds 1 << 56
//   192  256 slots of 96 bytes:
//        0 cc_id u32 (sender's connection id), 4 id u32 (message id), 8 remain i32 (total size
//        minus fragment offset minus 64; <= 0 marks the last fragment, which carries
//        remain + 64 bytes), 12 storage u8 (data holds a chunk number), 16 data[64],
//        80 read counter u64 (bits 0..31 receivers still to read, 32..55 a wrapping count of
//        writes and reads, 56..63 epoch of the write), 88 commit u64 (0 never written; ~w once
//        the message written at w is complete; w + 256 once its last reader is done).
//
// A ShmChannel object belongs to one process; it sends from any thread but receives on one
// thread at a time (the fragment reassembly cache is per receiving thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/ipc/shm_primitives.h"

namespace ipc {

constexpr size_t kQueueSegmentSize = 24832;
constexpr uint32_t kQueueSlots = 256;
constexpr size_t kSlotData = 64;

// A received message. The holder calls nothing: destruction runs the release routine once
// (for a chunk message it gives back this receiver's hold on the chunk).
class RecvBuffer {
 public:
  RecvBuffer() = default;
  RecvBuffer(const char* data, size_t size, std::function<void()> release)
      : data_(data), size_(size), release_(std::move(release)) {}
  explicit RecvBuffer(std::string owned) : owned_(std::move(owned)) {
    data_ = owned_.data();
    size_ = owned_.size();
  }
  RecvBuffer(RecvBuffer&& o) noexcept { *this = std::move(o); }
  RecvBuffer& operator=(RecvBuffer&& o) noexcept;
  ~RecvBuffer() { Release(); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool in_chunk() const { return static_cast<bool>(release_); }
  void Release();

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  std::function<void()> release_;
  std::string owned_;
};

class ShmChannel {
 public:
  ShmChannel(const std::string& name, bool global);
  ~ShmChannel();
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  bool ConnectReceiver();
  bool ConnectSender();
  void Disconnect();

  bool Send(const void* data, size_t size);
  // Tests and the benchmark only: before each push, wait up to `ms` on the writers' waiter
  // for the slot to be read, instead of overwriting it at once. 0 (the default) is the
  // product's behaviour: senders never wait.
  void SetWaitForRoom(int64_t ms) { wait_for_room_ms_ = ms; }
  // Next message within timeout_ms (> 0); none on time-out, quit, or after this receiver was
  // dropped (see dropped()).
  std::optional<RecvBuffer> Recv(int64_t timeout_ms);

  bool mapped() const { return queue_ != nullptr; }
  uint32_t receiver_bit() const { return bit_; }
  uint32_t connection_id() const { return head_.connection_id(); }
  // The queue's receiver mask now (0 when not mapped).
  uint32_t receiver_mask() const;
  // True when a forced push dropped this receiver (its bit left the mask, or the writers
  // lapped its cursor): it receives nothing more until it connects again.
  bool dropped() const;
  ShmConnectionHead& head() { return head_; }

 private:
  bool PushFragment(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, int32_t chunk);
  bool Push(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, int32_t chunk, bool release_old);
  bool ForcePush(uint32_t msg_id, int32_t remain, const char* bytes, size_t count, int32_t chunk);
  void WriteSlot(uint32_t w, uint32_t msg_id, int32_t remain, const char* bytes, size_t count, int32_t chunk,
                 bool release_old, uint32_t owed);
  bool SlotBusy();

  ShmConnectionHead head_;
  uint32_t bit_ = 0;
  shm::handle queue_handle_;
  char* queue_ = nullptr;
  uint32_t cursor_ = 0;
  bool sender_ = false;
  int64_t wait_for_room_ms_ = 0;
};

}  // namespace ipc
