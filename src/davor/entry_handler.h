// One download run: the file-information probe, making or resuming the slices, the transfer
// loop on one libcurl multi handle, the periodic save of the resume index, and the end of the
// run (stop, verify, rename). Also the progress (every 500 ms) and speed (every 1000 ms)
// reporters that live while the transfer runs.
//
// Threads: `run` executes on its own task together with every libcurl callback of the run;
// the reporters run on tasks of their own and only read atomic counters. Other threads touch
// a run only through its atomic flags and state and the options' stop event. The run's
// destructor waits for its task.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "src/davor/davor.h"
#include "src/davor/slice_manager.h"
#include "src/davor/transport.h"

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
};

class ProgressHandler {
 public:
  ProgressHandler(const Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~ProgressHandler();

 private:
  void run();
  std::future<void> task_;
  const Options* options_;
  std::shared_ptr<SliceManager> manager_;
};

class SpeedHandler {
 public:
  SpeedHandler(int64_t initial_bytes, const Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~SpeedHandler();

 private:
  void run();
  std::future<void> task_;
  int64_t initial_bytes_;
  int64_t last_bytes_ = 0;
  const Options* options_;
  std::shared_ptr<SliceManager> manager_;
};

class EntryHandler {
 public:
  explicit EntryHandler(Options* options);
  virtual ~EntryHandler();

  std::shared_future<Result> start();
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

 private:
  Result download();
  bool fetchFileInfo(const std::string& url, FileInfo& info);
  void checkFinishedSlices();
  bool stopRequested() const;
  std::shared_ptr<Slice> pickSlice();
  static int probeProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::shared_future<Result> future_;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
  std::shared_ptr<ProgressHandler> progress_handler_;
  std::shared_ptr<SpeedHandler> speed_handler_;
  CURLM* multi_ = nullptr;
  std::shared_ptr<ScopedCurl> probe_curl_;
  std::shared_ptr<TlsTrust> trust_;
  std::atomic<bool> user_stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> state_{STOPPED};
  std::atomic<bool> has_slice_manager_{false};
};

}  // namespace davor
