// One sender's backlog of packets waiting for its handlers, between real processes: the
// receiving ipc_peer handles message 4730 in order (--handle-in-order), one peer floods it
// and another sends one packet behind the flood.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/client_type.h"
#include "src/ipc/ipc.h"
#include "tests/ipc/context_fixture.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/machine_fixture.h"

namespace {

using ipc_test::PeerProcess;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int32_t kMsg = 4730;

class BacklogTest : public ipc_test::ContextTest {
 protected:
  static std::unique_ptr<PeerProcess> StartPeer(int32_t type, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--no-stats");
    return ContextTest::StartPeer(type, std::move(extra));
  }

  // Reads the peer's events until `done` holds for all it printed so far.
  template <typename Pred>
  static bool ReadUntil(PeerProcess& p, Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(p.seen())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      p.WaitEvent("", 20ms);  // no event has this name: it only reads what comes
    }
    return true;
  }

  // The "i" of each message the peer handled from process `from`, in the order handled.
  static std::vector<int64_t> HandledFrom(const std::vector<json>& events, pid_t from) {
    std::vector<int64_t> out;
    for (const auto& e : events)
      if (e.value("event", "") == "handled" && e["from"] == from) out.push_back(e["i"].get<int64_t>());
    return out;
  }

  static size_t PacketsRead(const std::vector<json>& events) {
    size_t n = 0;
    for (const auto& e : events) n += e.value("event", "") == "packet" && e["packet"]["msg_id"] == kMsg;
    return n;
  }

  static std::vector<int64_t> FromZero(size_t n) {
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(i);
    return v;
  }

  // Has `from` flood the receiver with packets i = first .. first + count - 1 (their data
  // `extra` besides), a batch at a time: the next batch only once the receiver has read the
  // last, so none of the flood is lost from the channel however slowly the receiver reads.
  // False (with a failure noted) when a send failed or the receiver did not read a batch.
  static bool Flood(PeerProcess& from, PeerProcess& rx, size_t first, size_t count, json extra = json::object()) {
    // Small enough that a batch fits the channel unread, even when its packets go as fragments.
    const size_t batch = 25;
    const size_t read_before = PacketsRead(rx.seen());
    for (size_t done = 0; done < count;) {
      const size_t n = std::min(batch, count - done);
      extra["i"] = first + done;
      from.Write("flood 20001 " + std::to_string(kMsg) + " " + std::to_string(n) + " 16 " + extra.dump());
      auto flooded = from.WaitEvent("flooded");
      EXPECT_TRUE(flooded && (*flooded)["ok"] == n) << (flooded ? flooded->dump() : "no answer");
      if (!flooded || (*flooded)["ok"] != n) return false;
      done += n;
      const bool read = ReadUntil(rx, [&](const auto& events) { return PacketsRead(events) >= read_before + done; }, 60s);
      EXPECT_TRUE(read) << "the receiver read " << PacketsRead(rx.seen()) - read_before << " of " << done;
      if (!read) return false;
    }
    return true;
  }

  static json Drops(PeerProcess& p) {
    p.Write("drops");
    auto d = p.WaitEvent("drops");
    return d ? *d : json();
  }
};

// A flood whose every handler takes 200 ms, then one message or query of another process:
// that one is read and handled (answered) at once, while the flood's handlers go on one after
// another in the order sent. It comes only once the receiver has read the whole flood; a
// receiver that took the flood's backlog in only as its handlers made room would first handle
// more than a hundred of the flood's packets (and the query would time out).
TEST_F(BacklogTest, AnotherSendersPacketIsHandledWhileOneSendersSlowBacklogWaits) {
  for (const bool query : {false, true}) {
    SCOPED_TRACE(query ? "query" : "message");
    auto rx = StartPeer(ipc::VovavOdi, {"--handle-in-order", std::to_string(kMsg)});
    auto a = StartPeer(ipc::Installer);
    auto b = StartPeer(ipc::Installer);  // the same client type: another sender by its process
    const auto flood_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(Flood(*a, *rx, 0, 200, {{"hold_ms", 200}}));
    const auto sent_at = std::chrono::steady_clock::now();
    auto handled = [&](const std::vector<json>& events) {
      if (!query) return !HandledFrom(events, b->pid()).empty();
      for (const auto& e : events)
        if (e.value("event", "") == "query") return true;
      return false;
    };
    if (query) {
      b->Write("query 20001 1 null 20000 global");
    } else {
      b->Write("send 20001 " + std::to_string(kMsg) + " {\"i\":7} global");
      auto sent = b->WaitEvent("sent");
      ASSERT_TRUE(sent);
      ASSERT_TRUE((*sent)["ok"].get<bool>());
    }

    ASSERT_TRUE(ReadUntil(*rx, handled, 120s));
    const auto now = std::chrono::steady_clock::now();
    const auto after_send = std::chrono::duration_cast<std::chrono::milliseconds>(now - sent_at).count();
    const auto after_flood = std::chrono::duration_cast<std::chrono::milliseconds>(now - flood_at).count();
    const size_t before = HandledFrom(rx->seen(), a->pid()).size();
    RecordProperty(query ? "answered_after_send_ms" : "handled_after_send_ms", static_cast<int>(after_send));
    RecordProperty(query ? "answered_after_flood_began_ms" : "handled_after_flood_began_ms", static_cast<int>(after_flood));
    EXPECT_LT(before, 50u) << "the other sender's packet was handled " << after_send << " ms after it was sent, "
                           << after_flood << " ms after the flood began";
    if (query) {
      auto answer = b->WaitEvent("answer", 30s);
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["code"], 0) << answer->dump();
    } else {
      EXPECT_EQ(HandledFrom(rx->seen(), b->pid()), std::vector<int64_t>{7});
    }

    // The flood goes on in the order sent.
    ASSERT_TRUE(ReadUntil(*rx, [&](const auto& events) { return HandledFrom(events, a->pid()).size() >= before + 5; }, 30s));
    const auto order = HandledFrom(rx->seen(), a->pid());
    EXPECT_EQ(order, FromZero(order.size()));
    // Nothing was lost on the way: no drop from the channel, none from the backlog.
    json drops = Drops(*rx);
    EXPECT_EQ(drops["count"], 0) << drops.dump();
    EXPECT_EQ(drops["backlog"], 0) << drops.dump();
  }
}

// A sender whose backlog grows past what one sender may have waiting loses its own newest
// packets: those already waiting are handled in the order sent, what was dropped is counted,
// and another sender's packet that comes behind them is still handled. The flood's first
// handler holds until the receiver has read the flood and two packets of the other sender,
// the second sent only once the first was handled: so the whole flood waits behind it, and
// the other sender is seen to be handled while it does.
TEST_F(BacklogTest, ASendersBacklogOverItsCapLosesOnlyItsOwnNewestPackets) {
  auto rx = StartPeer(ipc::VovavOdi, {"--handle-in-order", std::to_string(kMsg)});
  auto a = StartPeer(ipc::Installer);
  auto b = StartPeer(ipc::Installer);
  const size_t cap = ipc::SenderStrands::kMaxQueuedPerSender;
  const size_t total = cap + 300;
  ASSERT_TRUE(Flood(*a, *rx, 0, 1, {{"after_read", total + 2}}));
  ASSERT_TRUE(Flood(*a, *rx, 1, total - 1));
  for (int i : {7, 8}) {
    b->Write("send 20001 " + std::to_string(kMsg) + " " + json{{"i", i}}.dump() + " global");
    auto sent = b->WaitEvent("sent");
    ASSERT_TRUE(sent);
    ASSERT_TRUE((*sent)["ok"].get<bool>());
    ASSERT_TRUE(ReadUntil(*rx, [&](const auto& events) { return HandledFrom(events, b->pid()).size() > (i == 7 ? 0u : 1u); }, 60s));
    if (i == 7) EXPECT_TRUE(HandledFrom(rx->seen(), a->pid()).empty()) << "the other sender waited for the flood";
  }
  // The running packet and a full backlog behind it, in the order sent; the rest dropped.
  ASSERT_TRUE(ReadUntil(*rx, [&](const auto& events) { return HandledFrom(events, a->pid()).size() >= cap + 1; }, 60s))
      << HandledFrom(rx->seen(), a->pid()).size() << " of the flood handled";
  json drops = Drops(*rx);
  EXPECT_EQ(HandledFrom(rx->seen(), a->pid()), FromZero(cap + 1));
  EXPECT_EQ(HandledFrom(rx->seen(), b->pid()), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(drops["backlog"], total - (cap + 1)) << drops.dump();
  EXPECT_EQ(drops["count"], 0) << drops.dump();
}

// With every handler thread busy with a slow sender and more such senders waiting for a
// thread, another sender's packet waits for one handler of each sender ahead of it, not for
// their backlogs: a sender hands the rest of its backlog to the back of the line after each
// packet. The senders' first handlers hold until the receiver has read everything (the other
// sender's packet too), so the line is full when they go on.
TEST_F(BacklogTest, WithEveryThreadBusyAnotherSenderWaitsForOneHandlerOfEachNotTheirBacklogs) {
  auto rx = StartPeer(ipc::VovavOdi, {"--handle-in-order", std::to_string(kMsg)});
  auto b = StartPeer(ipc::Installer);
  const int senders = static_cast<int>(ipc::HandlerThreads::kMaxThreads) + 8, each = 5;
  const size_t total = static_cast<size_t>(senders * each);
  auto pid_of = [](int sender) { return 5000000 + sender; };
  for (int i = 0, sent = 0; i < each; ++i)
    for (int s = 0; s < senders; ++s) {
      json data{{"i", i}, {"hold_ms", 200}};
      if (i == 0) data["after_read"] = total + 1;
      auto packet = ipc::MakeIpcPacket(ipc::Installer, ipc::VovavOdi, kMsg, data, false);
      packet->from_process_id = pid_of(s);
      ASSERT_TRUE(ipc::IpcSend(packet, true));
      // A batch at a time, as the receiver reads them (see Flood).
      if (++sent % 25 == 0 || sent == static_cast<int>(total))
        ASSERT_TRUE(ReadUntil(*rx, [&](const auto& events) { return PacketsRead(events) >= static_cast<size_t>(sent); }, 60s))
            << "the receiver read " << PacketsRead(rx->seen()) << " of " << sent;
    }
  b->Write("send 20001 " + std::to_string(kMsg) + " {\"i\":7} global");
  auto sent = b->WaitEvent("sent");
  ASSERT_TRUE(sent);
  ASSERT_TRUE((*sent)["ok"].get<bool>());

  ASSERT_TRUE(ReadUntil(*rx, [&](const auto& events) { return !HandledFrom(events, b->pid()).empty(); }, 120s));
  size_t before = 0;
  for (int s = 0; s < senders; ++s) before += HandledFrom(rx->seen(), pid_of(s)).size();
  RecordProperty("handled_before", static_cast<int>(before));
  // Those running when the gates opened, and those ahead of it in line, one packet each.
  EXPECT_LE(before, static_cast<size_t>(senders) + 8) << "of " << total;
  for (int s = 0; s < senders; ++s) {
    const auto order = HandledFrom(rx->seen(), pid_of(s));
    EXPECT_EQ(order, FromZero(order.size())) << "sender " << s;
  }
}

// The caps of the backlogs, with small caps and the strands run on this thread: packets
// (sender, size) entered in this order, while the first packet of each sender has not
// returned yet; then each sender's strand runs.
struct BacklogCapCase {
  const char* name;
  ipc::SenderStrands::Caps caps;
  std::vector<std::pair<int, size_t>> packets;
  std::map<int, std::vector<int>> run;  // per sender, the numbers (order of entry) run
  size_t dropped;
};

const BacklogCapCase kBacklogCapCases[] = {
    {"a sender over its packet cap loses its newest", {3, 1000, 100, 10000},
     {{1, 10}, {1, 10}, {1, 10}, {1, 10}, {1, 10}, {2, 10}, {2, 10}, {1, 10}},
     {{1, {0, 1, 2, 3}}, {2, {5, 6}}}, 2},
    {"a sender over its byte cap loses its newest", {100, 25, 100, 10000},
     {{1, 10}, {1, 10}, {1, 10}, {1, 10}, {1, 5}, {2, 20}, {2, 20}},
     {{1, {0, 1, 2, 4}}, {2, {5, 6}}}, 1},
    {"the common packet cap takes room from the largest backlog", {100, 1000, 4, 10000},
     {{1, 10}, {1, 10}, {1, 10}, {1, 10}, {2, 10}, {2, 10}, {3, 10}, {3, 10}, {3, 10}},
     {{1, {0, 1}}, {2, {4, 5}}, {3, {6, 7, 8}}}, 2},
    {"the common byte cap takes room from the largest backlog", {100, 1000, 100, 50},
     {{1, 10}, {1, 20}, {1, 20}, {2, 10}, {2, 20}, {1, 5}},
     {{1, {0, 1, 5}}, {2, {3, 4}}}, 1},
    {"the largest backlog's own packet is what the common cap refuses", {100, 1000, 3, 10000},
     {{1, 10}, {1, 10}, {1, 10}, {2, 10}, {2, 10}, {1, 10}},
     {{1, {0, 1, 2}}, {2, {3, 4}}}, 1},
};

TEST(SenderStrandsTest, BacklogsOverTheirCapsLoseTheirOwnNewestPacketsAndRunTheRestInOrder) {
  for (const auto& c : kBacklogCapCases) {
    SCOPED_TRACE(c.name);
    auto strands = std::make_shared<ipc::SenderStrands>(c.caps);
    std::map<int, std::vector<int>> ran;
    std::map<int, std::function<void()>> first;
    size_t dropped = 0;
    for (size_t k = 0; k < c.packets.size(); ++k) {
      const auto [sender, bytes] = c.packets[k];
      std::function<void()> task = [&ran, sender = sender, k] { ran[sender].push_back(static_cast<int>(k)); };
      auto entry = strands->Enter({ipc::Installer, static_cast<uint64_t>(sender)}, task, bytes);
      dropped += entry.dropped;
      if (entry.run) first[sender] = std::move(task);
    }
    EXPECT_EQ(dropped, c.dropped);
    for (auto& [sender, task] : first) strands->Run({ipc::Installer, static_cast<uint64_t>(sender)}, std::move(task));
    EXPECT_EQ(ran, c.run);
    EXPECT_EQ(strands->queued(), 0u);
    // Emptied, a sender starts afresh: its next packet runs at once.
    std::function<void()> again = [] {};
    EXPECT_TRUE(strands->Enter({ipc::Installer, 1}, again, 10).run);
  }
}

}  // namespace
