// One download run: the file-information probe, making or resuming the slices, the transfer
// loop, the periodic save of the resume index, and the end of the run (stop, verify,
// rename). Also the progress (every 500 ms) and speed (every 1000 ms) reporters that live
// while the transfer runs.
//
// The transfers are spread over a few receive threads (at most 4, never more than the cores
// or the run's thread count), each driving its own libcurl multi handle: one thread on one
// multi handle tops out at about one core, which on a fast link is the whole download. The
// threads share the slice list: each takes the next slice to start under the manager's
// state lock, within its share of the run's thread count, and writes the caches of its own
// slices; every slice gets the same share of the memory cache.
//
// Threads: `run` executes on its own task: the probe, the first slice starts, then the
// periodic index save while the receive threads transfer, then the end of the run once they
// have all ended. Each receive thread runs its multi handle and every libcurl callback of
// the transfers on it. The reporters run on tasks of their own and only read atomic
// counters. Other threads touch a run only through its atomic flags and state and the
// options' stop event. The run's destructor waits for its task; the run task joins the
// receive threads before it ends.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/davor/davor.h"
#include "src/davor/slice_manager.h"
#include "platform/net/curl_setup.h"

namespace davor {

class ScopedCurl {
 public:
  ScopedCurl() : curl_(curl_easy_init()) {}
  ~ScopedCurl() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

struct FileInfo {
  bool accept_ranges = true;
  int64_t content_length = -1;
  std::string content_md5;
  std::string redirect_url;
  // The validators of the version the probe saw ("ETag" and "Last-Modified" as sent; empty
  // when absent): every slice answer must be of that same version.
  std::string etag;
  std::string last_modified;
  // "Content-Type" as sent (empty when absent): a slice answer of another type is not the file.
  std::string content_type;
};

class ProgressHandler {
 public:
  ProgressHandler(const Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~ProgressHandler();
  // 0 when its thread runs, else why it could not be started (an errno value).
  int startError() const { return start_error_; }

 private:
  void run();
  std::future<void> task_;
  int start_error_ = 0;
  const Options* options_;
  std::shared_ptr<SliceManager> manager_;
};

class SpeedHandler {
 public:
  SpeedHandler(int64_t initial_bytes, const Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~SpeedHandler();
  // 0 when its thread runs, else why it could not be started (an errno value).
  int startError() const { return start_error_; }

 private:
  void run();
  std::future<void> task_;
  int start_error_ = 0;
  int64_t initial_bytes_;
  int64_t last_bytes_ = 0;
  const Options* options_;
  std::shared_ptr<SliceManager> manager_;
};

// The most receive threads of one run.
inline constexpr int kMaxReceivers = 4;
// Receive threads for a run of `thread_num` with `workers` transfers at most at once on a
// machine of `cores`: min(4, cores, thread_num, workers), at least 1.
int ReceiverCount(int thread_num, int64_t workers, unsigned cores);

class EntryHandler {
 public:
  explicit EntryHandler(Options* options);
  virtual ~EntryHandler();

  // Starts the run's task. A run whose task cannot be started ends at once with
  // UNKNOWN_ERROR, its result callback called on the calling thread.
  std::shared_future<Result> start();
  // The whole run: the download, then its end (finish). Memory that cannot be had fails it
  // with UNKNOWN_ERROR.
  Result run();

  // Any thread.
  void requestStop();
  void setPaused(bool paused);
  bool hasSliceManager() const { return has_slice_manager_.load(); }
  DownloadState state() const { return static_cast<DownloadState>(state_.load()); }
  void setState(DownloadState s) { state_ = s; }

  // Probe callbacks (exposed for the header parser's tests).
  static size_t writeBodyCallback(char* data, size_t size, size_t count, void* user);
  static size_t writeHeaderCallback(char* data, size_t size, size_t count, void* user);
  // One header line of the probe's answer (with its line end) into `info`.
  static void readHeaderLine(std::string_view line, FileInfo& info);

 private:
  // One receive thread: its multi handle and its share of the run's thread count.
  struct Receiver {
    CURLM* multi = nullptr;
    int quota = 0;
    long timeout_ms = 100;  // the wait for sockets, computed once
    std::thread thread;
  };

  Result download();
  // The end of every run: a stopped run's failure becomes CANCELED, the reporters and the
  // slices are released, the result callback is called; returns the final result.
  Result finish(Result result);
  bool fetchFileInfo(const std::string& url, FileInfo& info);
  // Drives one multi handle until its transfers have ended and nothing is left for it to
  // start (or the run is stopped or fails); runs on the receiver's thread.
  void receive(Receiver& r);
  // The transfer loop of `receive`.
  void transfer(Receiver& r);
  // Settles the receiver's finished transfers.
  void checkFinishedSlices(Receiver& r);
  bool stopRequested() const;
  // The next slice to start, by the pick rules, marked STARTING; null when none.
  Slice* pickSlice();
  // Starts a picked slice on the receiver's multi handle with the run's cache share.
  Result startSlice(Slice* s, CURLM* multi);
  void releaseReceivers();
  static int probeProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::shared_future<Result> future_;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
  std::shared_ptr<ProgressHandler> progress_handler_;
  std::shared_ptr<SpeedHandler> speed_handler_;
  // The receive threads of the transfer loop (none outside it); made and joined by the run
  // task.
  std::vector<std::unique_ptr<Receiver>> receivers_;
  int64_t cache_per_slice_ = 0;  // the same for every slice of the run
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  int receiving_ = 0;  // guarded by done_mu_: receive threads still running
  int go_ = 0;         // guarded by done_mu_: 1 the threads may receive, -1 they end at once
  std::shared_ptr<ScopedCurl> probe_curl_;
  std::shared_ptr<const platform::CurlNetSetup> net_;
  std::atomic<bool> user_stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> state_{STOPPED};
  std::atomic<bool> has_slice_manager_{false};
  std::atomic<bool> out_of_memory_{false};  // a receive thread could not have memory it needed
};

}  // namespace davor
