// Messaging between real processes: the ipc_peer program stands in for the store, the SDK
// host and the other clients, and for raw transport senders and receivers.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "platform/core/thread.h"
#include "platform/shm/shm.h"
#include "src/base/registry/registry.h"
#include "src/ipc/chunk_storage.h"
#include "src/ipc/ipc.h"
#include "src/ipc/shm_channel.h"
#include "src/ipc/shm_primitives.h"
#include "tests/ipc/context_fixture.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"

namespace {

using ipc_test::PeerProcess;
using ipc_test::RawMessage;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kStatsKey = "SOFTWARE\\Veltrix\\Morvane";

class ProcessTest : public ipc_test::ContextTest {
 protected:
  // Waits until the peer printed a packet with this message id (and, when given, "filtered").
  static std::optional<json> WaitPacket(PeerProcess& p, int32_t msg_id, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& e : p.seen())
      if (e.value("event", "") == "packet" && e["packet"]["msg_id"] == msg_id) return e;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = p.WaitEvent("packet", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!e) return std::nullopt;
      if ((*e)["packet"]["msg_id"] == msg_id) return e;
    }
    return std::nullopt;
  }

  static std::vector<json> Summaries(PeerProcess& p, int n) {
    std::vector<json> out;
    for (int i = 0; i < n; ++i) {
      auto s = p.WaitEvent("raw-summary", 120s);
      if (!s) break;
      out.push_back(*s);
    }
    return out;
  }
};

TEST_F(ProcessTest, MessagesOfEverySizeReach32ReceiversWholeAndInOrderPerSender) {
  std::vector<std::unique_ptr<PeerProcess>> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{
        "raw-recv", "--channel", "Bus", "--receivers", "8", "--expect", "120", "--timeout-ms", "120000"}));
    ASSERT_TRUE(receivers.back()->WaitEvent("ready"));
  }
  PeerProcess a({"raw-send", "--channel", "Bus", "--sizes", "16,64,65,1000,70000,1048576", "--count", "60", "--id", "1",
                 "--paced", "20000", "--hold"});
  PeerProcess b({"raw-send", "--channel", "Bus", "--sizes", "100,3000,64,200000,17", "--count", "60", "--id", "2",
                 "--paced", "20000", "--hold"});
  auto sa = a.WaitEvent("raw-sent", 120s), sb = b.WaitEvent("raw-sent", 120s);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ((*sa)["failed"], 0);
  EXPECT_EQ((*sb)["failed"], 0);
  for (auto& r : receivers) {
    auto summaries = Summaries(*r, 8);
    ASSERT_EQ(summaries.size(), 8u);
    for (const auto& s : summaries) {
      EXPECT_TRUE(s["ok"].get<bool>()) << s.dump();
      EXPECT_EQ(s["senders"]["1"], 60) << s.dump();
      EXPECT_EQ(s["senders"]["2"], 60) << s.dump();
    }
  }
}

TEST_F(ProcessTest, TinyMessagesAndFragmentsUpToOneMebibyteArriveWhole) {
  PeerProcess rx({"raw-recv", "--channel", "Frag", "--expect", "8", "--timeout-ms", "120000"});
  ASSERT_TRUE(rx.WaitEvent("ready"));
  // With every chunk of these sizes taken here, the sender has to cut them into fragments.
  for (size_t size : {size_t{5000}, size_t{1} << 20})
    for (int i = 0; i < 32; ++i) ipc::AcquireStorage(size);
  PeerProcess tx({"raw-send", "--channel", "Frag", "--sizes", "1,2,63,64,5000,1048576,5000,1", "--count", "8",
                  "--paced", "20000", "--hold"});
  auto sent = tx.WaitEvent("raw-sent", 120s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["failed"], 0);
  auto s = rx.WaitEvent("raw-summary", 120s);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)["ok"].get<bool>()) << s->dump();
}

// Any process of the user can write the values a channel shares. A readers' waiting count
// forged to its largest while a receiver waits, or the free list of a chunk size forged to go
// round a chunk in use, costs a sender in another process a bounded number of posts or
// passes: its sends return, their messages arrive (in chunks that are free, else as
// fragments), and the free list ends again.
TEST_F(ProcessTest, AForgedWaitingCountOrFreeListNeitherStallsNorSpinsASender) {
  enum class Forge { kWaitingCount, kFreeList };
  struct Case {
    const char* name;
    Forge forge;
    size_t size;
    int held;  // chunks of the message's size in use here, 0 .. held - 1
    bool in_chunk;
    int free_after;
  } cases[] = {
      {"waiting count at its largest", Forge::kWaitingCount, 40, 0, false, -1},
      {"free list round the one chunk in use", Forge::kFreeList, 200, 1, true, 31},
      {"free list round a chunk, every chunk in use", Forge::kFreeList, 2000, 32, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel = "Forged" + std::to_string(c.size);
    ipc::ShmChannel rx(channel, true);
    ASSERT_TRUE(rx.ConnectReceiver());
    ipc::shm::handle count;
    ipc::ShmNamedSemaphore posts;
    const std::string condition = "_waiter_cond___RD_CONN__" + channel;
    ASSERT_TRUE(ipc::shm::acquire(count, "_cond_shm_" + condition, sizeof(int32_t), true) && ipc::shm::get_mem(count));
    ASSERT_TRUE(posts.Open("Global\\_cond_sem_" + condition));
    std::atomic_ref<int32_t> waiting(*static_cast<int32_t*>(count.addr));
    std::vector<ipc::Chunk> held;
    for (int i = 0; i < c.held; ++i) {
      auto chunk = ipc::AcquireStorage(c.size);
      ASSERT_TRUE(chunk);
      held.push_back(*chunk);
    }
    auto first = std::async(std::launch::async, [&] { return rx.Recv(5000); });
    ASSERT_TRUE(testing_support::WaitFor([&] { return waiting.load() >= 1; }, 20s));
    if (c.forge == Forge::kWaitingCount) {
      waiting.store(INT32_MAX);
    } else {
      // Its head a chunk in use, whose link leads back to itself.
      auto* list = reinterpret_cast<uint8_t*>(ipc::find_storage(0, c.size) - 8 - ipc::kChunkHeaderSize);
      list[0] = 0;
      list[ipc::kChunkCount] = 0;
    }
    PeerProcess tx({"raw-send", "--channel", channel, "--sizes", std::to_string(c.size), "--count", "2", "--id", "5"});
    auto sent = tx.WaitEvent("raw-sent", 20s);
    ASSERT_TRUE(sent) << "the sender did not return";
    EXPECT_EQ((*sent)["failed"], 0);
    std::optional<ipc::RecvBuffer> got[] = {first.get(), rx.Recv(5000)};
    for (uint64_t seq = 0; seq < 2; ++seq) {
      ASSERT_TRUE(got[seq]) << seq;
      EXPECT_EQ(got[seq]->in_chunk(), c.in_chunk) << seq;
      EXPECT_EQ(got[seq]->Take(), RawMessage(5, seq, c.size)) << seq;
    }
    // What the broadcasts left in the semaphore: posts that wake later waits for nothing.
    int spare = 0;
    while (spare <= 2 * ipc::kMostWaiters && posts.Wait(0)) ++spare;
    EXPECT_LE(spare, ipc::kMostWaiters);
    if (c.free_after >= 0) {
      EXPECT_EQ(ipc::CountFreeChunks(ipc::ChunkSizeFor(c.size)), c.free_after);
      for (const auto& chunk : held) ipc::FreeStorage(chunk, c.size);
      EXPECT_EQ(ipc::CountFreeChunks(ipc::ChunkSizeFor(c.size)), ipc::kChunkCount);
    }
    ipc::shm::release(count);
  }
}

TEST_F(ProcessTest, AKilledReceiverIsDroppedAndTheOthersGetEverything) {
  PeerProcess live({"raw-recv", "--channel", "Kill", "--expect", "600", "--timeout-ms", "120000"});
  PeerProcess doomed({"raw-recv", "--channel", "Kill", "--expect", "600", "--timeout-ms", "120000"});
  ASSERT_TRUE(live.WaitEvent("ready"));
  ASSERT_TRUE(doomed.WaitEvent("ready"));
  doomed.Kill();
  PeerProcess tx({"raw-send", "--channel", "Kill", "--sizes", "16,300", "--count", "600", "--paced", "2000", "--hold"});
  auto sent = tx.WaitEvent("raw-sent", 120s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["failed"], 0);
  auto s = live.WaitEvent("raw-summary", 120s);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)["ok"].get<bool>()) << s->dump();
  EXPECT_EQ((*s)["count"], 600);
  // What the killed receiver was owed went back to the pool as the sends went round the queue.
  EXPECT_EQ(ipc::CountFreeChunks(1024), 32);
}

TEST_F(ProcessTest, NothingStaysInTheObjectsFolderOnceTheLastHolderHasGone) {
  auto exchange = [](const std::string& channel, bool kill) {
    PeerProcess rx({"raw-recv", "--channel", channel, "--expect", "6", "--timeout-ms", "120000"});
    ASSERT_TRUE(rx.WaitEvent("ready"));
    PeerProcess tx({"raw-send", "--channel", channel, "--sizes", "100,70000,1048576", "--count", "6", "--paced",
                    "20000", "--hold"});
    ASSERT_TRUE(tx.WaitEvent("raw-sent", 120s));
    auto s = rx.WaitEvent("raw-summary", 120s);
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)["ok"].get<bool>()) << s->dump();
    if (kill) {
      rx.Kill();
      tx.Kill();
    }
  };
  // Both ends finish normally.
  exchange("Tidy", false);
  EXPECT_EQ(platform::ListObjectFiles(), std::vector<std::string>{});
  // Both ends are killed: what they held stays until another process of the product comes and
  // goes.
  exchange("Killed", true);
  EXPECT_FALSE(platform::ListObjectFiles().empty());
  auto other = StartPeer(ipc::VovavOdi, {"--no-stats"});
  other->Write("exit");
  EXPECT_EQ(other->Wait(), 0);
  EXPECT_EQ(platform::ListObjectFiles(), std::vector<std::string>{});
}

TEST_F(ProcessTest, ObjectsLeftByKilledProcessesAreReset) {
  {
    PeerProcess rx({"raw-recv", "--channel", "Stale", "--receivers", "3", "--expect", "1"});
    ASSERT_TRUE(rx.WaitEvent("ready"));
    ipc::ShmChannel seen("Stale", true);
    EXPECT_EQ(seen.receiver_mask(), 7u);
    rx.Kill();
  }
  ipc::ShmChannel fresh("Stale", true);
  EXPECT_EQ(fresh.receiver_mask(), 0u);  // nobody held it any more: new and zeroed
  ASSERT_TRUE(fresh.ConnectReceiver());
  EXPECT_EQ(fresh.receiver_bit(), 1u);
}

// A large message parks in a chunk storage that its sender holds; a sender that ends before
// the receiver has opened that chunk size takes the storage with it. The receiver is then
// dropped as for any message it missed, and hears the channel again once it connects anew.
TEST_F(ProcessTest, ALargeMessageWhoseSenderEndedFirstIsADropTheReceiverKnowsOf) {
  struct Case {
    const char* name;
    const char* size;  // a chunk size of its own per case: this process has never opened it
    bool kill;
  };
  for (const Case& c : {Case{"Exited", "5000", false}, Case{"Killed", "9000", true}}) {
    SCOPED_TRACE(c.name);
    ipc::ShmChannel rx(c.name, true);
    ASSERT_TRUE(rx.ConnectReceiver());
    {
      std::vector<std::string> args = {"raw-send", "--channel", c.name, "--sizes", c.size, "--count", "1"};
      if (c.kill) args.push_back("--hold");
      PeerProcess tx(args);
      auto sent = tx.WaitEvent("raw-sent");
      ASSERT_TRUE(sent);
      EXPECT_EQ((*sent)["failed"], 0);
      if (c.kill) tx.Kill();
      EXPECT_EQ(tx.Wait(), c.kill ? -1 : 0);
    }
    EXPECT_FALSE(rx.Recv(100));
    EXPECT_TRUE(rx.dropped());
    ASSERT_TRUE(rx.ConnectReceiver());
    EXPECT_FALSE(rx.dropped());
    ipc::ShmChannel tx(c.name, true);
    ASSERT_TRUE(tx.ConnectSender());
    std::string big(std::stoul(c.size), 'x');
    ASSERT_TRUE(tx.Send(big.data(), big.size()));
    auto got = rx.Recv(5000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Take(), big);
  }
}

// Sender A's large message is still unread when A ends; its chunk storage goes with it (the
// receiver had never opened that chunk size), and sender B's message of the same chunk size
// makes the storage anew, in the same chunk. A's record must not name B's message.
struct StorageLifeCase {
  const char* name;
  size_t first, second;  // the sizes A and B send (or their packets' text)
  bool kill;             // A is killed rather than ending normally
};
constexpr StorageLifeCase kStorageLifeCases[] = {
    {"5120-byte chunks, sender exits", 5000, 5100, false},
    {"5120-byte chunks, sender killed", 5000, 5100, true},
    {"98304-byte chunks, sender exits", 97914, 97460, false},
    {"98304-byte chunks, sender killed", 97914, 97460, true},
};

TEST_F(ProcessTest, ARecordNeverNamesTheMessageOfItsChunkStoragesNextLife) {
  for (const auto& c : kStorageLifeCases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedMachineRoot machine;  // this process has never opened the size
    ipc::ShmChannel rx("Life", true);
    ASSERT_TRUE(rx.ConnectReceiver());
    auto send = [&](uint64_t id, size_t size, bool hold) {
      std::vector<std::string> args = {"raw-send", "--channel", "Life", "--sizes", std::to_string(size),
                                       "--count", "1", "--id", std::to_string(id)};
      if (hold) args.push_back("--hold");
      auto p = std::make_unique<PeerProcess>(args);
      auto sent = p->WaitEvent("raw-sent");
      EXPECT_TRUE(sent && (*sent)["failed"] == 0);
      return p;
    };
    {
      auto a = send(1, c.first, c.kill);
      if (c.kill) a->Kill();
      EXPECT_EQ(a->Wait(), c.kill ? -1 : 0);
    }
    auto b = send(2, c.second, true);
    const std::string from_a = RawMessage(1, 0, c.first), from_b = RawMessage(2, 0, c.second);
    int drops = 0;
    bool got_a = false, got_b = false;
    for (;;) {
      auto m = rx.Recv(50);
      if (m) {
        std::string bytes = m->Take();
        got_a = got_a || bytes == from_a;
        got_b = got_b || bytes == from_b;
        EXPECT_TRUE(bytes == from_a || bytes == from_b) << "a message of " << bytes.size() << " bytes that nobody sent";
        continue;
      }
      if (!rx.dropped()) break;
      ++drops;
      ASSERT_TRUE(rx.ConnectReceiver());
    }
    // A's message is gone with its storage: the receiver was told. B's went with the drop.
    EXPECT_FALSE(got_a);
    EXPECT_EQ(drops, 1);
    EXPECT_TRUE(got_b || drops > 0);
    b->CloseInput();
    EXPECT_EQ(b->Wait(), 0);
  }
}

// The same through the whole layer: the receiving process reads A's packet only after A has
// ended and B has sent, and never handles B's packet (or a cut of it) as A's.
TEST_F(ProcessTest, APacketNeverArrivesWithTheTextOfAnotherSendersChunk) {
  const int32_t msg = 4712;
  // The packet text around a pad of n letters, as the flood command sends it.
  auto pad_for = [&](size_t text) {
    auto p = ipc::MakeIpcPacket(ipc::Installer, ipc::VovavOdi, msg, json{{"i", 0}, {"pad", ""}}, false);
    p->send_time_us = ipc::NowMicros();
    return text - ipc::PacketWireText(*p).size();
  };
  for (const auto& c : kStorageLifeCases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedMachineRoot machine;
    auto rx = StartPeer(ipc::VovavOdi);
    rx->Write("pause");
    auto a = StartPeer(ipc::Installer);
    a->Write("send 20001 4711 {} global");
    ASSERT_TRUE(rx->WaitEvent("paused"));
    const size_t pad_a = pad_for(c.first), pad_b = pad_for(c.second);
    a->Write("flood 20001 " + std::to_string(msg) + " 1 " + std::to_string(pad_a));
    auto flooded = a->WaitEvent("flooded");
    ASSERT_TRUE(flooded);
    EXPECT_EQ((*flooded)["ok"], 1);
    const int a_pid = a->pid();
    if (c.kill) {
      a->Kill();
      EXPECT_EQ(a->Wait(), -1);
    } else {
      a->Write("exit");
      EXPECT_EQ(a->Wait(), 0);
    }
    auto b = StartPeer(ipc::Installer);
    b->Write("flood 20001 " + std::to_string(msg) + " 1 " + std::to_string(pad_b));
    flooded = b->WaitEvent("flooded");
    ASSERT_TRUE(flooded);
    EXPECT_EQ((*flooded)["ok"], 1);
    rx->Write("resume");
    // Until the receiver has read all of it: a marker sent after it got there (again).
    ASSERT_TRUE(testing_support::WaitFor([&] {
      b->Write("send 20001 4713 {} global");
      b->WaitEvent("sent");
      return WaitPacket(*rx, 4713, 100ms).has_value();
    }, 20s));
    rx->Write("drops");
    auto drops = rx->WaitEvent("drops");
    ASSERT_TRUE(drops);
    bool got_a = false, got_b = false;
    for (const auto& e : rx->seen()) {
      if (e.value("event", "") != "packet" || e["packet"]["msg_id"] != msg) continue;
      const json& p = e["packet"];
      const size_t pad = p["data"].value("pad", std::string()).size();
      if (p.value("from_process_id", 0) == a_pid) {
        got_a = true;
        EXPECT_EQ(pad, pad_a) << "A's packet with another text";
      } else {
        got_b = true;
        EXPECT_EQ(pad, pad_b) << "B's packet with another text";
        // A's packet came first: by now it arrived, or the receiver knows it missed it.
        EXPECT_TRUE(got_a || e["drops"].get<int>() > 0) << "B's packet in the place of A's";
      }
    }
    EXPECT_FALSE(got_a);
    EXPECT_GE((*drops)["count"].get<int>(), 1);
    EXPECT_TRUE(got_b || (*drops)["count"].get<int>() > 0);
  }
}

TEST_F(ProcessTest, KilledSendersAndReceiversDoNotWedgeTheStore) {
  auto store = StartPeer(ipc::AppStore);
  {
    auto flooder = StartPeer(ipc::Installer);
    flooder->Write("flood 10001 10003 100000 700");
    std::this_thread::sleep_for(150ms);
    flooder->Kill();  // somewhere in the middle of a send
  }
  auto other = StartPeer(ipc::VovavOdi);
  // The flood may have overrun the store, which then drops out of its channel until its
  // receive task notices and connects again: a send finds it again within moments.
  std::optional<json> sent;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    other->Write(R"(send 10001 10011 {"show_tray":true} global)");
    sent = other->WaitEvent("sent");
    ASSERT_TRUE(sent);
  } while (!(*sent)["ok"].get<bool>() && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(50ms), true));
  EXPECT_TRUE((*sent)["ok"].get<bool>());
  EXPECT_TRUE(WaitPacket(*store, 10011));
  other->Write("query 10001 1 null 5000 global");
  auto answer = other->WaitEvent("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["code"], 0);

  // The store itself killed and started again: the sender reaches the new one.
  store->Kill();
  store = StartPeer(ipc::AppStore);
  other->Write(R"(send 10001 10003 {"content":"morvane://app/install?pkgname=a"} global self)");
  sent = other->WaitEvent("sent");
  ASSERT_TRUE(sent);
  EXPECT_TRUE((*sent)["ok"].get<bool>());
  auto packet = WaitPacket(*store, 10003);
  ASSERT_TRUE(packet);
  EXPECT_EQ((*packet)["packet"]["data"]["content"], "morvane://app/install?pkgname=a");
}

TEST_F(ProcessTest, QueriesAnswerFailTimeOutAndStop) {
  auto store = StartPeer(ipc::AppStore, {"--answer", R"(1={"state":2,"webview_loaded":false})", "--delay", "1=150"});
  auto r = ipc::IpcQuerySync(ipc::AppStore, 1, nullptr, 2000, true);
  EXPECT_EQ(r.code, ipc::kQueryAnswered);
  EXPECT_EQ(r.answer, json::parse(R"({"state":2,"webview_loaded":false})"));

  // Nobody of a watched type runs in that namespace: nothing is sent.
  EXPECT_EQ(ipc::IpcQuerySync(ipc::AppStore, 1, nullptr, 500, false).code, ipc::kQuerySendFailed);
  // An unwatched type that nobody reads.
  EXPECT_EQ(ipc::IpcQuerySync(ipc::VovavOdi, 1, nullptr, 500, true).code, ipc::kQuerySendFailed);

  // No answerer for the number: time-out after the time-out and within one receive period.
  auto t0 = std::chrono::steady_clock::now();
  r = ipc::IpcQuerySync(ipc::AppStore, 4242, nullptr, 300, true);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.code, ipc::kQueryTimedOut);
  EXPECT_TRUE(r.answer.is_null());
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 300 + 100 + 5000);  // the bound is time-out + one receive; the rest is slack for loaded machines

  // Stopped while waiting, and after the stop.
  auto asker = StartPeer(ipc::Installer);
  asker->Write("stop-query 10001 4242 10000");
  auto stop = asker->WaitEvent("stop-query");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["during"], ipc::kQueryStopped);
  EXPECT_EQ((*stop)["after"], ipc::kQueryStopped);
  EXPECT_FALSE((*stop)["send_after_stop"].get<bool>());
  EXPECT_LT((*stop)["elapsed_ms"].get<int64_t>(), 10000);
}

// Messaging that cannot have a thread for its receive task says so and hears nothing; its stop
// does not wait for a receive task that never ran, and a query without a thread ends
// unanswered at once. Started again with threads to be had, it receives.
TEST_F(ProcessTest, WithoutThreadsMessagingStartsDeafAndStopsAtOnce) {
  {
    platform::ScopedThreadStartFailure refuse("ipc.");
    EXPECT_FALSE(ipc::InitIpcOnce(ipc::Installer));
    auto answer = ipc::IpcQuerier::Query(ipc::AppStore, 1, nullptr, 60000, true);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(answer.get().has_value());
  }
  ipc::IpcShutdown(false);
  ipc::IpcResetForTesting();
  EXPECT_TRUE(ipc::InitIpcOnce(ipc::Installer));
  ipc::IpcResetForTesting();
}

// A process keeps its answer channel from one answered query to the next (its name travels
// as the answer address each time); the channel of a query that went unanswered is closed, so
// a late answer never passes for the answer of a later query.
// The answerer answers in a chunk and ends before the querier (stopped meanwhile) has read
// it: the answer is gone with the answerer's storage and the querier's channel missed it. The
// query waits out its time-out without spinning and without filling standard error.
TEST_F(ProcessTest, AQueryWhoseAnswerWentWithItsAnswererWaitsWithoutSpinning) {
  const std::string errors = machine_.host() + "/querier.stderr";
  auto answerer = StartPeer(ipc::VovavOdi, {"--answer-bytes", "1=5000"});
  auto querier = StartPeer(ipc::Installer, {"--stderr", errors});
  const int timeout_ms = 2000;
  // The answerer holds the query until the querier is stopped.
  answerer->Write("pause");
  querier->Write("query 20001 1 null " + std::to_string(timeout_ms) + " global");
  ASSERT_TRUE(answerer->WaitEvent("paused"));
  ::kill(querier->pid(), SIGSTOP);
  answerer->Write("resume");
  // The answer is in the querier's channel once that channel's write index moved.
  const std::string queues = "Global/shm.__IPC_SHM____QU_CONN__64__8__";
  std::string channel;
  for (const auto& f : platform::ListObjectFiles())
    if (f.rfind(queues + "ipc_peer-", 0) == 0) channel = f.substr(queues.size());
  ASSERT_FALSE(channel.empty());
  ipc::shm::handle queue;
  ASSERT_TRUE(ipc::shm::acquire(queue, "__QU_CONN__64__8__" + channel, ipc::kQueueSegmentSize, true));
  auto* write_index = static_cast<uint32_t*>(ipc::shm::get_mem(queue)) + 16;  // offset 64
  EXPECT_TRUE(testing_support::WaitFor([&] { return std::atomic_ref<uint32_t>(*write_index).load() >= 1; }, 10s));
  answerer->Write("exit");
  EXPECT_EQ(answerer->Wait(), 0);
  ::kill(querier->pid(), SIGCONT);
  auto answer = querier->WaitEvent("answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["code"], ipc::kQueryTimedOut);
  EXPECT_LT((*answer)["cpu_ms"].get<int>(), timeout_ms / 10) << answer->dump();
  std::ifstream in(errors);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_LE(lines, 1);
  ipc::shm::release(queue);
}

TEST_F(ProcessTest, AnAnswerChannelIsKeptOnlyAcrossAnsweredQueries) {
  auto store = StartPeer(ipc::AppStore, {"--answer", R"(1={"q":1})", "--answer", R"(70001={"q":70001})",
                                          "--delay", "70001=400"});
  auto channels = [&](size_t n) {
    std::vector<std::string> names;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (names.size() < n && std::chrono::steady_clock::now() < deadline) {
      names.clear();
      for (const auto& e : store->seen())
        if (e.value("event", "") == "packet" && e["packet"]["msg_id"] == ipc::kQueryMsgId)
          names.push_back(e["packet"]["response_channel"].get<std::string>());
      if (names.size() < n) store->WaitEvent("packet", 200ms);
    }
    return names;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ipc::IpcQuerySync(ipc::AppStore, 1, nullptr, 5000, true).answer, json::parse(R"({"q":1})"));
  auto names = channels(3);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], names[1]);
  EXPECT_EQ(names[1], names[2]);

  // Times out before its answer comes; the queries after it get their own answers, also while
  // the late one arrives (a query every 10 ms until well after it).
  EXPECT_EQ(ipc::IpcQuerySync(ipc::AppStore, 70001, nullptr, 50, true).code, ipc::kQueryTimedOut);
  auto until = std::chrono::steady_clock::now() + 800ms;
  int asked = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto r = ipc::IpcQuerySync(ipc::AppStore, 1, nullptr, 5000, true);
    ASSERT_EQ(r.code, ipc::kQueryAnswered);
    ASSERT_EQ(r.answer, json::parse(R"({"q":1})")) << "query " << asked;
    ++asked;
    std::this_thread::sleep_for(10ms);
  }
  names = channels(static_cast<size_t>(4 + asked));
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names[3], names[2]);  // the unanswered query used the kept channel...
  EXPECT_NE(names[4], names[3]);  // ...which went with it
}

// The largest answer the transport carries arrives; one byte more is an error at once, not
// a time-out.
TEST_F(ProcessTest, AnAnswerTooLargeForTheTransportIsAnErrorAtOnce) {
  const size_t max = ipc::kMaxMessageSize;
  auto store = StartPeer(ipc::AppStore, {"--answer-bytes", "1=" + std::to_string(max), "--answer-bytes",
                                          "70001=" + std::to_string(max + 1)});
  auto r = ipc::IpcQuerySync(ipc::AppStore, 1, nullptr, 60000, true);
  ASSERT_EQ(r.code, ipc::kQueryAnswered);
  EXPECT_EQ(r.answer.get<std::string>().size() + 3, max);
  r = ipc::IpcQuerySync(ipc::AppStore, 70001, nullptr, 60000, true);
  EXPECT_EQ(r.code, ipc::kQueryAnswerTooLarge);
  EXPECT_TRUE(r.answer.is_null());
  // The channel is clean for the next query.
  r = ipc::IpcQuerySync(ipc::AppStore, 1, nullptr, 60000, true);
  EXPECT_EQ(r.code, ipc::kQueryAnswered);
}

TEST_F(ProcessTest, ConcurrentQueriesEachGetTheirOwnAnswer) {
  auto store = StartPeer(ipc::AppStore, {"--answer", R"(1={"q":1})", "--answer", R"(70001={"q":70001})",
                                          "--delay", "1=200"});
  auto f1 = ipc::IpcQuerier::Query(ipc::AppStore, 1, json(nullptr), 5000, true);
  auto f2 = ipc::IpcQuerier::Query(ipc::AppStore, 70001, json(nullptr), 5000, true);
  auto a1 = f1.get(), a2 = f2.get();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ((*a1)["q"], 1);
  EXPECT_EQ((*a2)["q"], 70001);

  auto downloader = StartPeer(ipc::InstallerDownloader);
  auto stop = ipc::IpcQuerier::Query(ipc::InstallerDownloader, ipc::kQueryStopDownloadId, QueryStopDownload{2000}, 5000, true);
  auto answer = stop.get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  auto asked = downloader->WaitEvent("query");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["arg"], json::parse(R"({"channel_id":2000})"));
  // An unanswered asynchronous query gives an empty optional.
  EXPECT_FALSE(ipc::IpcQuerier::Query(ipc::InstallerDownloader, 777, json(nullptr), 200, true).get());
}

// Threads of a process now, from /proc.
size_t ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Each handler runs on a thread of its own, yet one sender's packets are handled in the order
// sent: the first handler here waits until the receive task has read all ten, so a handler
// of a later packet that did not wait for it would be handled first.
TEST_F(ProcessTest, OneSendersPacketsAreHandledInTheOrderSent) {
  auto rx = StartPeer(ipc::VovavOdi, {"--handle-in-order", "4720"});
  auto tx = StartPeer(ipc::Installer);
  const int n = 10;
  for (int i = 0; i < n; ++i) {
    tx->Write("send 20001 4720 " + json{{"i", i}, {"after_read", i == 0 ? n : 0}}.dump() + " global");
    auto sent = tx->WaitEvent("sent");
    ASSERT_TRUE(sent);
    ASSERT_TRUE((*sent)["ok"].get<bool>());
  }
  std::vector<int> order;
  for (int i = 0; i < n; ++i) {
    auto handled = rx->WaitEvent("handled");
    ASSERT_TRUE(handled);
    order.push_back((*handled)["i"].get<int>());
  }
  std::vector<int> sent(n);
  for (int i = 0; i < n; ++i) sent[i] = i;
  EXPECT_EQ(order, sent);
}

// A flood of messages whose handlers take long holds a bounded number of threads in the
// receiver; the flood comes faster than the receiver reads, so some of it is refused to the
// sender, which counts those sends as failed, and the receiver hears its channel again.
TEST_F(ProcessTest, SlowHandlersRunOnABoundedNumberOfThreads) {
  auto peer = StartPeer(ipc::VovavOdi, {"--slow-handler", "4343=300", "--no-stats"});
  const ipc::IpcQualityKey key{ipc::Installer, ipc::VovavOdi, 4343};
  const auto before = ipc::IpcContext::Instance().monitor().send_stats()[key];
  const size_t base = ThreadsOf(peer->pid());
  size_t most = base;
  const int n = 3000;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    // From 64 senders: one sender's packets are handled one after another, so many senders
    // are what asks for many threads.
    auto packet = ipc::MakeIpcPacket(ipc::Installer, ipc::VovavOdi, 4343, json{{"i", i}}, false);
    packet->from_process_id = 4000000 + i % 64;
    ok += ipc::IpcSend(packet, true);
    if (i % 20 == 0) most = std::max(most, ThreadsOf(peer->pid()));
  }
  EXPECT_LE(most, base + ipc::HandlerThreads::kMaxThreads);
  auto stats = ipc::IpcContext::Instance().monitor().send_stats()[key];
  EXPECT_EQ(stats.total - before.total, static_cast<uint64_t>(n));
  // Whether some sends found the peer dropped depends on how fast it reads: its receive task
  // never waits for handlers, so the flood may or may not outrun it.
  EXPECT_EQ(stats.success - before.success, static_cast<uint64_t>(ok));
  // The peer hears its channel again (at once: its receive task never waits for handlers).
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::VovavOdi, 4344, json::object(), false), true) &&
               WaitPacket(*peer, 4344, 200ms).has_value();
      },
      30s));
}

// A process stopped at a random moment (SIGSTOP), maybe while it holds the lock of a slot,
// of a waiter or of the chunk list, holds it for as long as it is stopped. The sends and
// receives of this process end meanwhile (a send may fail, a receiver may be dropped): nobody
// waits for such a lock longer than the lock wait.
TEST_F(ProcessTest, AStoppedProcessHoldingALockDoesNotHoldUpTheOthers) {
  struct Case {
    const char* role;
    std::vector<std::string> args;
  } cases[] = {
      // Its messages (40 and 3000 bytes) are told from this process's own (16 and 100).
      {"sender", {"raw-send", "--channel", "Stopped", "--sizes", "40,3000", "--count", "1000000000"}},
      {"receiver", {"raw-recv", "--channel", "Stopped", "--expect", "1000000000", "--timeout-ms", "600000", "--rejoin"}},
  };
  ipc::SetLockWaitMs(20);
  std::mt19937 random(27);
  for (auto& c : cases) {
    SCOPED_TRACE(c.role);
    const bool peer_sends = std::string(c.role) == "sender";
    ipc::ShmChannel rx("Stopped", true), tx("Stopped", true);
    ASSERT_TRUE(rx.ConnectReceiver());
    ASSERT_TRUE(tx.ConnectSender());
    PeerProcess peer(c.args);
    if (!peer_sends) ASSERT_TRUE(peer.WaitEvent("ready"));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sends{0}, receives{0}, theirs{0};
    std::thread sender([&] {
      std::string m(100, 's');
      for (uint64_t i = 0; !done; ++i) {
        tx.Send(m.data(), i % 2 ? m.size() : 16);
        ++sends;
      }
    });
    std::thread receiver([&] {
      while (!done) {
        auto m = rx.Recv(20);
        if (m && (m->size() == 40 || m->size() == 3000)) ++theirs;
        if (rx.dropped()) rx.ConnectReceiver();
        ++receives;
      }
    });
    for (int stop = 0; stop < 60; ++stop) {
      // Stopped at a random moment while it works.
      const uint64_t t0 = theirs;
      if (peer_sends) ASSERT_TRUE(testing_support::WaitFor([&] { return theirs > t0; }, 20s)) << "stop " << stop;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
      ::kill(peer.pid(), SIGSTOP);
      const uint64_t s0 = sends, r0 = receives;
      EXPECT_TRUE(testing_support::WaitFor([&] { return sends > s0 + 3 && receives > r0 + 3; }, 5s))
          << "stop " << stop;
      ::kill(peer.pid(), SIGCONT);
    }
    done = true;
    sender.join();
    receiver.join();
    peer.Kill();
  }
  ipc::SetLockWaitMs(500);
}

// A receiver stopped in the middle of a wait, holding the readers' waiter lock and its
// condition's mutex: announcing each push to the readers takes no lock, so the sends of
// another process go on at full speed, the live receiver gets every message, and the stopped
// one, once it goes on, knows that it missed what it could not keep and hears the channel
// again.
TEST_F(ProcessTest, AReceiverStoppedInTheMiddleOfAWaitDoesNotSlowTheSenders) {
  ipc::ShmChannel live("Halt", true);
  ASSERT_TRUE(live.ConnectReceiver());
  PeerProcess stopped({"raw-recv", "--channel", "Halt", "--expect", "1", "--timeout-ms", "60000", "--rejoin",
                       "--hold-waiter-locks"});
  auto holding = stopped.WaitEvent("holding");
  ASSERT_TRUE(holding);
  ASSERT_TRUE((*holding)["ok"].get<bool>());
  ::kill(stopped.pid(), SIGSTOP);
  const int n = 300;
  int got = 0, whole = 0;
  std::thread reader([&] {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (got < n && std::chrono::steady_clock::now() < until) {
      auto m = live.Recv(100);
      if (!m) continue;
      whole += m->Take() == RawMessage(3, got, 4096);
      ++got;
    }
  });
  // Paced: the sender waits (a moment) for the live receiver instead of overwriting what it
  // has not read yet; the stopped one is dropped once the queue comes round.
  PeerProcess tx({"raw-send", "--channel", "Halt", "--sizes", "4096", "--count", std::to_string(n), "--id", "3",
                  "--paced", "200"});
  auto sent = tx.WaitEvent("raw-sent", 60s);
  reader.join();
  ::kill(stopped.pid(), SIGCONT);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["failed"], 0);
  EXPECT_LT((*sent)["elapsed_ms"].get<int>(), 5000) << "300 sends of 4 KiB";
  EXPECT_EQ(got, n);
  EXPECT_EQ(whole, n);
  EXPECT_FALSE(live.dropped());
  // Let go, the stopped receiver finds itself dropped, connects again and gets what comes.
  stopped.Write("go");
  ipc::ShmChannel tx2("Halt", true);
  ASSERT_TRUE(tx2.ConnectSender());
  const std::string later = RawMessage(4, 0, 100);
  std::optional<json> summary;
  ASSERT_TRUE(testing_support::WaitFor([&] {
    tx2.Send(later.data(), later.size());
    summary = stopped.WaitEvent("raw-summary", 50ms);
    return summary.has_value();
  }, 30s));
  EXPECT_TRUE((*summary)["ok"].get<bool>()) << summary->dump();
}

TEST_F(ProcessTest, ARegisteredNumberKeepsItsFirstHandler) {
  auto& handlers = ipc::IpcContext::Instance().handlers();
  EXPECT_TRUE(handlers.Register({4711, [](ipc::IpcPacketPtr) { return true; }, nullptr}));
  EXPECT_FALSE(handlers.Register({4711, [](ipc::IpcPacketPtr) { return false; }, nullptr}));
  auto& answerers = ipc::IpcContext::Instance().responders();
  EXPECT_TRUE(answerers.Register({4711, nullptr, [](const json&) { return json(1); }}));
  EXPECT_FALSE(answerers.Register({4711, nullptr, [](const json&) { return json(2); }}));
}

TEST_F(ProcessTest, AnswerChannelMakesAPacketAQueryWhateverItsNumber) {
  auto store = StartPeer(ipc::AppStore, {"--answer", R"(1={"q":"one"})"});
  // A query packet under another message number is still answered.
  std::string channel = ipc::MakeResponseChannelName();
  ipc::IpcChannel reply(channel, true, ipc::IpcChannel::Role::kReceiver);
  auto packet = ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 123, json{{"query_id", 1}, {"data", nullptr}}, false);
  packet->response_channel = channel;
  ASSERT_TRUE(ipc::IpcSend(packet, true));
  auto answer = reply.Recv(10000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->data()), R"({"q":"one"})");
  EXPECT_EQ(answer->data()[answer->size() - 1], '\0');
  // An empty answer channel makes it a plain message: no answer, no query run.
  auto plain = ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 9999, json{{"query_id", 1}, {"data", nullptr}}, false);
  plain->response_channel = "";
  ASSERT_TRUE(ipc::IpcSend(plain, true));
  ASSERT_TRUE(WaitPacket(*store, 9999));
  EXPECT_FALSE(reply.Recv(300));
  int queries = 0;
  store->WaitEvent("none", 300ms);
  for (const auto& e : store->seen()) queries += e.value("event", "") == "query";
  EXPECT_EQ(queries, 1);
}

TEST_F(ProcessTest, FiltersDropPacketsForOtherProcessesAndOwnOnes) {
  auto store = StartPeer(ipc::AppStore);
  auto to = [&](std::optional<uint64_t> pid, int32_t msg) {
    auto p = ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, msg, json::object(), false);
    p->to_process_id = pid;
    return ipc::IpcSend(p, true);
  };
  ASSERT_TRUE(to(static_cast<uint64_t>(store->pid()), 601));
  ASSERT_TRUE(to(1, 602));
  ASSERT_TRUE(to(0, 603));
  auto p601 = WaitPacket(*store, 601), p602 = WaitPacket(*store, 602), p603 = WaitPacket(*store, 603);
  ASSERT_TRUE(p601 && p602 && p603);
  EXPECT_FALSE((*p601)["filtered"].get<bool>());
  EXPECT_TRUE((*p602)["filtered"].get<bool>());
  EXPECT_FALSE((*p603)["filtered"].get<bool>());
  // The store's own packets to its own type are dropped unless they ask for it.
  store->Write("send 10001 604 {} global");
  store->Write("send 10001 605 {} global self");
  auto p604 = WaitPacket(*store, 604), p605 = WaitPacket(*store, 605);
  ASSERT_TRUE(p604 && p605);
  EXPECT_TRUE((*p604)["filtered"].get<bool>());
  EXPECT_FALSE((*p605)["filtered"].get<bool>());
}

TEST_F(ProcessTest, AThrowingHandlerDoesNotEndTheProcess) {
  auto store = StartPeer(ipc::AppStore, {"--throw-on", "50002"});
  ASSERT_TRUE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 50002, json{{"code", 2}}, false), true));
  ASSERT_TRUE(WaitPacket(*store, 50002));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ipc::IpcQuerySync(ipc::AppStore, 1, nullptr, 5000, true).code, ipc::kQueryAnswered);
  store->Write("exit");
  EXPECT_EQ(store->Wait(), 0);
}

TEST_F(ProcessTest, ASenderNeverWaitsForAStalledReceiver) {
  auto store = StartPeer(ipc::AppStore);
  store->Write("stall");
  auto stalled = store->WaitEvent("stalled");
  ASSERT_TRUE(stalled && (*stalled)["ok"].get<bool>());
  testing::internal::CaptureStdout();
  int ok = 0;
  for (int i = 0; i < 300; ++i)
    ok += ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 700, json{{"i", i}}, false), true);
  std::string out = testing::internal::GetCapturedStdout();
  // Every send returned without waiting; on a loaded machine the store's own receiver may
  // fall a whole queue behind as well and be dropped for a moment, failing some sends.
  EXPECT_GT(ok, 0);
  EXPECT_NE(out.find("force_push"), std::string::npos);
  store->Write("unstall");
  auto unstalled = store->WaitEvent("unstalled");
  ASSERT_TRUE(unstalled);
  EXPECT_TRUE((*unstalled)["dropped"].get<bool>());
  // The store's own receiver still hears new packets (after connecting again if it was
  // dropped too).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 701, json::object(), false), true) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(WaitPacket(*store, 701));
}

TEST_F(ProcessTest, LivenessFollowsTheRunningMutexAndPicksTheNamespace) {
  EXPECT_FALSE(ipc::IsClientAlive(ipc::AppStore, true));
  EXPECT_TRUE(ipc::IsClientAlive(ipc::VovavOdi, true));  // not watched
  auto store = [&] {
    // A store that is not elevated: it receives and holds its running mutex in Local.
    platform::SetFact("/elevated", false);
    auto p = StartPeer(ipc::AppStore);
    platform::SetFact("/elevated", true);
    return p;
  }();
  EXPECT_FALSE(ipc::IsClientAlive(ipc::AppStore, true));
  EXPECT_TRUE(ipc::IsClientAlive(ipc::AppStore, false));
  // Without a namespace the send follows the mutex into Local.
  EXPECT_TRUE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 10003, json::object(), true)));
  EXPECT_TRUE(WaitPacket(*store, 10003));
  EXPECT_FALSE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 10003, json::object(), true), true));
  store->Write("exit");
  EXPECT_EQ(store->Wait(), 0);
  EXPECT_FALSE(ipc::IsClientAlive(ipc::AppStore, false));
  EXPECT_FALSE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::AppStore, 10003, json::object(), true)));
  // Addressees without a channel, and a watched one not running: refused, nothing counted.
  auto counted = ipc::IpcContext::Instance().monitor().send_stats();
  EXPECT_FALSE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, 10007, 1, nullptr, false), true));
  EXPECT_FALSE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, 0, 1, nullptr, false), true));
  EXPECT_EQ(ipc::IpcContext::Instance().monitor().send_stats().size(), counted.size());
  EXPECT_EQ(ipc::IpcContext::Instance().monitor().send_stats()[(ipc::IpcQualityKey{ipc::Installer, ipc::AppStore, 10003})].total,
            counted[(ipc::IpcQualityKey{ipc::Installer, ipc::AppStore, 10003})].total);
}

TEST_F(ProcessTest, AnAssistantWhoseReceiveTaskHangsEndsItselfAtShutDown) {
  // The receive task of each peer is held on packet 4242 far longer than the shut-down
  // waits for it. An "Assistant" ends its own process with code 0 when that wait runs out;
  // any other type waits for its task and then finishes its shut-down.
  struct Case {
    int32_t type;
    const char* hold;
    bool ends_itself;
  } cases[] = {{ipc::Assistant, "4242=120000", true}, {ipc::AppStore, "4242=1500", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto peer = StartPeer(c.type, {"--shutdown-wait-ms", "300", "--hold-receive", c.hold, "--no-stats"});
    ASSERT_TRUE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, c.type, 4242, json::object(), false), true));
    ASSERT_TRUE(WaitPacket(*peer, 4242));
    peer->Write("exit");
    EXPECT_EQ(peer->Wait(60s), 0);  // the Assistant's task would hold it for two minutes
    // The output is read to its end: the shut-down's closing line is there or not at all.
    EXPECT_EQ(peer->WaitEvent("shutdown", 20s).has_value(), !c.ends_itself);
  }
}

TEST_F(ProcessTest, ShutDownIsPromptAndSavesDeliveryStatistics) {
  // The SDK host runs with the product's 2000 ms receive wait.
  PeerProcess host({"--type", "20001"});
  ASSERT_TRUE(host.WaitEvent("ready"));
  for (int run = 0; run < 2; ++run) {
    auto installer = StartPeer(ipc::Installer);
    installer->Write("send 20001 80001 {\"state\":1} global");
    installer->Write("send 20001 80001 {\"state\":1} local");  // the copy for a Local receiver finds nobody
    ASSERT_TRUE(installer->WaitEvent("sent"));
    ASSERT_TRUE(installer->WaitEvent("sent"));
    installer->Write("exit");
    ASSERT_TRUE(installer->WaitEvent("shutdown"));
    EXPECT_EQ(installer->Wait(), 0);
  }
  // Both Global copies reach the host before it is told to stop (a packet still queued when
  // messaging stops is not handled).
  ASSERT_TRUE(WaitPacket(host, 80001));
  ASSERT_TRUE(host.WaitEvent("packet"));
  host.Write("exit");
  auto down = host.WaitEvent("shutdown");
  ASSERT_TRUE(down);
  EXPECT_LT((*down)["elapsed_ms"].get<int64_t>(), 2500);  // within one receive wait at most
  EXPECT_EQ(host.Wait(), 0);

  auto sends = json::parse(base::ReadRegString(base::RegRoot::kCurrentUser, kStatsKey, "ipc_send_analysis"));
  ASSERT_EQ(sends.size(), 1u) << sends.dump();
  EXPECT_EQ(sends[0][0], json::parse(R"({"from":10008,"msg_id":80001,"to":20001})"));
  EXPECT_EQ(sends[0][1], json::parse(R"({"success":2,"total":4})"));
  auto recvs = json::parse(base::ReadRegString(base::RegRoot::kCurrentUser, kStatsKey, "ipc_recv_analysis"));
  ASSERT_EQ(recvs.size(), 1u) << recvs.dump();
  EXPECT_EQ(recvs[0][0], json::parse(R"({"from":10008,"msg_id":80001,"to":20001})"));
  EXPECT_EQ(recvs[0][1]["total"], 2);
}

TEST_F(ProcessTest, TheChannelOfAnAddresseeStaysOpenOnlyWhileItListens) {
  std::string queue = platform::ObjectHostPath("shm", "Global\\__IPC_SHM____QU_CONN__64__8__VovavOdi");
  auto host = StartPeer(ipc::VovavOdi, {"--no-stats"});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::VovavOdi, 80001, json{{"i", i}}, false), true));
  host->Write("exit");
  EXPECT_EQ(host->Wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(queue));  // still open here, for the next send
  EXPECT_FALSE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::VovavOdi, 80001, json::object(), false), true));
  EXPECT_FALSE(std::filesystem::exists(queue));  // nobody listens: closed
  // A new listener is reached again.
  host = StartPeer(ipc::VovavOdi, {"--no-stats"});
  EXPECT_TRUE(ipc::IpcSend(ipc::MakeIpcPacket(ipc::Installer, ipc::VovavOdi, 80001, json{{"i", 9}}, false), true));
  EXPECT_TRUE(WaitPacket(*host, 80001));
}

TEST(HandlerThreadsTest, ATaskNeverWaitsForAnotherToEnd) {
  // The first task waits for the second: they must run side by side.
  std::promise<void> second_ran;
  std::promise<bool> first_saw_it;
  auto saw = first_saw_it.get_future();
  ipc::HandlerThreads::Instance().Run([&, f = second_ran.get_future().share()] {
    first_saw_it.set_value(f.wait_for(30s) == std::future_status::ready);
  });
  ipc::HandlerThreads::Instance().Run([&] { second_ran.set_value(); });
  EXPECT_TRUE(saw.get());
  // One that throws ends itself only.
  std::promise<void> after;
  ipc::HandlerThreads::Instance().Run([] { throw std::runtime_error("handler failed"); });
  ipc::HandlerThreads::Instance().Run([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
