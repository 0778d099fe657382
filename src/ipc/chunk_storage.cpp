#include "src/ipc/chunk_storage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/machine.h"
#include "src/ipc/shm_primitives.h"

namespace ipc {
namespace {

struct Storage {
  shm::handle h;
  size_t k = 0;
  char* base() const { return static_cast<char*>(h.addr); }
  uint8_t* next() const { return reinterpret_cast<uint8_t*>(base()); }
  uint8_t& head() const { return *reinterpret_cast<uint8_t*>(base() + 32); }
  uint8_t& prepared() const { return *reinterpret_cast<uint8_t*>(base() + 33); }
  uint32_t* spin() const { return reinterpret_cast<uint32_t*>(base() + 36); }
  char* chunk(int id) const { return base() + kChunkHeaderSize + static_cast<size_t>(id) * k; }
  uint32_t* mask(int id) const { return reinterpret_cast<uint32_t*>(chunk(id)); }
};

// Process table of storages by chunk size, guarded by a reader/writer spin word: readers
// count themselves in the low 31 bits while the top bit is clear; a writer sets the top bit
// and waits for the readers to leave.
struct Table {
  uint32_t rw = 0;
  std::map<size_t, Storage*> storages;
};

constexpr uint32_t kWriterBit = 0x80000000u;

Table* CurrentTable() {
  // One table per machine root; tables are kept to the end of the process.
  static std::mutex mu;
  static auto* tables = new std::map<std::string, Table*>();
  std::string root = platform::MachineRoot();
  std::lock_guard lk(mu);
  auto& t = (*tables)[root];
  if (!t) t = new Table();
  return t;
}

Storage* Lookup(Table* t, size_t k) {
  std::atomic_ref<uint32_t> rw(t->rw);
  Backoff backoff;
  for (;;) {
    uint32_t v = rw.load();
    if (!(v & kWriterBit) && rw.compare_exchange_weak(v, v + 1)) break;
    backoff();
  }
  Storage* s = nullptr;
  auto it = t->storages.find(k);
  if (it != t->storages.end()) s = it->second;
  rw.fetch_sub(1);
  return s;
}

Storage* Insert(Table* t, size_t k) {
  std::atomic_ref<uint32_t> rw(t->rw);
  Backoff backoff;
  for (;;) {
    uint32_t v = rw.load();
    if (!(v & kWriterBit) && rw.compare_exchange_weak(v, v | kWriterBit)) break;
    backoff();
  }
  Backoff drain;
  while (rw.load() & ~kWriterBit) drain();
  Storage*& slot = t->storages[k];
  if (!slot) {
    auto* s = new Storage();
    s->k = k;
    // A storage that cannot be had stays in the table as null; later calls retry it.
    if (shm::acquire(s->h, "__CHUNK_INFO__" + std::to_string(k), k * kChunkCount + kChunkHeaderSize, true)) {
      if (shm::get_mem(s->h) && s->h.mapped >= k * kChunkCount + kChunkHeaderSize) {
        slot = s;
      } else {
        std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %zd\n", static_cast<ssize_t>(k));
        delete s;
      }
    } else {
      std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n", static_cast<ssize_t>(k));
      delete s;
    }
  }
  Storage* result = slot;
  if (!result) t->storages.erase(k);
  rw.store(0);
  return result;
}

// `fresh` (optional) tells whether this call made the storage new: no other process held it,
// so whatever a slot says is in one of its chunks is gone.
Storage* StorageFor(size_t s, bool* fresh = nullptr) {
  if (fresh) *fresh = false;
  if (s == 0 || s > kMaxMessageSize) return nullptr;
  size_t k = ChunkSizeFor(s);
  Table* t = CurrentTable();
  Storage* st = Lookup(t, k);
  if (st) return st;
  st = Insert(t, k);
  if (st && fresh) *fresh = st->h.mem.created();
  return st;
}

void PushFree(Storage* st, int id) {
  ShmSpinLock lock(st->spin());
  lock.lock();
  st->next()[id] = st->head();
  st->head() = static_cast<uint8_t>(id);
  lock.unlock();
}

}  // namespace

size_t ChunkSizeFor(size_t s) { return ((s + 7) & ~static_cast<size_t>(1023)) + 1024; }

std::optional<std::pair<int32_t, char*>> AcquireStorage(size_t s, uint32_t cc) {
  Storage* st = StorageFor(s);
  if (!st) return std::nullopt;
  int number = kChunkCount;
  {
    ShmSpinLock lock(st->spin());
    lock.lock();
    if (st->prepared() == 0) {
      bool zero = true;
      for (int i = 0; i < 34; ++i) zero = zero && st->base()[i] == 0;
      if (zero)
        for (int i = 0; i < kChunkCount; ++i) st->next()[i] = static_cast<uint8_t>(i + 1);
      st->prepared() = 1;
    }
    // A head or link outside 0..32 was written by someone broken: treat as no free chunk.
    if (st->head() < kChunkCount) {
      number = st->head();
      st->head() = st->next()[number] <= kChunkCount ? st->next()[number] : kChunkCount;
    }
    lock.unlock();
  }
  if (number >= kChunkCount) return std::nullopt;
  std::atomic_ref<uint32_t>(*st->mask(number)).store(cc);
  return std::make_pair(static_cast<int32_t>(number), st->chunk(number) + 8);
}

char* find_storage(int64_t id, size_t s) {
  if (id < 0 || id >= kChunkCount) {
    std::fprintf(stderr, "[find_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id), static_cast<ssize_t>(s));
    return nullptr;
  }
  bool fresh = false;
  Storage* st = StorageFor(s, &fresh);
  // A storage that was gone (its last holder, the sender, closed it before this receiver
  // opened it) holds zeros, not the message.
  if (!st || fresh) return nullptr;
  return st->chunk(static_cast<int>(id)) + 8;
}

void recycle_storage(int64_t id, size_t s, uint32_t mask_at_read, uint32_t own_bit) {
  if (id < 0 || id >= kChunkCount) {
    std::fprintf(stderr, "[recycle_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id), static_cast<ssize_t>(s));
    return;
  }
  Storage* st = StorageFor(s);
  if (!st) return;
  std::atomic_ref<uint32_t> m(*st->mask(static_cast<int>(id)));
  uint32_t old = m.load();
  uint32_t now;
  Backoff backoff;
  for (;;) {
    now = mask_at_read & ~own_bit & old;
    if (m.compare_exchange_weak(old, now)) break;
    backoff();
  }
  // Only the change from held to free returns the chunk, so a chunk that an overwrite
  // already returned is never listed twice (two senders would then share it).
  if (now == 0 && old != 0) PushFree(st, static_cast<int>(id));
}

void release_storage(int64_t id, size_t s) {
  if (id < 0 || id >= kChunkCount) {
    std::fprintf(stderr, "[release_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id), static_cast<ssize_t>(s));
    return;
  }
  Storage* st = StorageFor(s);
  if (!st) return;
  // The holders' mask is not consulted, but clearing it makes this the one return of the
  // chunk: a chunk that its readers had already freed is not pushed a second time.
  if (std::atomic_ref<uint32_t>(*st->mask(static_cast<int>(id))).exchange(0) != 0) PushFree(st, static_cast<int>(id));
}

int ChunkFreeHead(size_t chunk_size) {
  if (chunk_size < 1024) return -1;
  Storage* st = StorageFor(chunk_size - 1024 + 1);
  return st ? st->head() : -1;
}

}  // namespace ipc
