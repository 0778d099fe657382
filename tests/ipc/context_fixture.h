// A fresh machine for each test, this process's messaging context with short receives, and
// the context-mode peers (peers/ipc_peer) that the tests talk to, with the same receives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/ipc.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/machine_fixture.h"

namespace ipc_test {

class ContextTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ipc::IpcTimings t;
    t.receive_timeout_ms = 200;
    t.query_receive_ms = 100;
    ipc::IpcContext::Instance().SetTimings(t);
  }

  // A context-mode peer of `type`, waited for until it listens.
  static std::unique_ptr<PeerProcess> StartPeer(int32_t type, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--type", std::to_string(type), "--receive-timeout-ms", "200",
                                     "--query-receive-ms", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<PeerProcess>(args);
    EXPECT_TRUE(p->WaitEvent("ready")) << "peer " << type << " did not start";
    return p;
  }
};

}  // namespace ipc_test
