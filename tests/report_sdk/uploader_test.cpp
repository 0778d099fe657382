// The TCP uploader against the report collector and against small in-test peers: every
// service behaviour with its result, refused and slow connections, the reply bounds, the
// limits while running and draining, SIGPIPE, and the resolver override.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/core/machine.h"
#include "report_sdk/src/report/protect/gzip.h"
#include "report_sdk/src/report/protect/protection.h"
#include "report_sdk/src/report/protect/session_key.h"
#include "report_sdk/src/report/uploader/resolver.h"
#include "report_sdk/src/report/uploader/tcp_uploader.h"
#include "tests/report_sdk/collector_fixture.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/peak_memory.h"

namespace {

using namespace Tolvex;
using namespace std::chrono_literals;

// Short limits so that the time-out paths take about a second; the schedule is the same.
// The receive limit still leaves a loaded machine ample time for the collector's answer.
UploadLimits Quick() { return {std::chrono::microseconds(500000), 1000ms, 8000ms, 1 << 20}; }

// A listening TCP socket on a free loopback port; `address` gets where it listens.
int ListenOnLoopback(int backlog, sockaddr_in* address) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  if (srv < 0) return -1;
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port = 0;
  socklen_t len = sizeof *address;
  if (::bind(srv, reinterpret_cast<sockaddr*>(address), len) != 0 ||
      ::getsockname(srv, reinterpret_cast<sockaddr*>(address), &len) != 0 || ::listen(srv, backlog) != 0) {
    ::close(srv);
    return -1;
  }
  return srv;
}

class UploaderTest : public report_test::CollectorTest {
 protected:
  std::string Request(const std::string& code = "dt_imp", ParamMap params = {{"a", "1"}}) {
    std::string out;
    EXPECT_TRUE(BuildReportRequest("APPKEY0123456789", code, params, &out));
    return out;
  }

};

TEST_F(UploaderTest, EveryServiceBehaviourGivesItsResult) {
  ASSERT_TRUE(collector_->Start());
  struct Case {
    const char* behaviour;
    bool upload;
    std::optional<ReplyVerdict> verdict;  // judged when the upload succeeded
  };
  const Case cases[] = {
      {"normal", true, ReplyVerdict::kAccepted},
      {"refuse", true, ReplyVerdict::kRefused},
      {"silent", true, ReplyVerdict::kEmptyAsSuccess},
      {"garbage", true, ReplyVerdict::kParseFailedAsSuccess},
      {"trickle", true, ReplyVerdict::kAccepted},  // slow pieces, still within the limits
      {"reset", false, std::nullopt},
      {"hang", false, std::nullopt},     // answers, never closes: the receive limit ends it
      {"endless", false, std::nullopt},  // the size bound ends it
      {"bomb", true, ReplyVerdict::kParseFailedAsSuccess},  // decompresses past its bound
  };
  TcpUploader uploader(nullptr, Quick(), Quick());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    collector_->SetBehaviour(c.behaviour);
    std::string answer;
    bool ok = uploader.Upload(ReportServiceHost(), ReportServicePort(), Request(c.behaviour), answer);
    EXPECT_EQ(ok, c.upload);
    if (ok && c.verdict) {
      EXPECT_EQ(JudgeReply(answer), *c.verdict);
    }
  }
  // The service received and decoded every one of them.
  auto events = collector_->WaitEvents(std::size(cases));
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["event_code"], events[i]["behaviour"]);
}

// A reply of about 1 MB, within the frame bound, whose body inflates to 1,000 MiB: the
// inflation stops at its bound, so the reply is judged as one that cannot be parsed, holding
// a few MiB at its peak.
TEST_F(UploaderTest, ADecompressionBombIsJudgedUnparsableWithItsMemoryBounded) {
  ASSERT_TRUE(collector_->Start("bomb"));
  TcpUploader uploader(nullptr, Quick(), Quick());
  std::string answer;
  ASSERT_TRUE(uploader.Upload(ReportServiceHost(), ReportServicePort(), Request(), answer));
  EXPECT_GT(answer.size(), 1000000u);
  const bool measured = testing_support::ResetPeakResident();
  const uint64_t before = testing_support::PeakResidentBytes();
  EXPECT_EQ(JudgeReply(answer), ReplyVerdict::kParseFailedAsSuccess);
  const uint64_t grown = testing_support::PeakResidentBytes() - before;
  if (measured) {
    EXPECT_LT(grown, 16u * kMaxDecompressedBytes) << "the judgement held " << grown << " bytes at its peak";
  }
}

TEST_F(UploaderTest, SlowTrickleHitsTheOverallReplyDeadline) {
  ASSERT_TRUE(collector_->Start("trickle", {"--trickle-ms", "200", "--trickle-bytes", "1"}));
  // Each piece arrives well within the receive limit; only the overall deadline stops it.
  UploadLimits limits{std::chrono::microseconds(1000000), 1000ms, 800ms, 1 << 20};
  TcpUploader uploader(nullptr, limits, limits);
  std::string answer;
  EXPECT_FALSE(uploader.Upload(ReportServiceHost(), ReportServicePort(), Request(), answer));
  EXPECT_FALSE(answer.empty());
  EXPECT_LT(answer.size(), 40u);
}

TEST_F(UploaderTest, LongAnswerArrivesInSeveralReceivesAndWhole) {
  std::string reply(5000, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 7);
  sockaddr_in sa{};
  int srv = ListenOnLoopback(4, &sa);
  ASSERT_GE(srv, 0);
  std::string received;
  std::thread peer([&] {
    int c = ::accept(srv, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
    for (size_t off = 0; off < reply.size(); off += 700) {
      ::send(c, reply.data() + off, std::min<size_t>(700, reply.size() - off), MSG_NOSIGNAL);
      std::this_thread::sleep_for(5ms);
    }
    ::close(c);
  });
  TcpUploader uploader;
  std::string answer;
  EXPECT_TRUE(uploader.Upload("127.0.0.1", ntohs(sa.sin_port), "request bytes", answer));
  peer.join();
  ::close(srv);
  EXPECT_EQ(received, "request bytes");  // sent whole, then the sending side shut down
  EXPECT_EQ(answer, reply);
}

TEST_F(UploaderTest, RefusedConnectionUnknownHostAndEmptyRequestFail) {
  // A port nobody listens on: bind one, then close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(s);
  TcpUploader uploader;
  std::string answer;
  EXPECT_FALSE(uploader.Upload("127.0.0.1", ntohs(sa.sin_port), "x", answer));
  EXPECT_FALSE(uploader.Upload("no-such-host.invalid", 8081, "x", answer));
  EXPECT_FALSE(uploader.Upload("0.0.0.0", ntohs(sa.sin_port), "x", answer));
  ASSERT_TRUE(collector_->Start());
  EXPECT_FALSE(uploader.Upload(ReportServiceHost(), ReportServicePort(), "", answer));
  EXPECT_FALSE(HttpUploader().Upload(ReportServiceHost(), ReportServicePort(), Request(), answer));
}

TEST_F(UploaderTest, ConnectionNotAcceptedInTimeFails) {
  // A listener with a full backlog drops further handshakes, like a service that accepts late.
  sockaddr_in sa{};
  int srv = ListenOnLoopback(0, &sa);
  ASSERT_GE(srv, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(100ms);
  TcpConnection conn(Quick());
  EXPECT_FALSE(conn.Connect(sa.sin_addr, ntohs(sa.sin_port)));
  EXPECT_FALSE(conn.connected());
  EXPECT_EQ(conn.fd(), -1);
  for (int f : fillers) ::close(f);
  ::close(srv);
}

TEST_F(UploaderTest, LimitsFollowTheTransportsRunningFlag) {
  std::atomic<bool> running{true};
  TcpUploader uploader(&running);
  EXPECT_EQ(uploader.LimitsNow().connect, std::chrono::microseconds(3000000));
  EXPECT_EQ(uploader.LimitsNow().receive, 3000ms);
  running = false;
  EXPECT_EQ(uploader.LimitsNow().connect, std::chrono::microseconds(500000));
  EXPECT_EQ(uploader.LimitsNow().receive, 500ms);
  EXPECT_LE(uploader.LimitsNow().reply_deadline, 1000ms);
  EXPECT_EQ(TcpUploader().LimitsNow().receive, 3000ms);

  // While draining, a service that never closes is given up on with the draining limits.
  ASSERT_TRUE(collector_->Start("hang"));
  UploadLimits long_limits{std::chrono::microseconds(3000000), 60000ms, 60000ms, 1 << 20};
  TcpUploader draining(&running, long_limits, Quick());
  std::string answer;
  EXPECT_FALSE(draining.Upload(ReportServiceHost(), ReportServicePort(), Request(), answer));
  EXPECT_EQ(JudgeReply(answer), ReplyVerdict::kAccepted);  // the answer came, the close did not
}

TEST_F(UploaderTest, WritingToAResetPeerRaisesNoSigpipe) {
  struct sigaction dfl {}, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  std::string big(100000, 'x');
  EXPECT_FALSE(SendAll(sv[0], big.data(), big.size()));  // the process is still alive
  ::close(sv[0]);
  // And end to end against a service that resets after reading.
  ASSERT_TRUE(collector_->Start("reset"));
  TcpUploader uploader(nullptr, Quick(), Quick());
  for (int i = 0; i < 5; ++i) {
    std::string answer;
    EXPECT_FALSE(uploader.Upload(ReportServiceHost(), ReportServicePort(), Request(), answer));
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(UploaderTest, ResolverOverrideLiteralsAndDefaults) {
  EXPECT_EQ(ReportServiceHost(), kDefaultReportHost);
  EXPECT_EQ(ReportServicePort(), 8081);
  platform::SetSetting("/resolver/overrides", nlohmann::json{{"Report.Example", "127.0.0.2"}, {"bad", "x"}});
  auto a = ResolveIPv4("report.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(ntohl(a->s_addr), 0x7F000002u);
  EXPECT_FALSE(ResolveIPv4("bad"));
  auto lit = ResolveIPv4("10.1.2.3");
  ASSERT_TRUE(lit);
  EXPECT_EQ(ntohl(lit->s_addr), 0x0A010203u);
  auto local = ResolveIPv4("localhost");
  ASSERT_TRUE(local);
  EXPECT_EQ(ntohl(local->s_addr) >> 24, 127u);
  EXPECT_FALSE(ResolveIPv4(""));
  // Many threads at once.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (ResolveIPv4("localhost")) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 160);
}

}  // namespace
