// Shared chunk storage for messages longer than one queue slot. One storage per chunk size K
// (32 chunks, always in the Global namespace) is shared by every channel and process; a
// sender parks a message in a chunk, every receiver reads it in place and releases its hold,
// and the last release puts the chunk back on the free list.
//
// Segment "__CHUNK_INFO__<K>", K * 32 + 40 bytes, little-endian, zero = initial state:
//   0   next[32]  free-list links (uint8); 32 ends the list
//   32  head      first free chunk (uint8); 32 = none free
//   33  prepared  1 once the free list was built
//   36  spin word guarding next, head and prepared
//   40  chunks: chunk i at 40 + i * K: uint32 mask of receivers still holding it, 4 unused
//       bytes, then the message.
// The per-process table of mapped storages is shared by all threads. Sizes and chunk numbers
// coming from shared memory are checked here before they select, index or map anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace ipc {

constexpr int kChunkCount = 32;
constexpr size_t kChunkHeaderSize = 40;
// Largest message the transport carries; longer sizes read from a slot are hostile or
// corrupt and are dropped.
constexpr size_t kMaxMessageSize = 8u << 20;

// Chunk size for a message of s bytes: the largest multiple of 1024 not above s + 7, plus 1024.
size_t ChunkSizeFor(size_t s);

// Takes a free chunk for a message of s bytes with receiver mask cc; its number and data.
std::optional<std::pair<int32_t, char*>> AcquireStorage(size_t s, uint32_t cc);
// Data address of chunk `id` for a message of s bytes, or null.
char* find_storage(int64_t id, size_t s);
// Drops `own_bit` (any number of bits: a receiver's own, or those of the receivers that an
// overwrite leaves without the message) and the bits of receivers gone since `mask_at_read`
// from the chunk's mask; the change to no holder returns the chunk to the free list.
void recycle_storage(int64_t id, size_t s, uint32_t mask_at_read, uint32_t own_bit);
// Returns a chunk without looking at its mask (its message reached nobody).
void release_storage(int64_t id, size_t s);

// Inspection for tests: head of the free list of size K's storage, or -1.
int ChunkFreeHead(size_t chunk_size);

}  // namespace ipc
