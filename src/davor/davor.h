// The segmented downloader: fetches one file over HTTP(S) into a pre-sized temporary file
// (target + ".davor") in parallel byte-range slices, keeps a resume index beside the target
// (file name + ".efdindex"), checks the size and an optional hash, moves the finished file
// onto the target and reports progress, speed and one `Result` per run. Every answer must be
// the asked range of the version, type and size of the file that the run's probe saw
// (ranges are asked with If-Range); any other answer fails its slice, which is fetched again
// within its limit, and a run that ends incomplete after an answer of another version or
// size drops what it gathered. A resume index of another version is not resumed.
// `max_speed` bounds the whole download, whatever the number of slices and threads. A run
// ends with the exact file or a failure; only a server that names no version (neither
// validator nor content MD5) can change the file between runs unseen.
//
// Threads: the owner calls `Davor::start` and `Davor::setThreadNum` from one thread at a
// time, never from inside a callback. `stop`, `pause`, `resume` and `getDownloadState` may be
// called from any thread, also from inside the progress and speed callbacks. Each run has
// its own task (probe, index saves, the end of the run), a few receive threads that drive
// the slices' transfers, each on its own libcurl multi handle (see entry_handler.h), a
// progress task and a speed task; every callback runs on one of those. The verbose callback
// may be called from several of them at once. libcurl's global set-up is made by the first
// `Davor` constructed, before any of its threads exist.
//
// Ownership: `Davor` owns its options and the current run; a new start releases the previous
// run (waiting for its task). Paths are Windows paths as UTF-8 text; only the platform layer
// maps them to host paths. Failures are `Result` codes; nothing is thrown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace davor {

enum Result : int {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  INVALID_INDEX_FORMAT = 3,
  INVALID_TARGET_FILE_PATH = 4,
  INVALID_THREAD_NUM = 5,
  INVALID_HASH_POLICY = 6,
  INVALID_SLICE_POLICY = 7,
  INVALID_NETWORK_CONN_TIMEOUT = 8,
  INVALID_NETWORK_READ_TIMEOUT = 9,
  INVALID_FETCH_FILE_INFO_RETRY_TIMES = 10,
  ALREADY_DOWNLOADING = 11,
  CANCELED = 12,
  RENAME_TMP_FILE_FAILED = 13,
  OPEN_INDEX_FILE_FAILED = 14,
  TMP_FILE_EXPIRED = 15,
  INIT_CURL_FAILED = 16,
  INIT_CURL_MULTI_FAILED = 17,
  SET_CURL_OPTION_FAILED = 18,
  ADD_CURL_HANDLE_FAILED = 19,
  CREATE_TARGET_FILE_FAILED = 20,
  CREATE_TMP_FILE_FAILED = 21,
  OPEN_TMP_FILE_FAILED = 22,
  URL_DIFFERENT = 23,
  TMP_FILE_SIZE_ERROR = 24,
  TMP_FILE_CANNOT_RW = 25,
  FLUSH_TMP_FILE_FAILED = 26,
  UPDATE_INDEX_FILE_FAILED = 27,
  SLICE_DOWNLOAD_FAILED = 28,
  HASH_VERIFY_NOT_PASS = 29,
  CALCULATE_HASH_FAILED = 30,
  FETCH_FILE_INFO_FAILED = 31,
  REDIRECT_URL_DIFFERENT = 32,
  NOT_CLEARLY_RESULT = 33,
};
constexpr int kResultCount = 34;

// The name of a result ("SUCCESSED"); "UNKNOWN" outside 0..33.
const char* resultName(int result);

enum DownloadState : int { STOPPED = 0, DOWNLOADING = 1, PAUSED = 2 };

enum SlicePolicy : int { SLICE_AUTO = 0, SLICE_BY_SIZE = 1, SLICE_BY_COUNT = 2 };
enum HashVerifyPolicy : int { VERIFY_ALWAYS = 0, VERIFY_IF_SIZE_UNKNOWN = 1 };
enum HashType : int { MD5 = 0, CRC32 = 1, SHA1 = 2, SHA256 = 3 };
enum SliceSavePolicy : int { DISCARD_UNFINISHED = 0, DISCARD_FAILED_ONLY = 1, KEEP_ALL = 2 };

// Manual-reset event. Copies share one state (flag, mutex, condition variable).
class Event {
 public:
  explicit Event(bool initially_set = true);
  void set();
  void reset();
  bool isSet() const;
  // Waits until the flag is set or `milliseconds` have passed; returns the flag.
  bool wait(int64_t milliseconds) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool flag = true;
  };
  std::shared_ptr<State> state_;
};

// Periods and pauses of a run. The defaults are the downloader's; tests shorten them.
struct Timings {
  int64_t index_save_interval_ms = 10000;  // slices' caches and the resume index
  int64_t progress_interval_ms = 500;
  int64_t speed_interval_ms = 1000;
  int64_t pause_step_ms = 50;         // wait step while paused
  int64_t no_socket_sleep_ms = 100;   // wait when libcurl has no socket to wait on
};

using ResultCallback = std::function<void(Result)>;
using ProgressCallback = std::function<void(int64_t total, int64_t downloaded)>;
using SpeedCallback = std::function<void(int64_t bytes)>;
using VerboseCallback = std::function<void(const std::string&)>;

struct Options {
  bool check_redirect_url = true;
  bool use_content_md5 = false;
  bool fetch_file_info_head = true;
  int thread_num = 1;
  int disk_cache_size = 20971520;
  int max_speed = -1;
  int min_speed = -1;
  int min_speed_duration = 0;
  int tmp_file_expire_seconds = -1;
  int fetch_file_info_retry_times = 1;
  int network_conn_timeout = 3000;
  int slice_max_failed_times = 3;
  int slice_policy = SLICE_AUTO;
  int64_t slice_policy_param = 0;
  int hash_verify_policy = VERIFY_ALWAYS;
  int hash_type = MD5;
  std::string expected_hash;
  ResultCallback result_callback;
  ProgressCallback progress_callback;
  SpeedCallback speed_callback;
  VerboseCallback verbose_callback;
  Event stop_event{true};
  Event* user_stop_event = nullptr;
  std::string url;
  std::string target_file_path;
  std::map<std::string, std::string> http_headers;
  std::string proxy;
  int slice_save_policy = DISCARD_UNFINISHED;
  Timings timings;
};

class EntryHandler;
struct DavorImpl;

class Davor {
 public:
  Davor();
  ~Davor();
  Davor(const Davor&) = delete;
  Davor& operator=(const Davor&) = delete;

  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultCallback result_functor, ProgressCallback progress_functor,
                                   SpeedCallback speed_functor);
  void stop();
  void pause();
  void resume();
  DownloadState getDownloadState() const;
  void setThreadNum(int n);

  // The option record of every run; change it only while no run is active.
  Options& options();

 private:
  std::unique_ptr<DavorImpl> impl_;
};

// ---- Shared utilities of the downloader -------------------------------------------------

// Letters are lowered and texts compared without regard to case by the platform's
// platform::ToLowerAscii and platform::EqualsNoCase (ASCII only; every hash and MD5 text).
// Checks a target path and gives its full Windows path (backslashes, "." and ".." resolved,
// a relative path taken from the current folder).
bool isValidTargetPath(const std::string& path, std::string& full_path);
// printf-style diagnostic text handed whole to `verbose_callback`.
void outputVerbose(const Options* options, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace davor
