// Shared chunk storage for messages longer than one queue slot. One storage per chunk size K
// (32 chunks, always in the Global namespace) is shared by every channel and process; a
// sender parks a message in a chunk, every receiver copies it out and gives up its claim, and
// the last one puts the chunk back on the free list.
//
// Segment "__CHUNK_INFO__<K>", K * 32 + 40 bytes, little-endian, zero = initial state:
//   0   next[32]  free-list links (uint8); 32 ends the list
//   32  head      first free chunk (uint8); 32 = none free
//   33  prepared  1 once the free list was built
//   36  spin word guarding next, head and prepared
//   40  chunks: chunk i at 40 + i * K, its first 8 bytes one word:
//         0  uint32 mask: the receivers that still have to read the message (while the
//            sender writes it: the sender's process id)
//         4  uint32 tag: bits 2..31 the generation of the message (drawn per take from the
//            machine-wide counter "__CHUNK_GEN__", never 0), bits 0..1 the state: 0 free,
//            1 being written, 2 published
//       then the message.
// A chunk's message is known by its number and generation, which the queue record carries.
// Generations come from a counter that outlives every storage life a record can refer to, so
// a record of a message whose storage went with its last holder (the sender ended before a
// receiver had opened that size) never names the message another sender put into the same
// chunk of the storage's next life: the receiver finds the chunk taken back and is dropped;
// every change of the word is a compare-and-swap that checks the generation, so a late
// release never touches the message that took the chunk next. A chunk goes back to the free
// list exactly once: by whoever turns it from published with readers to none, or from being
// written by a process that no longer exists.
//
// The per-process table of mapped storages is shared by all threads; it keeps up to 8
// storages, and beyond that gives back the idle ones (every chunk free, unused here), so the
// memory of a process stays bounded however many sizes pass. Sizes and chunk numbers coming from shared memory are
// checked here before they select, index or map anything. Diagnostics go to stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ipc {

constexpr int kChunkCount = 32;
// Chunk storages a process keeps mapped while they are idle (see the table above).
constexpr size_t kKeptChunkStorages = 8;
constexpr size_t kChunkHeaderSize = 40;
// Largest message the transport carries; longer sizes read from a slot are hostile or
// corrupt and are dropped.
constexpr size_t kMaxMessageSize = 8u << 20;

// Chunk size for a message of s bytes: the largest multiple of 1024 not above s + 7, plus 1024.
size_t ChunkSizeFor(size_t s);

struct Chunk {
  int32_t id = -1;
  uint32_t generation = 0;
  char* data = nullptr;  // room for the message
  std::shared_ptr<void> storage;  // keeps the storage mapped while the chunk is written
};

// Takes a free chunk for a message of s bytes, marked as being written by this process.
// When none is free, the chunks of writers that died are taken back first. None when still
// none is free or the storage cannot be had.
std::optional<Chunk> AcquireStorage(size_t s);
// The message in the chunk goes to `readers` (none: the chunk is free again at once).
void PublishStorage(const Chunk& chunk, size_t s, uint32_t readers);
// Gives back a chunk whose message was not sent.
void FreeStorage(const Chunk& chunk, size_t s);

// Data address of chunk `id` for a message of s bytes, or null. The storage may be given back
// (unmapped) once it is idle, so a receiver reads through ReadStorage.
char* find_storage(int64_t id, size_t s);
enum class ChunkRead {
  kRead,       // *out is the message
  kGone,       // the storage went with its last holder before this process opened it
  kTakenBack,  // the chunk no longer held the message for this receiver
  kInvalid,    // a chunk number out of range
};
// A receiver copies message `generation` of chunk `id` out into *out and gives up its claim.
ChunkRead ReadStorage(int64_t id, uint32_t generation, size_t s, uint32_t own_bit, std::string* out);
// A receiver is done copying message `generation` out of chunk `id`: its bit is dropped. True
// when the chunk still held that message for it until now, so the copy is the message.
bool recycle_storage(int64_t id, uint32_t generation, size_t s, uint32_t own_bit);
// Drops `bits` (receivers that will never read message `generation`: overwritten, left,
// dead) from the chunk's readers; the chunk is free once none is left.
void release_storage(int64_t id, uint32_t generation, size_t s, uint32_t bits);

// Takes back the chunks of size K whose writers died before publishing them; how many.
int ReclaimAbandonedChunks(size_t chunk_size);
// Inspection for tests: head of the free list of size K's storage (-1 without storage) and
// its length.
int ChunkFreeHead(size_t chunk_size);
int CountFreeChunks(size_t chunk_size);

}  // namespace ipc
