#include "src/ipc/chunk_storage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/core/machine.h"
#include "platform/process/process.h"
#include "src/ipc/shm_primitives.h"

namespace ipc {
namespace {

// The chunk word: mask in the low half, tag (generation << 2 | state) in the high half.
constexpr uint32_t kFree = 0;
constexpr uint32_t kWriting = 1;
constexpr uint32_t kPublished = 2;

constexpr uint32_t StateOf(uint64_t word) { return static_cast<uint32_t>(word >> 32) & 3u; }
constexpr uint32_t GenerationOf(uint64_t word) { return static_cast<uint32_t>(word >> 34); }
constexpr uint32_t MaskOf(uint64_t word) { return static_cast<uint32_t>(word); }
constexpr uint64_t Word(uint32_t state, uint32_t generation, uint32_t mask) {
  return (static_cast<uint64_t>((generation << 2) | state) << 32) | mask;
}
// A generation for the next message put into a chunk whose word holds generation `old`: the
// next value of the machine-wide counter, never 0 and never the chunk's own last one. It is
// not the chunk's own count, which starts again with the storage: a record of a message in a
// storage that went with its last holder must not name the message of the storage's next
// life (another sender's) in the same chunk. 0 when there is no counter.
uint32_t DrawGeneration(uint32_t old) {
  uint32_t* counter = ChunkGenerationCounter();
  if (!counter) return 0;
  for (;;) {
    uint32_t g = (std::atomic_ref<uint32_t>(*counter).fetch_add(1) + 1) & 0x3FFFFFFFu;
    if (g != 0 && g != old) return g;
  }
}

struct Storage {
  ~Storage();
  shm::handle h;
  size_t k = 0;
  char* base() const { return static_cast<char*>(h.addr); }
  uint8_t* next() const { return reinterpret_cast<uint8_t*>(base()); }
  uint8_t& head() const { return *reinterpret_cast<uint8_t*>(base() + 32); }
  uint8_t& prepared() const { return *reinterpret_cast<uint8_t*>(base() + 33); }
  uint32_t* spin() const { return reinterpret_cast<uint32_t*>(base() + 36); }
  char* chunk(int id) const { return base() + kChunkHeaderSize + static_cast<size_t>(id) * k; }
  std::atomic_ref<uint64_t> word(int id) const { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(chunk(id))); }
};

using StoragePtr = std::shared_ptr<Storage>;

// Process table of storages by chunk size. A storage is mapped on first use and given back
// (unmapped and closed; its file goes with its last holder) once the table holds more than
// kKeptStorages and it is idle: every chunk free, and no thread of this process using it.
// So the memory of a process, and of the objects folder, is bounded however many sizes pass,
// and a storage that still keeps a message for someone is kept by its sender.
constexpr size_t kKeptStorages = kKeptChunkStorages;

struct Table {
  std::shared_mutex mu;
  std::map<size_t, StoragePtr> storages;  // guarded by mu
  std::map<size_t, uint64_t> last_use;    // guarded by mu: order of first use, for giving back
  uint64_t uses = 0;                      // guarded by mu
};

Storage::~Storage() { shm::release(h); }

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

bool Idle(const Storage& st) {
  for (int id = 0; id < kChunkCount; ++id)
    if (StateOf(st.word(id).load()) != kFree) return false;
  return true;
}

// With mu held exclusively: gives back idle storages, the least recently opened first, while
// more than kKeptStorages are kept.
void GiveBackIdle(Table* t) {
  while (t->storages.size() > kKeptStorages) {
    size_t victim = 0;
    uint64_t oldest = UINT64_MAX;
    for (auto& [k, st] : t->storages)
      if (st.use_count() == 1 && t->last_use[k] < oldest && Idle(*st)) {
        victim = k;
        oldest = t->last_use[k];
      }
    if (oldest == UINT64_MAX) return;  // every one is in use
    t->storages.erase(victim);
    t->last_use.erase(victim);
  }
}

StoragePtr Insert(Table* t, size_t k, bool* fresh) {
  std::unique_lock lk(t->mu);
  auto it = t->storages.find(k);
  if (it != t->storages.end()) return it->second;
  auto st = std::make_shared<Storage>();
  st->k = k;
  // A storage that cannot be had stays out of the table; later calls retry it.
  if (!shm::acquire(st->h, "__CHUNK_INFO__" + std::to_string(k), k * kChunkCount + kChunkHeaderSize, true)) {
    std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n", static_cast<ssize_t>(k));
    return nullptr;
  }
  if (!shm::get_mem(st->h) || st->h.mapped < k * kChunkCount + kChunkHeaderSize) {
    std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %zd\n", static_cast<ssize_t>(k));
    return nullptr;
  }
  if (fresh) *fresh = st->h.mem.created();
  t->storages.emplace(k, st);
  t->last_use[k] = ++t->uses;
  GiveBackIdle(t);
  return st;
}

// `fresh` (optional) tells whether this call made the storage new: no other process held it,
// so whatever a slot says is in one of its chunks is gone.
StoragePtr StorageFor(size_t s, bool* fresh = nullptr) {
  if (fresh) *fresh = false;
  if (s == 0 || s > kMaxMessageSize) return nullptr;
  size_t k = ChunkSizeFor(s);
  Table* t = CurrentTable();
  {
    std::shared_lock lk(t->mu);
    auto it = t->storages.find(k);
    if (it != t->storages.end()) return it->second;
  }
  return Insert(t, k, fresh);
}

// Lists chunk `id` as free; the caller holds the storage's spin word.
void ListFree(Storage* st, int id) {
  st->next()[id] = st->head();
  st->head() = static_cast<uint8_t>(id);
}

// Moves chunk `id` from `expected` to free and lists it; false when the word had changed.
// Every change to or from free happens with the list under the spin word, so a chunk is free
// exactly when it is listed, except where a process died in the middle (see Reclaim).
// When the list's spin word is held past LockWaitMs (by a stopped process), the chunk is left
// published to nobody instead, which the next Reclaim lists.
bool FreeIf(Storage* st, int id, uint64_t expected) {
  ShmSpinLock lock(st->spin());
  if (!lock.lock_for(LockWaitMs()))
    return st->word(id).compare_exchange_strong(expected, Word(kPublished, GenerationOf(expected), 0));
  bool freed = st->word(id).compare_exchange_strong(expected, Word(kFree, GenerationOf(expected), 0));
  if (freed) ListFree(st, id);
  lock.unlock();
  return freed;
}

// Drops `bits` from the readers of message `generation` of chunk `id`. True when all of
// `bits` were readers until now.
bool DropReaders(Storage* st, int id, uint32_t generation, uint32_t bits) {
  auto w = st->word(id);
  uint64_t old = w.load();
  Backoff backoff;
  for (;;) {
    if (StateOf(old) != kPublished || GenerationOf(old) != generation) return false;
    uint32_t left = MaskOf(old) & ~bits;
    if (left == MaskOf(old)) return false;
    if (left == 0 ? FreeIf(st, id, old) : w.compare_exchange_weak(old, Word(kPublished, generation, left)))
      return (MaskOf(old) & bits) == bits;
    if (left == 0) old = w.load();
    backoff();
  }
}

int Reclaim(Storage* st) {
  int taken = 0;
  for (int id = 0; id < kChunkCount; ++id) {
    uint64_t w = st->word(id).load();
    bool abandoned = StateOf(w) == kWriting && !platform::OpenProcess(MaskOf(w)).has_value();
    // Published to nobody: whoever emptied it lists it; this only catches one who died first.
    bool orphan = StateOf(w) == kPublished && MaskOf(w) == 0;
    if ((abandoned || orphan) && FreeIf(st, id, w)) ++taken;
  }
  // A process that died holding the spin word may have left a free chunk off the list (it
  // had taken it off to hand it out, or not yet put it on): such chunks are listed again.
  ShmSpinLock lock(st->spin());
  if (!lock.lock_for(LockWaitMs())) return taken;
  if (st->prepared() != 0) {
    bool listed[kChunkCount] = {};
    int steps = 0;
    for (int id = st->head(); id < kChunkCount && !listed[id] && steps < kChunkCount; id = st->next()[id], ++steps)
      listed[id] = true;
    for (int id = 0; id < kChunkCount; ++id)
      if (!listed[id] && StateOf(st->word(id).load()) == kFree) {
        ListFree(st, id);
        ++taken;
      }
  }
  lock.unlock();
  return taken;
}

bool ValidId(int64_t id, size_t s, const char* what) {
  if (id >= 0 && id < kChunkCount) return true;
  std::fprintf(stderr, "[%s] id is invalid: id = %ld, size = %zd\n", what, static_cast<long>(id), static_cast<ssize_t>(s));
  return false;
}

}  // namespace

size_t ChunkSizeFor(size_t s) { return ((s + 7) & ~static_cast<size_t>(1023)) + 1024; }

std::optional<Chunk> AcquireStorage(size_t s) {
  StoragePtr st = StorageFor(s);
  // Without the generation counter a record could not tell this message from a later one.
  if (!st || !ChunkGenerationCounter()) return std::nullopt;
  const uint32_t pid = platform::CurrentProcessId();
  for (int round = 0; round < 2; ++round) {
    // Each pass takes one entry off the list and returns unless that chunk was in use.
    for (int passed = 0;; ++passed) {
      int number = kChunkCount;
      uint32_t generation = 0;
      {
        ShmSpinLock lock(st->spin());
        // Held past the wait by a stopped process: no chunk now, the message goes as fragments.
        if (!lock.lock_for(LockWaitMs())) return std::nullopt;
        if (st->prepared() == 0) {
          bool zero = true;
          for (int i = 0; i < 34; ++i) zero = zero && st->base()[i] == 0;
          if (zero)
            for (int i = 0; i < kChunkCount; ++i) st->next()[i] = static_cast<uint8_t>(i + 1);
          st->prepared() = 1;
        }
        // A list has no more entries than there are chunks: one that still goes on after
        // as many entries in use does not end (someone broken linked it round). It gives
        // no chunk and is emptied; Reclaim lists the chunks that are free again.
        if (passed == kChunkCount && st->head() < kChunkCount) {
          std::fprintf(stderr, "[chunk_storages] free list does not end: chunk_size = %zd\n",
                       static_cast<ssize_t>(st->k));
          st->head() = kChunkCount;
        }
        // A head or link outside 0..32 was written by someone broken: treat as no free chunk.
        if (st->head() < kChunkCount) {
          number = st->head();
          st->head() = st->next()[number] <= kChunkCount ? st->next()[number] : kChunkCount;
        }
        // Only a free chunk is handed out; one listed while in use was listed by someone
        // broken and stays with its holders.
        if (number < kChunkCount) {
          auto w = st->word(number);
          uint64_t old = w.load();
          generation = StateOf(old) == kFree ? DrawGeneration(GenerationOf(old)) : 0;
          if (generation == 0 || !w.compare_exchange_strong(old, Word(kWriting, generation, pid)))
            generation = 0;
        }
        lock.unlock();
      }
      if (number >= kChunkCount) break;
      if (generation != 0) return Chunk{number, generation, st->chunk(number) + 8, st};
    }
    if (round == 0 && Reclaim(st.get()) == 0) break;
  }
  return std::nullopt;
}

void PublishStorage(const Chunk& chunk, size_t s, uint32_t readers) {
  StoragePtr st = StorageFor(s);
  if (!st || !ValidId(chunk.id, s, "publish_storage")) return;
  auto w = st->word(chunk.id);
  uint64_t old = w.load();
  if (StateOf(old) != kWriting || GenerationOf(old) != chunk.generation) return;
  if (readers == 0) {
    FreeIf(st.get(), chunk.id, old);
    return;
  }
  w.compare_exchange_strong(old, Word(kPublished, chunk.generation, readers));
}

void FreeStorage(const Chunk& chunk, size_t s) {
  StoragePtr st = StorageFor(s);
  if (!st || !ValidId(chunk.id, s, "free_storage")) return;
  uint64_t old = st->word(chunk.id).load();
  if (StateOf(old) == kWriting && GenerationOf(old) == chunk.generation) FreeIf(st.get(), chunk.id, old);
}

char* find_storage(int64_t id, size_t s) {
  if (!ValidId(id, s, "find_storage")) return nullptr;
  bool fresh = false;
  StoragePtr st = StorageFor(s, &fresh);
  // A storage that was gone (its last holder, the sender, closed it before this receiver
  // opened it) holds zeros, not the message.
  if (!st || fresh) return nullptr;
  return st->chunk(static_cast<int>(id)) + 8;
}

ChunkRead ReadStorage(int64_t id, uint32_t generation, size_t s, uint32_t own_bit, std::string* out) {
  if (!ValidId(id, s, "find_storage")) return ChunkRead::kInvalid;
  bool fresh = false;
  StoragePtr st = StorageFor(s, &fresh);
  if (!st || fresh) return ChunkRead::kGone;
  out->assign(st->chunk(static_cast<int>(id)) + 8, s);
  // The copy is the message only if the chunk held it for this receiver all along.
  if (own_bit != 0 && DropReaders(st.get(), static_cast<int>(id), generation, own_bit)) return ChunkRead::kRead;
  out->clear();
  return ChunkRead::kTakenBack;
}

bool recycle_storage(int64_t id, uint32_t generation, size_t s, uint32_t own_bit) {
  if (!ValidId(id, s, "recycle_storage") || own_bit == 0) return false;
  StoragePtr st = StorageFor(s);
  return st && DropReaders(st.get(), static_cast<int>(id), generation, own_bit);
}

void release_storage(int64_t id, uint32_t generation, size_t s, uint32_t bits) {
  if (!ValidId(id, s, "release_storage") || bits == 0) return;
  if (StoragePtr st = StorageFor(s)) DropReaders(st.get(), static_cast<int>(id), generation, bits);
}

int ReclaimAbandonedChunks(size_t chunk_size) {
  if (chunk_size < 1024) return 0;
  StoragePtr st = StorageFor(chunk_size - 1024 + 1);
  return st ? Reclaim(st.get()) : 0;
}

int ChunkFreeHead(size_t chunk_size) {
  if (chunk_size < 1024) return -1;
  StoragePtr st = StorageFor(chunk_size - 1024 + 1);
  return st ? st->head() : -1;
}

int CountFreeChunks(size_t chunk_size) {
  if (chunk_size < 1024) return -1;
  StoragePtr st = StorageFor(chunk_size - 1024 + 1);
  if (!st) return -1;
  ShmSpinLock lock(st->spin());
  lock.lock();
  int n = 0;
  if (st->prepared() == 0) {
    n = kChunkCount;  // not built yet: every chunk is free
  } else {
    for (int id = st->head(); id < kChunkCount && n <= kChunkCount; id = st->next()[id]) ++n;
  }
  lock.unlock();
  return n;
}

}  // namespace ipc
