// Whole downloads against the local file server: slicing, redirects, the probe, resume, the
// server's faults, pause/resume/stop, progress and speed, and TLS with a CA made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "src/davor/davor.h"
#include "tests/davor/file_server.h"
#include "tests/support/machine_fixture.h"

namespace davor {
namespace {

using davor_test::FileServer;
using namespace std::chrono_literals;

constexpr char kTarget[] = "C:\\Data\\Component\\file.bin";
constexpr char kTmp[] = "C:\\Data\\Component\\file.bin.davor";
constexpr char kIndex[] = "C:\\Data\\Component\\file.bin.efdindex";

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class DownloadTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    www_ = machine_.host() + "/www";
    ::mkdir(www_.c_str(), 0755);
    server_ = std::make_unique<FileServer>(www_);
    ASSERT_TRUE(server_->ok());
    auto& o = d_.options();
    o.timings.index_save_interval_ms = 100;
    o.timings.progress_interval_ms = 20;
    o.timings.speed_interval_ms = 40;
    o.timings.pause_step_ms = 5;
    o.timings.no_socket_sleep_ms = 10;
    // The connect time-out covers a TLS handshake, which a loaded machine can stretch past 3 s.
    o.network_conn_timeout = 30000;
    o.verbose_callback = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      texts_ += t;
    };
  }

  // A file of `size` random bytes served as "file.bin".
  void Serve(int64_t size, uint32_t seed = 1) {
    ASSERT_TRUE(davor_test::WriteRandomFile(www_ + "/file.bin", size, seed));
  }
  std::string Served() const { return davor_test::ReadHostFile(www_ + "/file.bin"); }
  std::string Got(const char* path = kTarget) const { return davor_test::ReadHostFile(platform::HostPath(path)); }
  bool Exists(const char* path) const { return platform::PathExists(path); }
  std::string Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }

  std::shared_future<Result> Start(const std::string& url) {
    {
      std::lock_guard lk(mu_);
      texts_.clear();
    }
    return d_.start(url, kTarget, [this](Result r) { ++results_; }, progress_, speed_);
  }
  Result Run(const std::string& url) {
    auto f = Start(url);
    if (f.wait_for(90s) != std::future_status::ready) {
      d_.stop();
      ADD_FAILURE() << "download did not end";
    }
    return f.get();
  }
  // Splits the file into slices of `bytes` run `threads` at a time.
  void SliceBy(int64_t bytes, int threads) {
    d_.options().slice_policy = SLICE_BY_SIZE;
    d_.options().slice_policy_param = bytes;
    d_.setThreadNum(threads);
  }
  int64_t BodyBytes() { return server_->stats()["body_bytes"].get<int64_t>(); }

  std::string www_;
  std::unique_ptr<FileServer> server_;
  Davor d_;
  std::mutex mu_;
  std::string texts_;
  std::atomic<int> results_{0};
  ProgressCallback progress_;
  SpeedCallback speed_;
};

TEST_F(DownloadTest, ParallelSlicesProduceTheFileAndCleanUp) {
  Serve(5 * 1024 * 1024 + 123);
  SliceBy(512 * 1024, 4);
  server_->control("rate=4000000");
  std::mutex pm;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::atomic<int64_t> speed_sum{0};
  progress_ = [&](int64_t total, int64_t done) {
    std::lock_guard lk(pm);
    progress.emplace_back(total, done);
  };
  speed_ = [&](int64_t bytes) {
    EXPECT_GE(bytes, 0);
    speed_sum += bytes;
  };
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_EQ(results_.load(), 1);
  EXPECT_TRUE(Got() == Served());
  EXPECT_FALSE(Exists(kTmp));
  EXPECT_FALSE(Exists(kIndex));
  EXPECT_EQ(d_.getDownloadState(), STOPPED);
  EXPECT_THAT(Texts(), testing::HasSubstr("Disk cache per slice: 5242880.\n"));  // 20 MiB / 4
  // The server records a request once its handler is done, which may follow the download.
  EXPECT_TRUE(WaitFor([&] { return server_->countRequests("GET") >= 11; }, 10s));

  std::lock_guard lk(pm);
  ASSERT_FALSE(progress.empty());
  int64_t last = 0;
  for (auto [total, done] : progress) {
    EXPECT_EQ(total, 5 * 1024 * 1024 + 123);
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_LE(speed_sum.load(), 5 * 1024 * 1024 + 123);
}

TEST_F(DownloadTest, FewSlicesShareTheWholeCache) {
  Serve(2000);
  SliceBy(1000, 8);
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_THAT(Texts(), testing::HasSubstr("Disk cache per slice: 10485760.\n"));  // 20 MiB / 2
  EXPECT_TRUE(Got() == Served());
}

TEST_F(DownloadTest, RedirectIsFollowedAndSlicesAskTheEffectiveUrl) {
  Serve(300000);
  SliceBy(100000, 2);
  EXPECT_EQ(Run(server_->url("redirect/2/file.bin")), SUCCESSED);
  EXPECT_TRUE(Got() == Served());
  auto stats = server_->stats();
  for (const auto& r : stats["requests"])
    if (r["method"] == "GET") {
      EXPECT_EQ(r["path"], "/file.bin");
    }
  EXPECT_THAT(Texts(), testing::HasSubstr("Redirect URL: " + server_->url("file.bin") + ".\n"));
}

TEST_F(DownloadTest, ProbeAttemptsAndAnswers) {
  Serve(1000);
  struct Case {
    std::string control;
    int retry_times;
    Result result;
    int heads;
  } cases[] = {
      {"head_status=404", 1, FETCH_FILE_INFO_FAILED, 2},
      {"head_status=404", 0, FETCH_FILE_INFO_FAILED, 1},
      {"head_status=350", 1, SUCCESSED, 1},
      {"fail_head=1", 1, SUCCESSED, 2},
  };
  for (const auto& c : cases) {
    server_->control("reset=1&" + c.control);
    d_.stop();
    d_.options().fetch_file_info_retry_times = c.retry_times;
    EXPECT_EQ(Run(server_->url("file.bin")), c.result) << c.control;
    EXPECT_EQ(server_->countRequests("HEAD"), c.heads) << c.control;
  }
}

// Servers may end their status and header lines with a bare LF, which HTTP readers accept:
// the probe reads each value without its line end, whichever it is, so the size is the one
// sent and the file arrives exact, whole (5 bytes) or in slices (123,456 bytes).
TEST_F(DownloadTest, HeaderLinesEndedByLfAloneOrByCrLfGiveTheExactFile) {
  struct Case {
    const char* line_end;
    int64_t size;
  } cases[] = {{"lf", 5}, {"lf", 123456}, {"crlf", 5}, {"crlf", 123456}};
  SliceBy(16 * 1024, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line_end << " " << c.size);
    Serve(c.size, static_cast<uint32_t>(c.size));
    server_->control(std::string("reset=1&line_end=") + c.line_end);
    platform::DeleteFileAt(kTarget);
    d_.stop();
    EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED) << Texts();
    EXPECT_EQ(Got().size(), static_cast<size_t>(c.size));
    EXPECT_TRUE(Got() == Served());
    EXPECT_THAT(Texts(), testing::HasSubstr("File size: " + std::to_string(c.size) + ".\n"));
  }
}

TEST_F(DownloadTest, StopEndsAProbeInProgress) {
  Serve(1000);
  server_->control("head_delay=60");
  auto f = Start(server_->url("file.bin"));
  ASSERT_TRUE(WaitFor([&] { return server_->countArrived("HEAD") >= 1; }));  // the probe waits for its answer
  d_.stop();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the probe did not end";
  EXPECT_EQ(f.get(), CANCELED);
  EXPECT_EQ(results_.load(), 1);
  server_->control("reset=1");
}

TEST_F(DownloadTest, AfterAnEarlyEndingStartWaitsForStop) {
  Serve(1000);
  server_->control("head_status=404");
  EXPECT_EQ(Run(server_->url("file.bin")), FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(d_.getDownloadState(), DOWNLOADING);
  EXPECT_EQ(Run(server_->url("file.bin")), ALREADY_DOWNLOADING);
  d_.stop();
  server_->control("reset=1");
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
}

TEST_F(DownloadTest, EmptyFileIsCreatedWithoutSlices) {
  Serve(0);
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_EQ(platform::FileSize(kTarget), std::optional<uint64_t>(0));
  EXPECT_FALSE(Exists(kTmp));
  EXPECT_FALSE(Exists(kIndex));
  EXPECT_EQ(server_->countRequests("GET"), 0);
}

TEST_F(DownloadTest, ServerWithoutRangesGetsOneOpenTransfer) {
  Serve(3 * 1024 * 1024);
  SliceBy(512 * 1024, 4);
  server_->control("accept_ranges=NONE");
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_TRUE(Got() == Served());
  auto requests = server_->stats()["requests"];
  int gets = 0;
  for (const auto& r : requests)
    if (r["method"] == "GET") {
      ++gets;
      EXPECT_EQ(r["range"], "");
    }
  EXPECT_EQ(gets, 1);
}

TEST_F(DownloadTest, UnknownSizeIsOnlyClearWithAHash) {
  Serve(200000);
  server_->control("no_length=1");
  EXPECT_EQ(Run(server_->url("file.bin")), NOT_CLEARLY_RESULT);
  EXPECT_FALSE(Exists(kTarget));
  EXPECT_TRUE(davor_test::ReadHostFile(platform::HostPath(kTmp)) == Served());

  d_.options().expected_hash = davor_test::Md5HexOfHostFile(www_ + "/file.bin");
  d_.options().hash_verify_policy = VERIFY_IF_SIZE_UNKNOWN;
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_TRUE(Got() == Served());
}

TEST_F(DownloadTest, TransientServerFaultsAreRetried) {
  Serve(2 * 1024 * 1024);
  const char* faults[] = {
      "fail_get=2",
      "reset_after=100000&reset_count=2",
      "truncate_after=150000&truncate_count=2",
      "shift_range=1&shift_count=2",
  };
  for (int threads : {2, 4, 8}) {
    for (const char* fault : faults) {
      server_->control(std::string("reset=1&") + fault);
      SliceBy(256 * 1024, threads);
      EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED) << fault << " threads " << threads << Texts();
      EXPECT_TRUE(Got() == Served()) << fault << " threads " << threads;
      EXPECT_FALSE(Exists(kIndex));
      platform::DeleteFileAt(kTarget);
    }
  }
}

TEST_F(DownloadTest, PersistentFaultsFailWithoutTouchingTheTarget) {
  Serve(1024 * 1024);
  struct Case {
    const char* fault;
    Result result;
  } cases[] = {
      {"fail_get=1000", SLICE_DOWNLOAD_FAILED},
      {"ignore_range=1", SLICE_DOWNLOAD_FAILED},
      {"reset_after=1000", SLICE_DOWNLOAD_FAILED},
      {"shift_range=1", SLICE_DOWNLOAD_FAILED},
  };
  for (int threads : {2, 4, 8})
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fault << ", threads " << threads);
    server_->control(std::string("reset=1&") + c.fault);
    d_.options().slice_save_policy = KEEP_ALL;  // even slices that keep every byte
    SliceBy(256 * 1024, threads);
    EXPECT_EQ(Run(server_->url("file.bin")), c.result) << c.fault;
    EXPECT_FALSE(Exists(kTarget)) << c.fault;
    // No byte of another range (or of an error page) reached the file: every byte is either
    // the served byte at that offset or still unwritten.
    std::string tmp = davor_test::ReadHostFile(platform::HostPath(kTmp));
    std::string served = Served();
    ASSERT_EQ(tmp.size(), served.size());
    size_t wrong = 0, written = 0;
    for (size_t i = 0; i < tmp.size(); ++i) {
      if (tmp[i] != 0) ++written;
      if (tmp[i] != served[i] && tmp[i] != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.fault;
    if (std::string(c.fault) == "ignore_range=1") {
      EXPECT_EQ(written, 0u) << "a whole-file answer to a range is not taken, not even from offset 0";
    }
    platform::DeleteFileAt(kTmp);
    platform::DeleteFileAt(kIndex);
  }
}

// A server whose answers show that its file is not the one the probe described (another size
// in the ranges' totals or a whole-file answer, or a file replaced during the download, told
// by its validators with or without If-Range) fails the run once the slices have used their
// attempts, never leaves a target, and leaves no index to resume from: the next run fetches
// the server's file afresh.
TEST_F(DownloadTest, AnswersOfAnotherFileFailTheRunAndAreNotResumed) {
  struct Case {
    const char* fault;
    int64_t slice;  // slice size; the file is 1 MiB
  } cases[] = {
      {"head_size_delta=-1000", 256 * 1024},
      {"head_size_delta=1000", 256 * 1024},
      {"head_size_delta=-1000&ignore_range=1", 2 * 1024 * 1024},  // one slice, answered 200
      {"change_after=1", 128 * 1024},
      {"change_after=1&validators=etag", 128 * 1024},
      {"change_after=1&validators=last_modified", 128 * 1024},
      {"change_after=1&ignore_if_range=1", 128 * 1024},
      {"change_after=1&ignore_if_range=1&validators=last_modified", 128 * 1024},
  };
  for (int threads : {2, 4, 8})
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fault << ", threads " << threads);
    Serve(1024 * 1024, threads);
    server_->control(std::string("reset=1&") + c.fault);
    SliceBy(c.slice, threads);
    EXPECT_EQ(Run(server_->url("file.bin")), SLICE_DOWNLOAD_FAILED) << Texts();
    EXPECT_FALSE(Exists(kTarget));
    EXPECT_FALSE(Exists(kIndex)) << "nothing of this run may be resumed";
    EXPECT_THAT(Texts(), testing::HasSubstr("The server's file is not the one probed"));

    server_->control("reset=1");
    EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
    EXPECT_TRUE(Got() == Served());
    platform::DeleteFileAt(kTarget);
  }
}

// An error page sent as "200 text/html" without the probe's validators, whatever the Range
// asked (some front ends do), is never file content: its slice fails and is fetched again, so
// one such answer costs one more request, and a server that keeps sending it fails the run
// without a target, also when the page is exactly as long as the file or the server names no
// version at all.
TEST_F(DownloadTest, ErrorPagesAreNeverTakenAsTheFile) {
  struct Case {
    int64_t size;
    int64_t slice;  // 0: one slice for the whole file
    const char* fault;
    Result result;
  } cases[] = {
      {404, 0, "page_get=1000", SLICE_DOWNLOAD_FAILED},
      {404, 0, "page_get=1000&validators=none", SLICE_DOWNLOAD_FAILED},
      {404, 0, "page_get=1", SUCCESSED},
      {404, 0, "page_get=2&validators=none", SUCCESSED},
      {1024 * 1024, 0, "page_get=1&page_size=1048576", SUCCESSED},
      {1024 * 1024, 256 * 1024, "page_get=1", SUCCESSED},
      {1024 * 1024, 256 * 1024, "page_get=2&page_size=262144", SUCCESSED},
      {1024 * 1024, 256 * 1024, "page_get=1000&page_size=262144", SLICE_DOWNLOAD_FAILED},
  };
  for (int threads : {1, 4})
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.fault << ", threads " << threads);
    Serve(c.size);
    server_->control(std::string("reset=1&") + c.fault);
    SliceBy(c.slice > 0 ? c.slice : c.size, threads);
    EXPECT_EQ(Run(server_->url("file.bin")), c.result) << Texts();
    if (c.result == SUCCESSED) {
      EXPECT_TRUE(Got() == Served());
      EXPECT_FALSE(Exists(kIndex));
    } else {
      EXPECT_FALSE(Exists(kTarget));
      // Nothing of a page reached the file.
      std::string tmp = davor_test::ReadHostFile(platform::HostPath(kTmp));
      EXPECT_EQ(tmp.find("<html>"), std::string::npos);
    }
    platform::DeleteFileAt(kTarget);
    platform::DeleteFileAt(kTmp);
    platform::DeleteFileAt(kIndex);
  }
}

// A download stopped halfway, whose file then changes on the server (same size, other bytes,
// new validators), starts over on the next run instead of joining the two versions; the
// server's validators are kept in the index for that.
TEST_F(DownloadTest, FileChangedBetweenRunsIsFetchedAfresh) {
  for (const char* validators : {"both", "etag", "last_modified"}) {
    SCOPED_TRACE(validators);
    platform::DeleteFileAt(kTarget);
    Serve(1024 * 1024);
    SliceBy(128 * 1024, 2);
    server_->control(std::string("reset=1&stall_after=60000&validators=") + validators);
    auto f = Start(server_->url("file.bin"));
    ASSERT_TRUE(WaitFor([&] { return BodyBytes() >= 100000; }));
    d_.stop();
    ASSERT_EQ(f.get(), CANCELED);
    ASSERT_TRUE(Exists(kIndex));

    // The new version: other bytes, and a time that moves its Last-Modified on.
    Serve(1024 * 1024, 2);
    const std::string file = www_ + "/file.bin";
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    server_->control(std::string("reset=1&validators=") + validators);
    EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED) << Texts();
    EXPECT_TRUE(Got() == Served());
    EXPECT_THAT(Texts(), testing::HasSubstr("File version has changed"));
    EXPECT_THAT(Texts(), testing::Not(testing::HasSubstr("Load exist slice success")));
  }
}

// `max_speed` holds for the download as a whole, whatever the number of slices and threads:
// the file never comes faster than the limit allows.
TEST_F(DownloadTest, SpeedLimitHoldsForTheWholeDownload) {
  constexpr int64_t kSize = 512 * 1024;
  constexpr int kRate = 1024 * 1024;  // bytes/s: the file takes at least 0.5 s
  struct Case {
    int64_t slice;
    int threads;
  } cases[] = {{kSize, 1}, {kSize / 4, 4}, {kSize / 8, 8}};
  Serve(kSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "slices of " << c.slice << ", threads " << c.threads);
    platform::DeleteFileAt(kTarget);
    server_->control("reset=1");
    SliceBy(c.slice, c.threads);
    d_.options().max_speed = kRate;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED) << Texts();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), kSize * 1000000 / kRate);
    EXPECT_TRUE(Got() == Served());
  }
  d_.options().max_speed = -1;
}

// An index copy that a killed process left mid-save ("<index>.tmp.<pid>") is removed by the
// next run of the download, and by a download that completes.
TEST_F(DownloadTest, IndexCopiesOfDeadWritersAreRemoved) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string leftover = std::string(kIndex) + ".tmp." + std::to_string(child);
  Serve(1024 * 1024);
  SliceBy(256 * 1024, 2);
  ASSERT_TRUE(platform::CreateDirectories("C:\\Data\\Component") == 0);

  ASSERT_EQ(platform::WriteFileBytes(leftover, "DAVOR:EASY-FILE-DOWNLOAD(2.0){\"content"), 0u);
  server_->control("reset=1&stall_after=50000");
  auto f = Start(server_->url("file.bin"));
  EXPECT_TRUE(WaitFor([&] { return !Exists(leftover.c_str()); })) << "the next run removes it";
  d_.stop();
  EXPECT_EQ(f.get(), CANCELED);

  // Left while the next run transfers (one answer held until the server is reset).
  server_->control("reset=1&stall_after=50000&stall_count=1");
  auto second = Start(server_->url("file.bin"));
  ASSERT_TRUE(WaitFor([&] { return server_->countArrived("GET") >= 1; }));
  ASSERT_EQ(platform::WriteFileBytes(leftover, "DAVOR:EASY-FILE-DOWNLOAD(2.0){\"content"), 0u);
  server_->control("reset=1");
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(second.get(), SUCCESSED);
  EXPECT_FALSE(Exists(leftover.c_str())) << "a completed download removes it";
  EXPECT_TRUE(Got() == Served());
}

TEST_F(DownloadTest, StalledTransfersEndByStopOrLowSpeed) {
  Serve(1024 * 1024);
  SliceBy(256 * 1024, 2);
  server_->control("stall_after=50000");
  auto f = Start(server_->url("file.bin"));
  ASSERT_TRUE(WaitFor([&] { return Exists(kIndex); }));
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout) << "a stall holds the run";
  d_.stop();
  EXPECT_EQ(d_.getDownloadState(), STOPPED);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), CANCELED);
  EXPECT_TRUE(Exists(kIndex));
  EXPECT_TRUE(Exists(kTmp));
  EXPECT_FALSE(Exists(kTarget));

  // A low-speed limit ends stalled transfers; their slices are fetched again.
  server_->control("reset=1&stall_after=50000&stall_count=2");
  d_.options().min_speed = 1000;
  d_.options().min_speed_duration = 1;
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_TRUE(Got() == Served());
}

TEST_F(DownloadTest, StoppedDownloadResumesFromItsIndex) {
  Serve(4 * 1024 * 1024);
  SliceBy(256 * 1024, 2);
  // One of the sixteen slices is held part-way, so the stop always lands before the end,
  // however fast the rest go.
  server_->control("stall_after=100000&stall_count=1");
  auto f = Start(server_->url("file.bin"));
  ASSERT_TRUE(WaitFor([&] { return BodyBytes() >= 15 * 256 * 1024 + 100000; }));
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  d_.stop();
  EXPECT_EQ(f.get(), CANCELED);
  server_->control("reset=1");
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_THAT(Texts(), testing::HasSubstr("Load exist slice success.\n"));
  // The held slice, and at most the other transfer's slice, whose last bytes the server had
  // sent but the downloader not yet taken when the stop came.
  EXPECT_LE(BodyBytes(), 2 * 256 * 1024) << "completed slices are not fetched again";
  EXPECT_TRUE(Got() == Served());
}

TEST_F(DownloadTest, BadOrForeignIndexMakesTheDownloadStartOver) {
  Serve(1024 * 1024);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"truncated", [] { platform::WriteFileBytes(kIndex, "DAVOR:EASY-FILE-DOWNLOAD(2.0){\"content_md5\":\"\",\"fi"); }},
      {"not json", [] { platform::WriteFileBytes(kIndex, "DAVOR:EASY-FILE-DOWNLOAD(2.0)hello"); }},
      {"other url",
       [] {
         std::string t;
         platform::ReadFileBytes(kIndex, t);
         auto pos = t.find("file.bin\"}");
         t.replace(pos, 8, "else.bin");
         platform::WriteFileBytes(kIndex, t);
       }},
      {"other size", [this] { Serve(1024 * 1024 + 7, 2); }},
  };
  for (const auto& c : cases) {
    platform::DeleteFileAt(kTarget);
    Serve(1024 * 1024);
    SliceBy(128 * 1024, 2);
    d_.options().slice_save_policy = KEEP_ALL;
    server_->control("reset=1&stall_after=60000");
    auto f = Start(server_->url("file.bin"));
    ASSERT_TRUE(WaitFor([&] { return BodyBytes() >= 100000; })) << c.name;
    d_.stop();
    ASSERT_EQ(f.get(), CANCELED) << c.name;
    ASSERT_TRUE(Exists(kIndex)) << c.name;
    c.spoil();
    server_->control("reset=1");
    EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED) << c.name;
    EXPECT_TRUE(Got() == Served()) << c.name;
    const auto size = static_cast<int64_t>(Served().size());
    EXPECT_TRUE(WaitFor([&] { return BodyBytes() >= size; }, 10s)) << c.name << ": everything fetched again";
    EXPECT_THAT(Texts(), testing::Not(testing::HasSubstr("Load exist slice success"))) << c.name;
  }
}

TEST_F(DownloadTest, FailedHashKeepsTheFileAsideAndAFinishedRunOnlyRenames) {
  Serve(600000);
  SliceBy(200000, 3);
  d_.options().expected_hash = "00000000000000000000000000000000";
  EXPECT_EQ(Run(server_->url("file.bin")), HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(Exists(kTarget));
  EXPECT_TRUE(Exists(kTmp));
  EXPECT_TRUE(Exists(kIndex));

  server_->control("reset=1");
  d_.options().expected_hash = "";
  EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED);
  EXPECT_THAT(Texts(), testing::HasSubstr("All of slices have been downloaded.\n"));
  EXPECT_EQ(server_->countRequests("GET"), 0);
  EXPECT_TRUE(Got() == Served());
}

TEST_F(DownloadTest, PauseHoldsTheTransferUntilResume) {
  Serve(3 * 1024 * 1024);
  SliceBy(512 * 1024, 2);
  // One slice is held part-way until resumed, so the pause always lands before the end.
  server_->control("rate=2000000&stall_after=100000&stall_count=1");
  std::atomic<int64_t> done{0};
  std::atomic<int> zero_speeds{0};
  progress_ = [&](int64_t, int64_t d) { done = d; };
  speed_ = [&](int64_t b) {
    if (b == 0) ++zero_speeds;
  };
  auto f = Start(server_->url("file.bin"));
  ASSERT_TRUE(WaitFor([&] { return done.load() > 100000; }));
  d_.pause();
  EXPECT_EQ(d_.getDownloadState(), PAUSED);
  std::this_thread::sleep_for(100ms);
  int64_t held = done.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(done.load(), held) << "no bytes while paused";
  EXPECT_GT(zero_speeds.load(), 0);
  EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  std::atomic<int> refused{-1};
  auto second = d_.start(server_->url("file.bin"), "C:\\Data\\other.bin", [&](Result r) { refused = r; }, nullptr,
                         nullptr);
  EXPECT_EQ(second.get(), ALREADY_DOWNLOADING) << "the paused run is left alone";
  EXPECT_TRUE(WaitFor([&] { return refused.load() == ALREADY_DOWNLOADING; }));
  EXPECT_EQ(d_.getDownloadState(), PAUSED);
  d_.resume();
  EXPECT_EQ(d_.getDownloadState(), DOWNLOADING);
  server_->control("reset=1");  // the held answer ends short and its slice is fetched again
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), SUCCESSED);
  EXPECT_TRUE(Got() == Served());
}

// A thread of the run that the system cannot give (no thread, stack or memory) ends that run
// as a failed download, with its result delivered once and a text naming the thread, never
// the process; the next run, with threads to be had, downloads the file.
TEST_F(DownloadTest, AThreadThatCannotBeStartedEndsTheRunAsAFailedDownload) {
  Serve(300 * 1024);
  SliceBy(64 * 1024, 4);
  progress_ = [](int64_t, int64_t) {};
  speed_ = [](int64_t) {};
  struct Case {
    const char* thread;
    const char* text;
  } cases[] = {
      {"davor.run", "Download thread not started: Resource temporarily unavailable.\n"},
      {"davor.receive", "Receive thread not started: Resource temporarily unavailable.\n"},
      {"davor.progress", "Progress thread not started: Resource temporarily unavailable.\n"},
      {"davor.speed", "Speed thread not started: Resource temporarily unavailable.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    platform::DeleteFileAt(kTarget);
    d_.stop();
    results_ = 0;
    {
      platform::ScopedThreadStartFailure refuse(c.thread);
      EXPECT_EQ(Run(server_->url("file.bin")), UNKNOWN_ERROR);
      EXPECT_GE(refuse.refused(), 1);
    }
    EXPECT_EQ(results_.load(), 1);
    EXPECT_THAT(Texts(), testing::HasSubstr(c.text));
    EXPECT_FALSE(Exists(kTarget));
    d_.stop();
    EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED) << Texts();
    EXPECT_TRUE(Got() == Served());
  }
  // A refused receiver after the first leaves the run to those it has.
  platform::DeleteFileAt(kTarget);
  d_.stop();
  {
    platform::ScopedThreadStartFailure refuse("davor.receive", -1, 1);
    EXPECT_EQ(Run(server_->url("file.bin")), SUCCESSED) << Texts();
  }
  EXPECT_TRUE(Got() == Served());
  // An immediate result without a thread to deliver it is delivered on the caller's thread.
  results_ = 0;
  platform::ScopedThreadStartFailure refuse("davor.result");
  auto f = Start("");
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), INVALID_URL);
  EXPECT_EQ(results_.load(), 1);
}

TEST_F(DownloadTest, StopFromTheSpeedCallback) {
  Serve(4 * 1024 * 1024);
  SliceBy(512 * 1024, 2);
  // One slice is held part-way, so the run cannot end before the callback stops it.
  server_->control("rate=1000000&stall_after=100000&stall_count=1");
  speed_ = [this](int64_t bytes) {
    if (bytes > 0) d_.stop();
  };
  EXPECT_EQ(Run(server_->url("file.bin")), CANCELED);
  EXPECT_FALSE(Exists(kTarget));
  EXPECT_EQ(results_.load(), 1);
}

TEST_F(DownloadTest, StartRightAfterAStopKeepsTheTwoRunsApart) {
  Serve(2 * 1024 * 1024);
  SliceBy(512 * 1024, 2);
  server_->control("stall_after=100000");
  std::atomic<int> first{-1}, second{-1}, second_calls{0};
  auto a = d_.start(server_->url("file.bin"), kTarget, [&](Result r) { first = r; }, nullptr, nullptr);
  ASSERT_TRUE(WaitFor([&] { return server_->countRequests("GET") >= 1; }));
  std::this_thread::sleep_for(100ms);  // the transfer waits on the stalled server
  d_.stop();                           // not waited for: the next start must do it
  server_->control("reset=1");
  constexpr char kOther[] = "C:\\Data\\Other\\second.bin";
  auto b = d_.start(server_->url("file.bin"), kOther, [&](Result r) {
    ++second_calls;
    second = r;
  }, nullptr, nullptr);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(a.get(), CANCELED);
  EXPECT_EQ(first.load(), CANCELED) << "the stopped run reports to its own callback";
  EXPECT_EQ(b.get(), SUCCESSED) << Texts();
  EXPECT_EQ(second.load(), SUCCESSED);
  EXPECT_EQ(second_calls.load(), 1);
  EXPECT_TRUE(Got(kOther) == Served());
  EXPECT_FALSE(Exists(kTarget)) << "the stopped run's file stays under its own name";
  EXPECT_TRUE(Exists(kTmp));
  std::string index;
  ASSERT_EQ(platform::ReadFileBytes(kIndex, index), 0u);
  EXPECT_THAT(index, testing::HasSubstr("file.bin.davor"));
  EXPECT_THAT(index, testing::Not(testing::HasSubstr("second.bin")));
}

class TlsDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    pki_ = machine_.host() + "/pki";
    other_ = machine_.host() + "/other";
    ::mkdir(pki_.c_str(), 0755);
    ::mkdir(other_.c_str(), 0755);
    ASSERT_TRUE(davor_test::MakeTestPki(pki_));
    ASSERT_TRUE(davor_test::MakeTestPki(other_));
    tls_ = std::make_unique<FileServer>(www_, pki_ + "/server.pem", pki_ + "/server.key");
    ASSERT_TRUE(tls_->ok());
    Serve(700000);
    SliceBy(200000, 3);
  }
  std::string pki_, other_;
  std::unique_ptr<FileServer> tls_;
};

TEST_F(TlsDownloadTest, DownloadsWithTheSettingsCa) {
  // The CA file given as a Windows path of the machine.
  std::string ca;
  platform::CreateDirectories("C:\\ProgramData\\Veltrix");
  ASSERT_EQ(platform::WriteFileBytes("C:\\ProgramData\\Veltrix\\ca.pem", davor_test::ReadHostFile(pki_ + "/ca.pem")), 0u);
  ASSERT_TRUE(platform::SetSetting("/tls/ca_file", "C:\\ProgramData\\Veltrix\\ca.pem"));
  EXPECT_EQ(Run(tls_->url("file.bin")), SUCCESSED);
  EXPECT_TRUE(Got() == Served());
}

// The resolver override of the settings holds for the downloader as for every other request:
// the probe and each slice reach a name that nothing else resolves, and the certificate is
// checked against that name.
TEST_F(TlsDownloadTest, ANameOnlyTheOverrideResolvesIsDownloaded) {
  ASSERT_TRUE(platform::SetSetting("/tls/ca_file", pki_ + "/ca.pem"));
  ASSERT_TRUE(platform::SetSetting("/resolver/overrides", nlohmann::json{{"Downloads.Davor.Test", "127.0.0.1"}}));
  const std::string url =
      "https://" + std::string(davor_test::kOverriddenHost) + ":" + std::to_string(tls_->port()) + "/file.bin";
  EXPECT_EQ(Run(url), SUCCESSED) << Texts();
  EXPECT_TRUE(Got() == Served());
}

TEST_F(TlsDownloadTest, CertificateOfAnotherCaIsRefused) {
  ASSERT_TRUE(platform::SetSetting("/tls/ca_file", other_ + "/ca.pem"));
  EXPECT_EQ(Run(tls_->url("file.bin")), FETCH_FILE_INFO_FAILED);
  EXPECT_FALSE(Exists(kTarget));
  d_.stop();
  ASSERT_TRUE(platform::SetSetting("/tls/ca_file", ""));
  EXPECT_EQ(Run(tls_->url("file.bin")), FETCH_FILE_INFO_FAILED) << "without the CA the server is unknown";
}

}  // namespace
}  // namespace davor
