// The first install's download stage against the real back-end service: the component list,
// archives made by the 7z program and fetched by the segmented downloader, the MD5 check, the
// retry schedule and the WinHTTP fallback, a cancel during a transfer, and the speed
// watchdog's schedule with its waits injected, and a pause that arrives during its kick.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "src/impl/install.h"
#include "src/ipc/ipc.h"
#include "src/morvane_report/http/http_timings.h"
#include "src/product_env/product_env.h"
#include "tests/backend_requests/backend_fixture.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/ipc/peer_process.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kDataDir = "C:\\ProgramData\\Veltrix\\Morvane";

class DownloadStageTest : public backend_test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    static bool once = [] {
      ipc::InitIpcOnce(ipc::Installer);
      return true;
    }();
    (void)once;
    GConfig& c = GConfig::Instance();
    c.install_action = 0;
    c.sdk_product.clear();
    c.data_directory = kDataDir;
    c.download_directory = std::string(kDataDir) + "\\Component";
    c.error_message.clear();
    c.error_message_1.clear();
    c.error_message_2.clear();
    c.current_component.clear();
    archives_ = machine_.host() + "/archives";
    fs::create_directories(archives_);
    fs::create_directories(platform::HostPath(c.download_directory));
  }

  // "<name>.7z" in the service's archive folder with one file of `bytes` bytes.
  void MakeArchive(const std::string& name, size_t bytes) {
    const std::string src = machine_.host() + "/src/" + name;
    fs::create_directories(src);
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    bit7z_test::WriteHostFile(src + "/" + name + ".bin", data);
    ASSERT_EQ(bit7z_test::Run7z({"a", "-bd", "-mx=0", archives_ + "/" + name + ".7z", "."}, src), 0);
  }
  // Serves the archives with this list (objects with name, type, version, and md5 to spoil).
  void Serve(const nlohmann::json& list) {
    bit7z_test::WriteHostFile(archives_ + "/components.json", list.dump());
    RestartPeer({.archives = archives_});
    ASSERT_TRUE(peer_->ok());
  }
  std::string Archive(const std::string& name) const {
    return GConfig::Instance().download_directory + "\\" + name + ".7z";
  }

  std::unique_ptr<Install> MakeJob() {
    auto job = std::make_unique<Install>(nullptr);
    JobTimings t;
    t.file_landed_wait = std::chrono::milliseconds(10);
    t.sleeper = [this](std::chrono::milliseconds ms) {
      std::lock_guard lk(sleeps_mu_);
      sleeps_.push_back(ms.count());
    };
    job->set_timings(t);
    Install::DownloadTimings d;
    d.davor.progress_interval_ms = 5;
    d.davor.pause_step_ms = 5;
    d.progress_interval = std::chrono::milliseconds(0);
    job->set_download_timings(d);
    return job;
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard lk(sleeps_mu_);
    return sleeps_;
  }

  std::string archives_;
  std::mutex sleeps_mu_;
  std::vector<int64_t> sleeps_;  // guarded by sleeps_mu_
};

const nlohmann::json kTwo = {{{"name", "MorvaneStore"}, {"type", 1}, {"version", "3.0.91.0"}},
                             {{"name", "MorvaneEngine"}, {"type", 1}, {"version", "3.0.91.0"}}};

TEST_F(DownloadStageTest, MissingArchivesAreDownloadedAndPresentOnesCountedAsDone) {
  MakeArchive("MorvaneStore", 300000);
  MakeArchive("MorvaneEngine", 200000);
  Serve(kTwo);
  // The store's archive is already there (a run before this one left it).
  fs::copy_file(archives_ + "/MorvaneStore.7z", platform::HostPath(Archive("MorvaneStore")));
  auto job = MakeJob();
  ASSERT_EQ(job->DownloadStage(), 0) << GConfig::Instance().error_message;
  EXPECT_EQ(job->state(), kStateDownloadComplete);
  EXPECT_EQ(base::Md5HexOfFile(Archive("MorvaneEngine")),
            base::Md5HexOfFile(WindowsPathOf(archives_ + "/MorvaneEngine.7z")));
  for (const auto& r : peer_->Requests("archives")) EXPECT_NE(r["path"], "/archives/MorvaneStore.7z");
  EXPECT_FALSE(peer_->Requests("archives").empty());
  EXPECT_TRUE(GConfig::Instance().current_component.empty());
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(DownloadStageTest, AFailingDownloadIsTriedFifteenTimesTwoSecondsApartThenOnceByWinHttp) {
  MakeArchive("MorvaneStore", 100000);
  Serve(nlohmann::json::array({kTwo[0]}));
  SetFaultOn("archives", {{"kind", "status"}, {"status", 404}, {"transport", "curl"}});
  auto job = MakeJob();
  ASSERT_EQ(job->DownloadStage(), 0) << GConfig::Instance().error_message;
  EXPECT_EQ(Sleeps(), std::vector<int64_t>(15, 2000));
  size_t winhttp = 0;
  for (const auto& r : peer_->Requests("archives")) winhttp += r["transport"] == "winhttp";
  EXPECT_EQ(winhttp, 1u);
  GConfig& c = GConfig::Instance();
  EXPECT_EQ(c.error_code.load(), 0);
  EXPECT_EQ(c.detail_code_0, 0);
  // The failure report's probe of the address stays in the texts.
  EXPECT_NE(c.error_message.find("/archives/MorvaneStore.7z"), std::string::npos);
  EXPECT_EQ(c.error_message_2, "404");
}

TEST_F(DownloadStageTest, BothTransportsFailingEndsWithTheDownloadCodeAndTheirDetails) {
  MakeArchive("MorvaneStore", 1000);
  Serve(nlohmann::json::array({kTwo[0]}));
  SetFaultOn("archives", {{"kind", "status"}, {"status", 404}});
  auto job = MakeJob();
  EXPECT_EQ(job->DownloadStage(), kInstDownloadFailed);
  GConfig& c = GConfig::Instance();
  EXPECT_EQ(c.detail_code_0, davor::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(c.detail_code_2, 404);
  EXPECT_EQ(c.current_component, "MorvaneStore");
  EXPECT_EQ(job->state(), kStateError);
}

TEST_F(DownloadStageTest, AnArchiveWithAnotherMd5EndsWithCode7AndStaysForTheNextRunsCheck) {
  MakeArchive("MorvaneStore", 5000);
  nlohmann::json list = nlohmann::json::array({kTwo[0]});
  list[0]["md5"] = "0123456789abcdef0123456789abcdef";
  Serve(list);
  auto job = MakeJob();
  EXPECT_EQ(job->DownloadStage(), kInstMd5Mismatch);
  GConfig& c = GConfig::Instance();
  EXPECT_EQ(c.detail_code_0, 1);
  EXPECT_EQ(c.detail_code_1, static_cast<int64_t>(fs::file_size(archives_ + "/MorvaneStore.7z")));
  EXPECT_EQ(c.error_message_1, base::Md5HexOfFile(Archive("MorvaneStore")));
  EXPECT_TRUE(platform::PathExists(Archive("MorvaneStore")));
}

TEST_F(DownloadStageTest, ACancelDuringATransferEndsWith102AndNoWinHttpDownload) {
  MakeArchive("MorvaneStore", 100000);
  Serve(nlohmann::json::array({kTwo[0]}));
  SetFaultOn("archives", {{"kind", "stall"}, {"seconds", 30}, {"transport", "curl"}});
  auto job = MakeJob();
  int32_t rc = -1;
  std::thread worker([&] { rc = job->DownloadStage(); });
  const bool asked = testing_support::WaitFor([&] { return !peer_->Requests("archives").empty(); });
  job->Cancel();
  worker.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(rc, kInstCancelled);
  EXPECT_EQ(job->state(), kStateCancelled);
  for (const auto& r : peer_->Requests("archives")) EXPECT_NE(r["transport"], "winhttp");
  peer_->Reset();
}

// After the downloader's file-information step has failed, the address is probed once more
// for the failure report. A server that then holds that probe without answering neither
// holds the job (the probe is bounded like every other request) nor keeps a cancel from
// ending it at once.
TEST_F(DownloadStageTest, TheFailureReportsProbeIsBoundedAndEndsOnACancel) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stall bound");
    MakeArchive("MorvaneStore", 1000);
    Serve(nlohmann::json::array({kTwo[0]}));
    // The downloader's two probe attempts fail, the report's probe is held, WinHTTP fails.
    SetFaultOn("archives", {{"kind", "status"}, {"status", 404}, {"transport", "curl"}, {"count", 2}});
    SetFaultOn("archives", {{"kind", "stall"}, {"seconds", 60}, {"transport", "curl"}});
    SetFaultOn("archives", {{"kind", "status"}, {"status", 404}});
    morvane_report::HttpTimings t = morvane_report::GetHttpTimings();
    t.transfer_stall_ms = cancel ? 60000 : 1000;
    morvane_report::SetHttpTimings(t);
    auto job = MakeJob();
    Install::DownloadTimings d;
    d.attempts = 1;
    d.davor.pause_step_ms = 5;
    job->set_download_timings(d);
    int32_t rc = -1;
    std::thread worker([&] { rc = job->DownloadStage(); });
    if (cancel) {
      const bool held = testing_support::WaitFor([&] { return peer_->Requests("archives").size() >= 3; });
      job->Cancel();
      EXPECT_TRUE(held);
    }
    worker.join();
    GConfig& c = GConfig::Instance();
    if (cancel) {
      EXPECT_EQ(rc, kInstCancelled);
      for (const auto& r : peer_->Requests("archives")) EXPECT_NE(r["transport"], "winhttp");
    } else {
      EXPECT_EQ(rc, kInstDownloadFailed);
      EXPECT_EQ(c.error_message_1, std::to_string(CURLE_OPERATION_TIMEDOUT)) << "the probe ran into its bound";
      EXPECT_EQ(c.error_message_2, "0");
    }
    EXPECT_EQ(c.detail_code_0, davor::FETCH_FILE_INFO_FAILED);
    peer_->Reset();
    ResetResultCodes();
  }
}

TEST_F(DownloadStageTest, APauseBeforeTheDownloadHoldsItUntilResume) {
  MakeArchive("MorvaneStore", 1000);
  Serve(nlohmann::json::array({kTwo[0]}));
  auto job = MakeJob();
  job->Pause();
  int32_t rc = -1;
  std::thread worker([&] { rc = job->DownloadStage(); });
  // The list was asked for; the archive is not, while paused.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !peer_->Requests("client_update").empty(); }));
  EXPECT_TRUE(testing_support::WaitFor([&] { return job->state() == kStateRequesting; }));
  EXPECT_TRUE(peer_->Requests("archives").empty());
  job->Resume();
  worker.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(peer_->Requests("archives").empty());
}

// The watchdog's schedule, fed speed reports directly: every fifth zero report in a row
// raises the bonus, the 31st kicks the run (a 1 s wait), and the fourth kick asks for a
// restart; a report of bytes starts the count again; a pause the user asked for is no stall.
TEST_F(DownloadStageTest, SpeedWatchdogRaisesTheBonusKicksAndFinallyRestarts) {
  auto job = MakeJob();
  std::atomic<double> bonus{0.0};
  auto zeros = [&](int n) {
    bool restart = false;
    for (int i = 0; i < n; ++i) restart = job->SpeedBasedRetryStrategy(0, bonus) || restart;
    return restart;
  };
  EXPECT_FALSE(zeros(30));
  EXPECT_EQ(bonus.load(), 6.0);
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_FALSE(zeros(1));
  EXPECT_EQ(Sleeps(), std::vector<int64_t>{1000});
  EXPECT_FALSE(job->SpeedBasedRetryStrategy(4096, bonus));  // bytes arrived
  EXPECT_FALSE(zeros(1));  // the report after bytes does not count
  EXPECT_FALSE(zeros(31));
  EXPECT_FALSE(zeros(31));
  EXPECT_EQ(Sleeps().size(), 3u);
  EXPECT_TRUE(zeros(31));  // the fourth kick restarts
  EXPECT_EQ(Sleeps().size(), 3u);

  job->Pause();
  EXPECT_FALSE(zeros(200));
  EXPECT_EQ(Sleeps().size(), 3u);
  job->Resume();
}

// A pause the user asks for while the watchdog's kick has paused the run for its wait: the
// kick must not resume it, and the pause is published as any other. The archive trickles
// (1 KiB a second), so the downloader's speed reports (every 5 ms) are zeros and the 31st
// kicks the run; the kick's wait is where the user's pause lands.
TEST_F(DownloadStageTest, APauseDuringTheWatchdogsKickHoldsAndIsPublished) {
  ipc_test::PeerProcess host({"--type", "20001"});
  ASSERT_TRUE(host.WaitEvent("ready"));
  MakeArchive("MorvaneStore", 300000);
  Serve(nlohmann::json::array({kTwo[0]}));
  peer_->Throttle("archives", 1024);
  auto job = MakeJob();
  std::atomic<int> kicks{0};
  JobTimings t;
  t.file_landed_wait = std::chrono::milliseconds(10);
  t.sleeper = [&](std::chrono::milliseconds ms) {
    if (ms == std::chrono::milliseconds(1000) && kicks++ == 0) job->Pause();
  };
  job->set_timings(t);
  Install::DownloadTimings d;
  d.davor.progress_interval_ms = 5;
  d.davor.speed_interval_ms = 5;
  d.davor.pause_step_ms = 5;
  d.progress_interval = std::chrono::milliseconds(0);
  job->set_download_timings(d);

  std::atomic<bool> done{false};
  int32_t rc = -1;
  std::thread worker([&] {
    rc = job->DownloadStage();
    done = true;
  });
  // The statuses the store's host sees, up to the pause.
  std::vector<std::string> seen;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((seen.empty() || seen.back() != "paused") && std::chrono::steady_clock::now() < limit) {
    auto e = host.WaitEvent("packet", std::chrono::seconds(20));
    if (!e) break;
    if ((*e)["packet"]["msg_id"] != 80001) continue;
    seen.push_back((*e)["packet"]["data"]["status"].get<std::string>());
  }
  EXPECT_FALSE(seen.empty() || seen.back() != "paused") << "no paused status after " << seen.size() << " statuses";
  EXPECT_EQ(kicks.load(), 1);

  // Held: with the trickle lifted, the run still reads nothing and the stage does not end.
  peer_->Throttle("archives", 0);
  EXPECT_FALSE(testing_support::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(300)))
      << "the kick resumed the paused run";
  EXPECT_FALSE(platform::PathExists(Archive("MorvaneStore")));

  job->Resume();
  worker.join();
  EXPECT_EQ(rc, 0) << GConfig::Instance().error_message;
  EXPECT_EQ(base::Md5HexOfFile(Archive("MorvaneStore")),
            base::Md5HexOfFile(WindowsPathOf(archives_ + "/MorvaneStore.7z")));
}

}  // namespace
