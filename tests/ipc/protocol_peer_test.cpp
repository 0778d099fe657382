// Messaging with programs that know only the objects every program of the product shares: a
// waiter's condition (semaphore, mutex, waiting count) and its lock. The peer started with
// --protocol-waiters waits and announces with those alone; this program must wake it and be
// woken by it in both directions, and a waiter killed while counted must leave no count raised.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/ipc.h"
#include "src/ipc/shm_channel.h"
#include "src/ipc/shm_primitives.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"

namespace protocol_peer_test {

using ipc_test::PeerProcess;
using ipc_test::RawMessage;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A receive that no announcement ends lasts this long: far beyond any wake-up, so one that
// was missed shows as a receive that ran into its time-out.
constexpr int64_t kLongReceiveMs = 5000;

// The counts of the readers' waiter of a Global channel, as any process sees them: the
// condition's waiting count, and the waiting count beside the event count in the queue
// segment (bytes 72..75).
class ReaderCounts {
 public:
  explicit ReaderCounts(const std::string& channel) {
    ok_ = ipc::shm::acquire(cond_, "_cond_shm__waiter_cond___RD_CONN__" + channel, sizeof(int32_t), true) &&
          ipc::shm::get_mem(cond_) &&
          ipc::shm::acquire(queue_, "__QU_CONN__64__8__" + channel, ipc::kQueueSegmentSize, true) &&
          ipc::shm::get_mem(queue_);
  }
  ~ReaderCounts() {
    ipc::shm::release(cond_);
    ipc::shm::release(queue_);
  }
  bool ok() const { return ok_; }
  int32_t condition() const { return std::atomic_ref<int32_t>(*static_cast<int32_t*>(cond_.addr)).load(); }
  uint32_t event_waiting() const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(queue_.addr) + 72)).load();
  }
  // Some thread counts itself as waiting for data, in either count.
  bool someone_waits() const { return condition() > 0 || event_waiting() > 0; }

 private:
  ipc::shm::handle cond_, queue_;
  bool ok_ = false;
};

class ProtocolPeerTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    // The product's own waits, so that no periodic wake-up hides a missed announcement.
    ipc::IpcContext::Instance().SetTimings(ipc::IpcTimings{});
  }
};

// A sender that announces only through the lock and the condition: each message wakes this
// program's waiting receiver at once, not its time-out.
TEST_F(ProtocolPeerTest, AReceiverHereIsWokenByAProtocolSender) {
  ipc::ShmChannel rx("ProtoIn", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ReaderCounts counts("ProtoIn");
  ASSERT_TRUE(counts.ok());
  PeerProcess tx({"raw-send", "--channel", "ProtoIn", "--sizes", "200", "--count", "5", "--id", "7", "--step",
                  "--protocol-waiters"});
  for (uint64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto received = std::async(std::launch::async, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      auto m = rx.Recv(kLongReceiveMs);
      return std::make_pair(std::move(m), std::chrono::steady_clock::now() - t0);
    });
    // Sent only once the receiver waits, so the announcement is what has to wake it.
    EXPECT_TRUE(testing_support::WaitFor([&] { return counts.someone_waits(); }, 20s));
    tx.Write("next");
    auto [m, waited] = received.get();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Take(), RawMessage(7, i, 200));
    EXPECT_LT(waited, std::chrono::milliseconds(kLongReceiveMs)) << "woken by its time-out, not by the send";
  }
  auto sent = tx.WaitEvent("raw-sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["failed"], 0);
}

// This program's sends wake a receiver that waits only on the condition, holding the lock
// while it checks: every message arrives without one of its receives timing out.
TEST_F(ProtocolPeerTest, AProtocolReceiverIsWokenBySendsFromHere) {
  PeerProcess rx({"raw-recv", "--channel", "ProtoOut", "--expect", "5", "--recv-ms", std::to_string(kLongReceiveMs),
                  "--timeout-ms", "120000", "--report", "--protocol-waiters"});
  ASSERT_TRUE(rx.WaitEvent("ready"));
  ReaderCounts counts("ProtoOut");
  ASSERT_TRUE(counts.ok());
  ipc::ShmChannel tx("ProtoOut", true);
  ASSERT_TRUE(tx.ConnectSender());
  for (uint64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(testing_support::WaitFor([&] { return counts.someone_waits(); }, 20s));
    const std::string m = RawMessage(9, i, 200);
    ASSERT_TRUE(tx.Send(m.data(), m.size()));
    auto got = rx.WaitEvent("raw-got");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["seq"], i);
  }
  auto summary = rx.WaitEvent("raw-summary");
  ASSERT_TRUE(summary);
  EXPECT_TRUE((*summary)["ok"].get<bool>()) << summary->dump();
  EXPECT_EQ((*summary)["timeouts"], 0) << "receives that no send woke";
}

// Queries of one second with the product's receive times, either side a protocol peer: the
// query and its answer each wake their receiver.
TEST_F(ProtocolPeerTest, OneSecondQueriesAreAnsweredEitherWay) {
  struct Case {
    const char* name;
    bool protocol_asker;
  } cases[] = {{"a protocol peer answers this program", false}, {"this program answers a protocol peer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> timings = {"--receive-timeout-ms", "2000", "--query-receive-ms", "1000", "--no-stats"};
    auto peer = [&](int32_t type, bool protocol) {
      std::vector<std::string> args = {"--type", std::to_string(type)};
      args.insert(args.end(), timings.begin(), timings.end());
      if (protocol) args.push_back("--protocol-waiters");
      auto p = std::make_unique<PeerProcess>(args);
      EXPECT_TRUE(p->WaitEvent("ready"));
      return p;
    };
    auto answerer = peer(ipc::AppStore, !c.protocol_asker);
    auto asker = peer(ipc::Installer, c.protocol_asker);
    for (int i = 0; i < 4; ++i) {
      asker->Write("query 10001 1 null 1000 global");
      auto answer = asker->WaitEvent("answer");
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["code"], ipc::kQueryAnswered) << answer->dump();
    }
    asker->Write("exit");
    answerer->Write("exit");
    EXPECT_EQ(asker->Wait(), 0);
    EXPECT_EQ(answerer->Wait(), 0);
  }
}

// A receiver killed while it waits stays counted until the next announcement, which takes
// its count; no count stays raised past an announcement, and later receives wait out their
// time-out and wake for a send as before.
TEST_F(ProtocolPeerTest, AWaiterKilledWhileCountedLeavesNoCountRaised) {
  ReaderCounts counts("Killed");
  ASSERT_TRUE(counts.ok());
  PeerProcess waiting({"raw-recv", "--channel", "Killed", "--expect", "1", "--recv-ms", "60000", "--timeout-ms",
                       "120000"});
  ASSERT_TRUE(waiting.WaitEvent("ready"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return counts.someone_waits(); }, 20s));
  waiting.Kill();
  waiting.Wait();

  ipc::ShmChannel rx("Killed", true), tx("Killed", true);
  ASSERT_TRUE(rx.ConnectReceiver());
  ASSERT_TRUE(tx.ConnectSender());
  auto send = [&](uint64_t seq) {
    const std::string m = RawMessage(1, seq, 100);
    EXPECT_TRUE(tx.Send(m.data(), m.size()));
    EXPECT_EQ(counts.condition(), 0) << "after sending " << seq;
    EXPECT_EQ(counts.event_waiting(), 0u) << "after sending " << seq;
    return m;
  };
  const std::string first = send(0);
  auto m = rx.Recv(kLongReceiveMs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Take(), first);

  // Nothing to read: the receive waits out its time-out (what was posted for the killed
  // waiter wakes it for nothing at most).
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.Recv(300));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // A waiting receive is woken by the next send.
  auto received = std::async(std::launch::async, [&] { return rx.Recv(kLongReceiveMs); });
  EXPECT_TRUE(testing_support::WaitFor([&] { return counts.someone_waits(); }, 20s));
  const std::string second = send(1);
  auto later = received.get();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Take(), second);
}

}  // namespace protocol_peer_test
