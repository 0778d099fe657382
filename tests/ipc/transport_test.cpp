// The shared-memory transport inside one process: slots, chunks, fragments, receiver bits,
// forced pushes and the checks on values read from shared memory.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shm/shm.h"
#include "src/ipc/chunk_storage.h"
#include "src/ipc/shm_channel.h"
#include "src/ipc/shm_primitives.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"

namespace {

using ipc::ShmChannel;

class TransportTest : public testing_support::MachineTest {
 protected:
  // Raw view of a channel's queue segment.
  struct QueueView {
    ipc::shm::handle h;
    char* q = nullptr;
    QueueView(const std::string& channel, bool global) {
      ipc::shm::acquire(h, "__QU_CONN__64__8__" + channel, ipc::kQueueSegmentSize, global);
      q = static_cast<char*>(ipc::shm::get_mem(h));
    }
    char* slot(uint32_t w) const { return q + 192 + 96 * (w % 256); }
    int32_t remain(uint32_t w) const {
      int32_t r;
      std::memcpy(&r, slot(w) + 8, 4);
      return r;
    }
    bool storage(uint32_t w) const { return slot(w)[12] != 0; }
    uint32_t write_index() const {
      uint32_t v;
      std::memcpy(&v, q + 64, 4);
      return v;
    }
    // Writes a complete record at the next write index, as a broken or hostile sender might.
    void Forge(uint32_t cc_id, uint32_t id, int32_t remain, bool storage, const void* data, size_t n, uint32_t readers) {
      uint32_t w = write_index();
      char* s = slot(w);
      std::memcpy(s, &cc_id, 4);
      std::memcpy(s + 4, &id, 4);
      std::memcpy(s + 8, &remain, 4);
      s[12] = storage ? 1 : 0;
      std::memset(s + 16, 0, 64);
      std::memcpy(s + 16, data, n);
      uint64_t rc = readers;
      std::memcpy(s + 80, &rc, 8);
      uint64_t commit = ~static_cast<uint64_t>(w);
      std::memcpy(s + 88, &commit, 8);
      uint32_t next = w + 1;
      std::memcpy(q + 64, &next, 4);
    }
    // A sender that claimed the slot of the next write index and died before committing it,
    // after (`advanced`) or before moving the write index on.
    void ForgeDeadClaim(uint32_t readers, bool advanced) {
      uint32_t w = write_index();
      char* s = slot(w);
      uint64_t epoch;
      std::memcpy(&epoch, q + 128, 8);
      uint64_t rc;
      std::memcpy(&rc, s + 80, 8);
      rc = (epoch & 0xFF00000000000000ull) | ((((rc >> 32) + 1) & 0xFFFFFFull) << 32) | readers;
      std::memcpy(s + 80, &rc, 8);
      uint64_t commit = 0;
      std::memcpy(s + 88, &commit, 8);
      if (advanced) {
        uint32_t next = w + 1;
        std::memcpy(q + 64, &next, 4);
      }
    }
  };

  // Free chunks of one chunk size (the length of its free list).
  static int FreeChunks(size_t chunk_size) { return ipc::CountFreeChunks(chunk_size); }

  static std::string Bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13);
    return s;
  }
};

TEST(ChunkSizeTest, SizesRoundUpWithRoomForTheHeader) {
  struct Case {
    size_t s, k;
  } cases[] = {{65, 1024}, {1016, 1024}, {1017, 2048}, {3000, 3072}, {1 << 20, (1 << 20) + 1024}};
  for (const auto& c : cases) EXPECT_EQ(ipc::ChunkSizeFor(c.s), c.k) << c.s;
}

TEST_F(TransportTest, ChunksAreHandedOutInOrderAndReusedLastReleasedFirst) {
  std::vector<ipc::Chunk> got;
  for (int i = 0; i < 3; ++i) {
    auto c = ipc::AcquireStorage(100);
    ASSERT_TRUE(c);
    got.push_back(*c);
  }
  EXPECT_EQ(got[0].id, 0);
  EXPECT_EQ(got[1].id, 1);
  EXPECT_EQ(got[2].id, 2);
  ipc::PublishStorage(got[1], 100, 3);
  ipc::release_storage(1, got[1].generation, 100, 1);
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 3);  // one reader left
  ipc::release_storage(1, got[1].generation, 100, 2);
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 1);
  auto again = ipc::AcquireStorage(100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 1);
  EXPECT_NE(again->generation, got[1].generation);
  // Releases of an earlier message of the chunk, and second releases, change nothing.
  ipc::PublishStorage(*again, 100, 1);
  ipc::release_storage(1, got[1].generation, 100, 1);
  EXPECT_FALSE(ipc::recycle_storage(1, got[1].generation, 100, 1));
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 3);
  EXPECT_TRUE(ipc::recycle_storage(1, again->generation, 100, 1));
  EXPECT_FALSE(ipc::recycle_storage(1, again->generation, 100, 1));
  ipc::FreeStorage(got[2], 100);
  ipc::FreeStorage(got[2], 100);
  EXPECT_EQ(ipc::AcquireStorage(100)->id, 2);
  EXPECT_EQ(ipc::AcquireStorage(100)->id, 1);
  EXPECT_EQ(ipc::AcquireStorage(100)->id, 3);
}

// Messages of ever new sizes each take a chunk storage of their own size; a process keeps
// only a few of them once they are idle, so the objects folder and the process's memory stay
// bounded however many sizes pass. A storage that still holds a message is kept.
TEST_F(TransportTest, IdleChunkStoragesAreGivenBackBeyondAFew) {
  auto storages = [] {
    size_t n = 0;
    for (const auto& f : platform::ListObjectFiles()) n += f.find("__CHUNK_INFO__") != std::string::npos;
    return n;
  };
  ShmChannel rx("Sizes", true), tx("Sizes", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  size_t most = 0;
  for (size_t i = 1; i <= 200; ++i) {
    std::string m = Bytes(1024 * i + 100, static_cast<char>(i));
    ASSERT_TRUE(tx.Send(m.data(), m.size()));
    auto got = rx.Recv(5000);
    ASSERT_TRUE(got) << i;
    EXPECT_TRUE(got->in_chunk()) << i;
    ASSERT_EQ(got->Take(), m) << i;
    most = std::max(most, storages());
  }
  EXPECT_LE(most, ipc::kKeptChunkStorages + 1);
  // Unread messages of new sizes keep their storages, past the few idle ones.
  for (size_t i = 301; i <= 300 + ipc::kKeptChunkStorages + 4; ++i) {
    std::string m = Bytes(1024 * i + 100, static_cast<char>(i));
    ASSERT_TRUE(tx.Send(m.data(), m.size()));
  }
  EXPECT_GE(storages(), ipc::kKeptChunkStorages + 4);
  for (size_t i = 301; i <= 300 + ipc::kKeptChunkStorages + 4; ++i) {
    auto got = rx.Recv(5000);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->Take(), Bytes(1024 * i + 100, static_cast<char>(i))) << i;
  }
}

TEST_F(TransportTest, The33rdConcurrentChunkOfASizeIsRefused) {
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ipc::AcquireStorage(5000)) << i;
  EXPECT_FALSE(ipc::AcquireStorage(5000));
  EXPECT_TRUE(ipc::AcquireStorage(100));  // another size, another storage
}

TEST_F(TransportTest, ChunksOfAWriterThatDiedAreTakenBack) {
  // Chunks taken by a process that no longer exists (killed before it pushed its message).
  ASSERT_EQ(ipc::CountFreeChunks(8192), 32);  // this process holds the storage too
  pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 32; ++i) ipc::AcquireStorage(7200);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(ipc::CountFreeChunks(8192), 0);
  auto c = ipc::AcquireStorage(7200);
  ASSERT_TRUE(c);
  EXPECT_EQ(ipc::CountFreeChunks(8192), 31);
}

TEST_F(TransportTest, AFreeChunkThatADeadProcessLeftOffTheListIsListedAgain) {
  // A process killed between emptying a chunk and listing it (or between taking it off the
  // list and claiming it) leaves it free but off the list.
  auto c = ipc::AcquireStorage(100);
  ASSERT_TRUE(c);
  char* word = ipc::find_storage(c->id, 100) - 8;
  uint64_t free_word = static_cast<uint64_t>(c->generation << 2) << 32;  // free, no readers
  std::memcpy(word, &free_word, 8);
  EXPECT_EQ(FreeChunks(1024), 31);
  EXPECT_EQ(ipc::ReclaimAbandonedChunks(1024), 1);
  EXPECT_EQ(FreeChunks(1024), 32);
  EXPECT_EQ(ipc::ReclaimAbandonedChunks(1024), 0);  // listed once only
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ipc::AcquireStorage(100)) << i;
  EXPECT_FALSE(ipc::AcquireStorage(100));
}

TEST_F(TransportTest, ChunkNumbersAndSizesFromSharedMemoryAreChecked) {
  EXPECT_EQ(ipc::find_storage(-1, 100), nullptr);
  EXPECT_EQ(ipc::find_storage(32, 100), nullptr);
  EXPECT_EQ(ipc::find_storage(0, ipc::kMaxMessageSize + 1), nullptr);
  // A storage that nobody held has no messages in it.
  EXPECT_EQ(ipc::find_storage(31, 100), nullptr);
  ASSERT_TRUE(ipc::AcquireStorage(100));
  EXPECT_NE(ipc::find_storage(31, 100), nullptr);
  EXPECT_FALSE(ipc::recycle_storage(4000, 1, 100, 1));  // ignored
  ipc::release_storage(-3, 1, 100, 1);                  // ignored
}

// Any process can write the free list of a chunk storage. A list that still goes on after as
// many chunks in use as there are chunks does not end: it gives no chunk, never a spin, is
// emptied, and the chunks that are free are listed again. A damaged list that ends is walked
// to its end, however many of its entries are in use.
TEST_F(TransportTest, AFreeListThatDoesNotEndGivesNoChunkAndTheFreeOnesAreListedAgain) {
  struct Case {
    const char* name;
    int held;                                // chunks 0 .. held - 1 are in use, here
    int head;                                // forged head; links as forged by `link`
    uint8_t (*link)(int id);
    int got;                                 // the chunk then handed out, -1 none
    int free_after;
  } cases[] = {
      {"one in use, linked to itself", 1, 0, [](int) -> uint8_t { return 0; }, 31, 30},
      {"every one in use, linked round", 32, 0, [](int id) -> uint8_t { return (id + 1) % 32; }, -1, 0},
      {"every one in use, one linked to itself", 32, 5, [](int) -> uint8_t { return 5; }, -1, 0},
      {"31 in use listed before the free one", 31, 0, [](int id) -> uint8_t { return id + 1; }, 31, 0},
  };
  size_t size = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size += 1024;  // a chunk storage of its own
    const size_t k = ipc::ChunkSizeFor(size);
    std::vector<ipc::Chunk> held;
    for (int i = 0; i < c.held; ++i) {
      auto chunk = ipc::AcquireStorage(size);
      ASSERT_TRUE(chunk);
      ASSERT_EQ(chunk->id, i);
      held.push_back(*chunk);
    }
    auto* list = reinterpret_cast<uint8_t*>(ipc::find_storage(0, size) - 8 - ipc::kChunkHeaderSize);
    for (int id = 0; id < ipc::kChunkCount; ++id) list[id] = c.link(id);
    list[ipc::kChunkCount] = static_cast<uint8_t>(c.head);
    testing::internal::CaptureStderr();
    auto got = ipc::AcquireStorage(size);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got ? got->id : -1, c.got);
    EXPECT_EQ(FreeChunks(k), c.free_after);
    // The list ends again: what is given back is listed, and every chunk is free once all are.
    if (got) held.push_back(*got);
    for (const auto& chunk : held) ipc::FreeStorage(chunk, size);
    EXPECT_EQ(FreeChunks(k), ipc::kChunkCount);
  }
}

TEST_F(TransportTest, SlotChunkAndFragmentLayouts) {
  ShmChannel rx("Layout", true), tx("Layout", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  QueueView view("Layout", true);
  std::string m64 = Bytes(64, 1), m65 = Bytes(65, 2);
  ASSERT_TRUE(tx.Send(m64.data(), m64.size()));
  EXPECT_EQ(view.remain(0), 0);
  EXPECT_FALSE(view.storage(0));
  ASSERT_TRUE(tx.Send(m65.data(), m65.size()));
  EXPECT_EQ(view.remain(1), 1);
  EXPECT_TRUE(view.storage(1));
  // With every 1024-byte chunk taken, 65 bytes travel as two fragments.
  for (int i = 0; i < 32; ++i) ipc::AcquireStorage(65);
  ASSERT_TRUE(tx.Send(m65.data(), m65.size()));
  EXPECT_EQ(view.remain(2), 1);
  EXPECT_EQ(view.remain(3), -63);
  EXPECT_FALSE(view.storage(3));

  auto a = rx.Recv(1000);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::string(a->data(), a->size()), m64);
  auto b = rx.Recv(1000);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->in_chunk());
  EXPECT_EQ(std::string(b->data(), b->size()), m65);
  auto c = rx.Recv(1000);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->in_chunk());
  EXPECT_EQ(std::string(c->data(), c->size()), m65);
}

TEST_F(TransportTest, ThirtyTwoReceiversAtMostAndAFreedBitIsReused) {
  std::vector<std::unique_ptr<ShmChannel>> rx;
  for (int i = 0; i < 32; ++i) {
    rx.push_back(std::make_unique<ShmChannel>("Many", false));
    ASSERT_TRUE(rx.back()->ConnectReceiver()) << i;
    EXPECT_EQ(rx.back()->receiver_bit(), 1u << i);
  }
  ShmChannel extra("Many", false);
  EXPECT_FALSE(extra.ConnectReceiver());
  rx[5]->Disconnect();
  EXPECT_TRUE(extra.ConnectReceiver());
  EXPECT_EQ(extra.receiver_bit(), 1u << 5);
}

TEST_F(TransportTest, OnlyMessagesPushedAfterConnectingArrive) {
  ShmChannel early("Late", true), tx("Late", true);
  ASSERT_TRUE(early.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  ASSERT_TRUE(tx.Send("before", 6));
  ShmChannel late("Late", true);
  ASSERT_TRUE(late.ConnectReceiver());
  ASSERT_TRUE(tx.Send("after", 5));
  auto m = late.Recv(1000);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->data(), m->size()), "after");
  EXPECT_FALSE(late.Recv(20));
  EXPECT_EQ(std::string(early.Recv(1000)->data(), 6), "before");
}

TEST_F(TransportTest, SendWithoutReceiverFails) {
  ShmChannel tx("Nobody", true);
  ASSERT_TRUE(tx.ConnectSender());
  EXPECT_FALSE(tx.Send("x", 1));
  EXPECT_FALSE(tx.Send(nullptr, 1));
  EXPECT_FALSE(tx.Send("x", 0));
}

TEST_F(TransportTest, AFullChannelDropsTheReceiverThatDidNotRead) {
  ShmChannel reader("Full", true), silent("Full", true), tx("Full", true);
  ASSERT_TRUE(reader.ConnectReceiver());
  ASSERT_TRUE(silent.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(tx.Send("m", 1)) << i;
    ASSERT_TRUE(reader.Recv(1000)) << i;
  }
  EXPECT_EQ(tx.receiver_mask(), 3u);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tx.Send("m", 1));  // the 257th overwrites the silent receiver's slot
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("force_push: msg_id = 256, remain = -63, size = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("force_push: k = 0, cc = 3, rem_cc = 2"), std::string::npos) << out;
  EXPECT_EQ(tx.receiver_mask(), 1u);
  ASSERT_TRUE(reader.Recv(1000));
  EXPECT_TRUE(tx.Send("m", 1));
  EXPECT_TRUE(reader.Recv(1000));
  EXPECT_FALSE(silent.Recv(20));
  EXPECT_TRUE(silent.dropped());
  // Connecting again makes it a receiver once more.
  EXPECT_TRUE(silent.ConnectReceiver());
  EXPECT_TRUE(tx.Send("n", 1));
  ASSERT_TRUE(silent.Recv(1000));
}

TEST_F(TransportTest, ASilentReceiverAloneLeavesNobodyAfterTheForcedPush) {
  ShmChannel silent("Alone", true), tx("Alone", true);
  ASSERT_TRUE(silent.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.Send("m", 1));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tx.Send("m", 1));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tx.receiver_mask(), 0u);
}

TEST_F(TransportTest, AnOverwrittenChunkReturnsToTheFreeListAtOnce) {
  ShmChannel reader("Over", true), silent("Over", true), tx("Over", true);
  ASSERT_TRUE(reader.ConnectReceiver());
  ASSERT_TRUE(silent.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  std::string big = Bytes(500, 3);
  ASSERT_TRUE(tx.Send(big.data(), big.size()));  // chunk 0, slot 0
  { auto m = reader.Recv(1000); ASSERT_TRUE(m); }
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 1);  // the silent receiver still holds chunk 0
  for (int i = 1; i < 256; ++i) {
    ASSERT_TRUE(tx.Send("m", 1));
    ASSERT_TRUE(reader.Recv(1000));
  }
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tx.Send("m", 1));  // overwrites slot 0
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 0);
}

TEST_F(TransportTest, AReceivedChunkMessageIsTheReceiversOwnCopy) {
  ShmChannel reader("Hold", true), tx("Hold", true);
  ASSERT_TRUE(reader.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  std::string big = Bytes(500, 5);
  ASSERT_TRUE(tx.Send(big.data(), big.size()));  // chunk 0
  auto held = reader.Recv(1000);
  ASSERT_TRUE(held && held->in_chunk());
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 0);  // given back as soon as it was read
  std::string other = Bytes(500, 6);
  ASSERT_TRUE(tx.Send(other.data(), other.size()));  // chunk 0 again
  EXPECT_EQ(std::string(held->data(), held->size()), big);
  auto next = reader.Recv(1000);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::string(next->data(), next->size()), other);
}

TEST_F(TransportTest, AnOverwriteOfARecordNobodyOwesLeavesItsChunkNumberAlone) {
  ShmChannel rx("Reuse", true), tx("Reuse", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  QueueView view("Reuse", true);
  std::string first = Bytes(300, 1), second = Bytes(300, 2), third = Bytes(300, 3);
  ASSERT_TRUE(tx.Send(first.data(), first.size()));  // chunk 0, read and given back
  {
    auto m = rx.Recv(1000);
    ASSERT_TRUE(m && m->in_chunk());
  }
  ASSERT_TRUE(tx.Send(second.data(), second.size()));  // chunk 0 again, not read yet
  // The next slot still holds a complete record of chunk 0 from a lap before that no
  // receiver owes any more (as when a concurrent sender moved past a finished slot).
  uint32_t w = view.write_index();
  char* s = view.slot(w);
  int32_t remain = 300 - 64, chunk0 = 0;
  std::memset(s, 0, 96);
  std::memcpy(s + 8, &remain, 4);
  s[12] = 1;
  std::memcpy(s + 16, &chunk0, 4);
  uint64_t commit = ~static_cast<uint64_t>(static_cast<uint32_t>(w - 256));
  std::memcpy(s + 88, &commit, 8);
  ASSERT_TRUE(tx.Send("m", 1));  // nobody owes the old record: the slot is simply taken
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 1);  // chunk 0 still carries the unread message
  ASSERT_TRUE(tx.Send(third.data(), third.size()));
  auto m2 = rx.Recv(1000);
  ASSERT_TRUE(m2);
  EXPECT_EQ(std::string(m2->data(), m2->size()), second);
}

TEST_F(TransportTest, AReceiverThatLeavesGivesBackTheChunksItHadNotRead) {
  ShmChannel a("Leave", true), b("Leave", true), tx("Leave", true);
  ASSERT_TRUE(a.ConnectReceiver());
  ASSERT_TRUE(b.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  std::string big = Bytes(300, 8);
  ASSERT_TRUE(tx.Send(big.data(), big.size()));
  { auto m = a.Recv(1000); ASSERT_TRUE(m); }
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 1);  // b still owes its read
  b.Disconnect();
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 0);
}

TEST_F(TransportTest, AChunkIsFreedOnlyAfterEveryReceiverReadIt) {
  ShmChannel a("Two", true), b("Two", true), tx("Two", true);
  ASSERT_TRUE(a.ConnectReceiver());
  ASSERT_TRUE(b.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  std::string big = Bytes(300, 4);
  ASSERT_TRUE(tx.Send(big.data(), big.size()));
  auto ma = a.Recv(1000);
  ASSERT_TRUE(ma && ma->in_chunk());
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 1);
  auto mb = b.Recv(1000);
  ASSERT_TRUE(mb);
  EXPECT_EQ(std::string(mb->data(), mb->size()), big);
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 0);

  // A receiver that left before reading no longer holds the chunk.
  ASSERT_TRUE(tx.Send(big.data(), big.size()));
  b.Disconnect();
  auto again = a.Recv(1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(ipc::ChunkFreeHead(1024), 0);
}

TEST_F(TransportTest, WithEveryChunkOwedLargeMessagesArriveAsFragments) {
  ShmChannel rx("Held", true), lagging("Held", true), tx("Held", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(lagging.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  for (int i = 0; i < 33; ++i) {
    std::string m = Bytes(200, static_cast<char>(i));
    ASSERT_TRUE(tx.Send(m.data(), m.size()));
    auto b = rx.Recv(1000);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b->data(), b->size()), m);
    // The lagging receiver owes all 32 chunks, so the 33rd message is cut into fragments.
    EXPECT_EQ(b->in_chunk(), i < 32) << i;
  }
  for (int i = 0; i < 33; ++i) {
    auto b = lagging.Recv(1000);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(std::string(b->data(), b->size()), Bytes(200, static_cast<char>(i)));
  }
  EXPECT_EQ(FreeChunks(1024), 32);
}

TEST_F(TransportTest, HostileRecordsAreDroppedNotUsed) {
  ShmChannel rx("Hostile", true), tx("Hostile", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  QueueView view("Hostile", true);
  const uint32_t bit = rx.receiver_bit();
  int32_t chunk99 = 99, chunk_neg = -7;
  testing::internal::CaptureStdout();
  view.Forge(12345, 900, 0x7FFFFF00, false, "x", 1, bit);      // absurd size: no allocation
  view.Forge(12345, 901, 100, true, &chunk99, 4, bit);         // chunk number out of range
  view.Forge(12345, 902, 100, true, &chunk_neg, 4, bit);       // negative chunk number
  ASSERT_TRUE(tx.Send("fine", 4));
  auto m = rx.Recv(1000);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->data(), m->size()), "fine");
  // A record whose size is 0 or less ends that receive with nothing; the next one works.
  view.Forge(12345, 903, -100, false, "y", 1, bit);
  ASSERT_TRUE(tx.Send("next", 4));
  EXPECT_FALSE(rx.Recv(1000));
  auto n = rx.Recv(1000);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(n->data(), n->size()), "next");
}

TEST_F(TransportTest, AQueueSegmentTooSmallIsNeverMapped) {
  platform::SharedMemory squat;
  ASSERT_EQ(squat.Open("Global\\__IPC_SHM____QU_CONN__64__8__Small", 100), platform::kShmOk);
  ShmChannel ch("Small", true);
  EXPECT_FALSE(ch.mapped());
  EXPECT_FALSE(ch.ConnectReceiver());
  EXPECT_FALSE(ch.Send("x", 1));
}

TEST_F(TransportTest, ConnectionIdsAreUniqueAcrossNamespaces) {
  ShmChannel local("Ids", false), global("Ids", true), other("Other", false);
  EXPECT_NE(local.connection_id(), global.connection_id());
  EXPECT_NE(local.connection_id(), other.connection_id());
  EXPECT_NE(global.connection_id(), other.connection_id());
}

TEST_F(TransportTest, ConditionWaitThatTimesOutLeavesTheCountAsItWas) {
  ipc::ShmWaiter w;
  ASSERT_TRUE(w.Open("Cond", true));
  EXPECT_EQ(w.condition().waiting(), 0);
  EXPECT_FALSE(w.WaitWhile([] { return true; }, 20));
  EXPECT_EQ(w.condition().waiting(), 0);
  w.Quit();
  EXPECT_TRUE(w.WaitWhile([] { return true; }, 20000));  // quit ends the wait at once
}

// Any process can write a condition's waiting count. A broadcast posts for every waiter the
// count holds up to the most any real set of waiters reaches, and never for more, whatever it
// holds.
TEST_F(TransportTest, ABroadcastPostsForNoMoreWaitersThanAConditionCanHave) {
  constexpr int kMost = ipc::kMostWaiters;
  struct Case {
    int32_t count;
    int posts;
  } cases[] = {{0, 0},         {1, 1},         {40, 40}, {kMost - 1, kMost - 1}, {kMost, kMost}, {kMost + 1, kMost},
               {INT32_MAX, kMost}, {-3, 0}};
  int n = 0;
  for (bool step_around_stuck_holder : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "count " << c.count << (step_around_stuck_holder ? "" : ", plain"));
      const std::string name = "Forged" + std::to_string(n++);
      ipc::ShmCondition cond;
      ipc::ShmNamedSemaphore sem;
      ipc::shm::handle count;
      ASSERT_TRUE(cond.Open(name, true));
      ASSERT_TRUE(sem.Open("Global\\_cond_sem_" + name));
      ASSERT_TRUE(ipc::shm::acquire(count, "_cond_shm_" + name, sizeof(int32_t), true) && ipc::shm::get_mem(count));
      std::memcpy(count.addr, &c.count, sizeof(int32_t));
      testing::internal::CaptureStderr();
      cond.Broadcast(step_around_stuck_holder);
      testing::internal::GetCapturedStderr();
      int posts = 0;
      while (posts <= 2 * ipc::kMostWaiters && sem.Wait(0)) ++posts;
      EXPECT_EQ(posts, c.posts);
      EXPECT_EQ(cond.waiting(), c.count >= 1 ? 0 : c.count);
      ipc::shm::release(count);
    }
}

// A waiter that counts itself into a count forged at the top of its range leaves it there
// instead of wrapping it negative, and a broadcast still posts for no more than a condition
// can have.
TEST_F(TransportTest, AWaiterCountingItselfIntoAForgedFullCountDoesNotWrapIt) {
  ipc::ShmCondition cond;
  ipc::ShmNamedSemaphore sem;
  ipc::shm::handle count;
  ASSERT_TRUE(cond.Open("ForgedFull", true));
  ASSERT_TRUE(sem.Open("Global\\_cond_sem_ForgedFull"));
  ASSERT_TRUE(ipc::shm::acquire(count, "_cond_shm_ForgedFull", sizeof(int32_t), true) && ipc::shm::get_mem(count));
  const int32_t forged = INT32_MAX;
  std::memcpy(count.addr, &forged, sizeof(int32_t));
  cond.Enter();
  EXPECT_EQ(cond.waiting(), INT32_MAX);
  testing::internal::CaptureStderr();
  cond.Broadcast(true);
  testing::internal::GetCapturedStderr();
  int posts = 0;
  while (posts <= 2 * ipc::kMostWaiters && sem.Wait(0)) ++posts;
  EXPECT_EQ(posts, ipc::kMostWaiters);
  ipc::shm::release(count);
}

// Threads that wait as every program of the product does, with the condition and its lock
// alone, each with objects of its own as in a process of its own: one broadcast after the
// change they wait for wakes all forty, none is left to its time-out.
TEST_F(TransportTest, OneBroadcastWakesEveryWaiterOfTheProtocolPastThirtyTwo) {
  using namespace std::chrono;
  constexpr int kWaiters = 40;
  constexpr int64_t kBoundMs = 10000;  // each wait's own bound: reaching it is the fault
  std::atomic<bool> changed{false};
  std::atomic<int> woken{0}, timed_out{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      ipc::ShmCondition cond;
      ipc::ShmNamedMutex lock;
      if (!cond.Open("Forty", true) || !lock.Open("Global\\_forty_lock") || !lock.Lock()) {
        ADD_FAILURE() << "objects not opened";
        return;
      }
      bool held = true;
      while (!changed.load()) {
        if (!cond.Wait(lock, kBoundMs, &held)) {
          ++timed_out;
          break;
        }
      }
      if (held) lock.Unlock();
      if (changed.load()) ++woken;
    });
  ipc::ShmCondition cond;
  ipc::ShmNamedMutex lock;
  ASSERT_TRUE(cond.Open("Forty", true));
  ASSERT_TRUE(lock.Open("Global\\_forty_lock"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return cond.waiting() == kWaiters; }, 20s));
  const auto start = steady_clock::now();
  ASSERT_TRUE(lock.Lock());
  changed.store(true);
  lock.Unlock();
  cond.Broadcast(false);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_LT(steady_clock::now() - start, milliseconds(kBoundMs));
  EXPECT_EQ(cond.waiting(), 0);
}

// A thread that once kept a waiter's lock past the lock wait (found stuck then) lets go and
// goes on waiting on another waiter: its holds of that one's lock, while it checks what it
// waits for, are waited for again, so no announcement on it is lost in between and each
// wait ends by its wake-up, not by its time-out.
TEST_F(TransportTest, AThreadOnceSlowOnAWaiterLockLosesNoWakeUpOnAnotherWaiterOnceItLetGo) {
  using namespace std::chrono;
  struct RestoreLockWait {
    ~RestoreLockWait() { ipc::SetLockWaitMs(500); }
  } restore;
  ipc::SetLockWaitMs(100);
  ipc::ShmWaiter slow, next;
  ASSERT_TRUE(slow.Open("OnceSlow", true));
  ASSERT_TRUE(next.Open("Next", true));

  constexpr int kRounds = 300;
  std::atomic<bool> holding{false};
  std::atomic<int> round{0}, announced{0}, timed_out{0};
  std::thread waiter([&] {
    // Its check under the first waiter's lock takes 300 ms, once.
    slow.WaitWhile([&] {
      holding = true;
      std::this_thread::sleep_for(300ms);
      return false;
    }, 2000);
    for (int i = 1; i <= kRounds; ++i) {
      round = i;
      const bool woken = next.WaitWhile([&] {
        // What it waits for is read first; the rest of its check takes a while.
        const bool wait = announced.load() < i;
        std::this_thread::sleep_for(microseconds(200 + 100 * (i % 9)));
        return wait;
      }, 300);
      if (!woken) ++timed_out;
    }
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  const auto start = steady_clock::now();
  slow.Broadcast();
  ASSERT_GE(steady_clock::now() - start, 90ms) << "the first waiter's lock was not held past the lock wait";
  for (int i = 1; i <= kRounds; ++i) {
    while (round.load() < i) std::this_thread::yield();
    // Within the waiter's check, at a different moment each round.
    std::this_thread::sleep_for(microseconds(50 * (i % 13)));
    announced = i;
    next.Broadcast();
  }
  waiter.join();
  EXPECT_EQ(timed_out.load(), 0) << "of " << kRounds << " announcements";
}

TEST_F(TransportTest, FragmentedMessagesReassembleWhole) {
  ShmChannel rx("Frag", false), tx("Frag", false);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  for (int i = 0; i < 32; ++i) ipc::AcquireStorage(10000);  // no 10 KiB chunks left
  for (size_t size : {128u, 130u, 10000u}) {
    std::string m = Bytes(size, 7);
    ASSERT_TRUE(tx.Send(m.data(), m.size()));
    auto b = rx.Recv(1000);
    ASSERT_TRUE(b) << size;
    EXPECT_EQ(std::string(b->data(), b->size()), m) << size;
  }
}

// Sends single-slot messages until `victim` has been dropped by a forced push, while `reader`
// keeps up; the force texts are swallowed.
void DropBySilence(ShmChannel& tx, ShmChannel& reader, ShmChannel& victim) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < 600 && !victim.dropped(); ++i) {
    ASSERT_TRUE(tx.Send("m", 1)) << i;
    ASSERT_TRUE(reader.Recv(1000)) << i;
  }
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(victim.dropped());
}

TEST_F(TransportTest, APartialMessageIsNeverCompletedByFragmentsAfterADrop) {
  // The receiver holds the first fragment of message 500 when a full channel drops it; after
  // it connects again, the rest of message 500 goes out to the receivers that had its start.
  ShmChannel rx("Glue", true), reader("Glue", true), tx("Glue", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(reader.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  QueueView view("Glue", true);
  const uint32_t both = rx.receiver_bit() | reader.receiver_bit();
  std::string a(64, 'A'), b(64, 'B'), c(8, 'C');
  view.Forge(777, 500, 200 - 64, false, a.data(), 64, both);
  EXPECT_FALSE(rx.Recv(20));  // the start only: nothing to hand out yet
  ASSERT_TRUE(reader.Recv(20) == std::nullopt);
  DropBySilence(tx, reader, rx);
  EXPECT_FALSE(rx.Recv(20));
  ASSERT_TRUE(rx.ConnectReceiver());
  view.Forge(777, 500, 200 - 128, false, b.data(), 64, reader.receiver_bit());
  view.Forge(777, 500, 200 - 192, false, b.data(), 64, reader.receiver_bit());
  view.Forge(777, 500, 200 - 256, false, c.data(), 8, reader.receiver_bit());
  ASSERT_TRUE(tx.Send("after", 5));
  auto m = rx.Recv(1000);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->data(), m->size()), "after");  // and nothing glued before it
}

TEST_F(TransportTest, AReceiverThatConnectsInTheMiddleOfAMessageGetsNoneOfIt) {
  ShmChannel early("Tail", true), tx("Tail", true);
  ASSERT_TRUE(early.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  QueueView view("Tail", true);
  std::string a(64, 'a');
  view.Forge(777, 900, 150 - 64, false, a.data(), 64, early.receiver_bit());
  ShmChannel late("Tail", true);
  ASSERT_TRUE(late.ConnectReceiver());
  // The rest of message 900 is owed only by the receivers that had its first fragment.
  view.Forge(777, 900, 150 - 128, false, a.data(), 64, early.receiver_bit());
  view.Forge(777, 900, 150 - 192, false, a.data(), 22, early.receiver_bit());
  ASSERT_TRUE(tx.Send("next", 4));
  auto m = late.Recv(1000);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->data(), m->size()), "next");
  auto whole = early.Recv(1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 150u);
}

TEST_F(TransportTest, ASenderThatDiedInTheMiddleOfAPushDoesNotSilenceTheChannel) {
  struct Case {
    const char* name;
    bool advanced;  // the dead sender had moved the write index on already
  } cases[] = {{"claimed only", false}, {"claimed and advanced", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "Dead" + std::to_string(n++);
    ShmChannel rx(name, true), tx(name, true);
    ASSERT_TRUE(rx.ConnectReceiver());
    ASSERT_TRUE(tx.ConnectSender());
    QueueView view(name, true);
    ASSERT_TRUE(tx.Send("first", 5));
    view.ForgeDeadClaim(rx.receiver_bit(), c.advanced);
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(tx.Send(text, std::strlen(text)));
    for (const char* text : {"first", "one", "two", "three"}) {
      auto m = rx.Recv(1000);
      ASSERT_TRUE(m) << text;
      EXPECT_EQ(std::string(m->data(), m->size()), text);
    }
    EXPECT_FALSE(rx.dropped());
  }
}

TEST_F(TransportTest, ChunksOwedToADroppedReceiverComeBack) {
  ShmChannel slow("Leak", true), reader("Leak", true), tx("Leak", true);
  ASSERT_TRUE(slow.ConnectReceiver());
  ASSERT_TRUE(reader.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  for (int i = 0; i < 20; ++i) {
    std::string m = Bytes(200, static_cast<char>(i));
    ASSERT_TRUE(tx.Send(m.data(), m.size()));
    auto got = reader.Recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->data(), got->size()), m);
  }
  EXPECT_EQ(FreeChunks(1024), 12);  // 20 still owed to the slow receiver
  DropBySilence(tx, reader, slow);
  // A whole lap more overwrites every slot the slow receiver had not read.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(tx.Send("m", 1));
    ASSERT_TRUE(reader.Recv(1000));
  }
  EXPECT_EQ(FreeChunks(1024), 32);
}

TEST_F(TransportTest, AReceiverWhoseBitWasTakenOverStillKnowsItWasDropped) {
  // A silent receiver alone on its channel: the 257th send drops it and finds nobody left, so
  // its cursor is exactly one lap behind. A receiver that connects next must not inherit its
  // bit while it still reads.
  ShmChannel silent("Retake", true), tx("Retake", true);
  ASSERT_TRUE(silent.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.Send("m", 1));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tx.Send("m", 1));
  testing::internal::GetCapturedStdout();
  ShmChannel next("Retake", true);
  ASSERT_TRUE(next.ConnectReceiver());
  EXPECT_TRUE(silent.dropped());
  EXPECT_NE(next.receiver_bit(), silent.receiver_bit());
  for (const char* text : {"x", "y", "z"}) ASSERT_TRUE(tx.Send(text, 1));
  for (const char* text : {"x", "y", "z"}) {
    auto m = next.Recv(1000);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(std::string(m->data(), m->size()), text);
  }
}

}  // namespace
