// Delivery statistics: counting, the stored JSON form and the merge with earlier runs.
#include <gtest/gtest.h>

#include "src/base/registry/registry.h"
#include "src/ipc/quality_monitor.h"
#include "tests/support/machine_fixture.h"

namespace {

using json = nlohmann::json;
using ipc::IpcQualityMonitor;

// Registry key under the current user where the monitor stores its statistics; the tests read and
// write its values directly.
constexpr const char* kKey = "SOFTWARE\\Veltrix\\Morvane";

using StatsTest = testing_support::MachineTest;

std::string Stored(const char* name) {
  return base::ReadRegString(base::RegRoot::kCurrentUser, kKey, name, "<none>");
}

// Saving merges with what is already stored, so two runs that each count one successful send store
// success 2 of total 2.
TEST_F(StatsTest, TwoRunsAddTheirSendCounters) {
  for (int run = 0; run < 2; ++run) {
    IpcQualityMonitor m;
    m.CountSend({10008, 20001, 80001}, true);
    m.SaveSendStats(kKey);
  }
  EXPECT_EQ(json::parse(Stored("ipc_send_analysis")),
            json::parse(R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":2,"total":2}]])"));
  EXPECT_EQ(Stored("ipc_send_analysis").find(' '), std::string::npos);  // compact
}

// The stored mean is 100 over 3 receives and a new one costs 200, so the merged mean is (100*3 +
// 200) / 4 = 125 over 4.
TEST_F(StatsTest, ReceiveMeansMergeWeightedByCounts) {
  ASSERT_TRUE(base::WriteRegString(base::RegRoot::kCurrentUser, kKey, "ipc_recv_analysis",
                                   R"([[{"from":20001,"msg_id":50002,"to":10008},{"avg_cost":100,"total":3}]])"));
  IpcQualityMonitor m;
  m.CountRecv({20001, 10008, 50002}, 200);
  m.CountRecv({1, 2, 3}, 0);  // a packet without a send time counts with latency 0
  m.SaveRecvStats(kKey);
  auto stored = IpcQualityMonitor::RecvStatsFromJson(json::parse(Stored("ipc_recv_analysis")));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[(ipc::IpcQualityKey{20001, 10008, 50002})].total, 4u);
  EXPECT_EQ(stored[(ipc::IpcQualityKey{20001, 10008, 50002})].avg_cost, 125u);
  EXPECT_EQ(stored[(ipc::IpcQualityKey{1, 2, 3})].avg_cost, 0u);
}

// Mean of 10, 20, 30, 40 is 100 / 4 = 25.
TEST_F(StatsTest, RunningMeanOfLatencies) {
  IpcQualityMonitor m;
  for (uint64_t l : {10u, 20u, 30u, 40u}) m.CountRecv({1, 2, 3}, l);
  auto r = m.recv_stats()[(ipc::IpcQualityKey{1, 2, 3})];
  EXPECT_EQ(r.total, 4u);
  EXPECT_EQ(r.avg_cost, 25u);
}

// Each malformed form (not JSON, not an array, a pair missing a key field or its counts, a string
// or negative count) is dropped, so the save holds only this run's count.
TEST_F(StatsTest, UnreadableStoredValuesAreReplacedAndDeletedOnLoad) {
  const char* bad[] = {
      "not json",
      R"({"a":1})",
      R"([1])",
      R"([[{"from":1,"msg_id":2,"to":3}]])",
      R"([[{"from":1,"msg_id":2},{"success":1,"total":1}]])",
      R"([[{"from":1,"msg_id":2,"to":3},{"success":"1","total":1}]])",
      R"([[{"from":1,"msg_id":2,"to":3},{"success":-1,"total":1}]])",
  };
  for (const char* text : bad) {
    ASSERT_TRUE(base::WriteRegString(base::RegRoot::kCurrentUser, kKey, "ipc_send_analysis", text));
    IpcQualityMonitor m;
    m.CountSend({7, 8, 9}, false);
    m.SaveSendStats(kKey);
    EXPECT_EQ(json::parse(Stored("ipc_send_analysis")),
              json::parse(R"([[{"from":7,"msg_id":9,"to":8},{"success":0,"total":1}]])"))
        << text;
  }
  // Loading still yields the one saved key, then removes the stored value.
  EXPECT_TRUE(IpcQualityMonitor::LoadSendStats(kKey).size() == 1);
  EXPECT_EQ(Stored("ipc_send_analysis"), "<none>");  // loading deleted it
}

// When the same key appears twice, only its first entry is kept: total 1, not 6.
TEST_F(StatsTest, AKeyStoredTwiceCountsOnce) {
  auto m = IpcQualityMonitor::SendStatsFromJson(json::parse(
      R"([[{"from":1,"msg_id":2,"to":3},{"success":1,"total":1}],[{"from":1,"msg_id":2,"to":3},{"success":5,"total":5}]])"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->second.total, 1u);
}

}  // namespace
