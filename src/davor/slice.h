// One byte range of the file with its own libcurl easy transfer and memory cache, the
// temporary file every slice writes into, and the file utilities that pre-size it.
//
// Threads: a slice's transfer belongs to one receive thread of the run from `start` to
// `stop` (the write and header callbacks run inside that thread's curl_multi_perform); the
// run task starts the first transfers before the receive threads exist and stops every slice
// after they have ended. The run task's periodic save writes any slice's cache (under the
// slice's mutex); the progress and speed tasks read the atomic counters `capacity` and
// `cached` without a lock. The status, failure count and owning multi handle are the run's
// shared slice state, guarded by the manager's state lock (SliceManager::stateMutex()).
// Lock order: a slice's mutex, then the temporary file's lock; the state lock is taken
// alone (nothing else is locked, no callback and no libcurl call is made while it is held).
// A slice keeps its manager alive through a shared pointer; the run breaks that cycle by
// emptying the manager's slice list.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/file.h"
#include "src/davor/davor.h"

namespace davor {

class SliceManager;

// A slice's memory cache: mapped pages of its own, so that buffers of a few megabytes
// released and taken again all through a download never fragment the process heap.
struct CacheUnmapper {
  size_t size = 0;
  void operator()(char* p) const;
};
using CacheBuffer = std::unique_ptr<char, CacheUnmapper>;
// A buffer of `size` bytes, or an empty one when the memory cannot be had.
CacheBuffer AllocateCache(size_t size);

enum SliceStatus : int { IDLE = 0, STARTING = 1, SLICE_DOWNLOADING = 2, FAILED = 3, COMPLETED = 4, ENDED_OPEN = 5 };

// The temporary file: opened for reading and writing without truncation (a regular file only),
// written at given offsets. Writes of several slices go on at once (positioned writes, under
// the shared lock); opening, closing, moving and the digest take the lock exclusively:
// callers that read the open file hold `mutex()` exclusively around `file()`.
class TargetFile {
 public:
  explicit TargetFile(std::string path);
  virtual ~TargetFile();
  // False when already open or when the open fails; `error` gets the Win32 code of a failed
  // open.
  bool open(uint32_t* error = nullptr);
  void close();
  bool isOpen() const;
  // Bytes written at `position` (0 on a closed file, bad arguments or a failed write start).
  int64_t write(int64_t position, const char* data, int64_t length);
  // Closes the file and moves it onto `target`, replacing an existing file.
  bool renameTo(const std::string& target);
  // Current size of the open file, -1 when closed.
  int64_t size();
  // Win32 code of the last failed open, write or move (0 when none failed).
  uint32_t lastError() const { return last_error_.load(); }
  const std::string& path() const { return path_; }
  std::shared_mutex& mutex() { return mu_; }
  platform::File& file() { return file_; }

 private:
  void closeLocked();

  std::string path_;
  platform::File file_;  // guarded by mu_ (opened and closed exclusively)
  std::atomic<uint32_t> last_error_{0};
  mutable std::shared_mutex mu_;
};

class Slice {
 public:
  Slice(int index, int64_t begin, int64_t end, int64_t capacity, std::shared_ptr<SliceManager> manager);
  virtual ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  int index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  int64_t capacity() const { return capacity_.load(); }
  int64_t cached() const { return cached_.load(); }
  // Size of the slice's memory cache (0 without one).
  int64_t cacheSize() const;
  // Bytes on disk plus bytes in the cache.
  int64_t bytes() const { return capacity_.load() + cached_.load(); }
  // True when the slice has an end and holds all of its bytes.
  bool isComplete() const;

  // The shared slice state. These take the state lock; the *Locked forms expect the caller
  // to hold it.
  int status() const;
  void setStatus(int s);
  int failedTimes() const;
  void addFailure();
  int statusLocked() const { return status_; }
  void setStatusLocked(int s) { status_ = s; }
  int failedTimesLocked() const { return failed_times_; }
  void addFailureLocked() { ++failed_times_; }
  // True from a successful start until its stop has let go of everything: a settled slice
  // is not started again (by any receive thread) before that.
  bool inTransferLocked() const { return owner_ != nullptr; }

  // The transfer's easy handle; only the thread that owns the transfer may look at it.
  CURL* handle() const { return curl_; }
  // True when the transfer was cut because the server sent bytes past the slice's end.
  bool overflowed() const { return overflowed_; }

  // Adds the slice's transfer to `multi`; the thread that drives `multi` owns it from then
  // on.
  Result start(CURLM* multi, int64_t disk_cache_size, int64_t max_speed);
  // Ends the transfer (removing it from the multi handle it was started on), keeps or drops
  // the bytes by the save policy and frees the cache. Called by the transfer's owner, or by
  // the run once no receive thread runs.
  Result stop();
  bool onWriteBody(const char* data, int64_t length);
  bool flushToDisk();
  void freeDiskCache();
  // Forgets the bytes of the slice (they will be downloaded again from its begin).
  void dropBytes();
  // One header line of a response (status line, header or the blank line that ends them);
  // false refuses the response (see slice.cpp).
  bool onHeaderLine(const char* data, size_t length);
  // End of a response's headers: false refuses the response (see slice.cpp).
  bool onHeadersDone();

 private:
  bool writeLocked(const char* data, int64_t length);
  std::mutex& stateMutex() const;

  int index_;
  int64_t begin_;
  int64_t end_;
  std::atomic<int64_t> capacity_;
  // The transfer: touched only by its owner (see the top of this file).
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t disk_cache_size_ = 0;  // guarded by mu_
  std::atomic<int64_t> cached_{0};
  CacheBuffer cache_;            // guarded by mu_
  int status_ = IDLE;            // guarded by the state lock
  int failed_times_ = 0;         // guarded by the state lock
  CURLM* owner_ = nullptr;       // guarded by the state lock: the multi handle of the transfer
  std::shared_ptr<SliceManager> slice_manager_;
  mutable std::mutex mu_;        // the cache and the counters' updates
  mutable std::mutex own_state_mu_;  // the state lock of a slice without a manager
  // Per transfer: the offset the request asked for.
  int64_t request_offset_ = 0;
  bool overflowed_ = false;
  // Per response of the transfer: the headers that say what its body is.
  struct Answer {
    std::string content_range;
    std::string etag;
    std::string last_modified;
    std::string content_type;
    int64_t content_length = -1;
  };
  Answer answer_;
};

// "bytes FIRST-LAST/TOTAL" of a Content-Range value; TOTAL is -1 for "*". False when the
// value is not of that form.
bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total);

// Text before the last backslash; empty when there is none.
std::string getDirectoryPart(const std::string& path);
// Creates the folder and its missing parents (a "\\?\" prefix is accepted); true when the
// folder exists afterwards.
bool createDirectories(const std::string& folder);
// Creates the file (and its folders) or resizes an existing one to `size`, keeping its bytes
// below that size. Only a regular file is created or resized; `error` gets the Win32 code of
// a failure.
bool createFixedSizeFile(const std::string& path, int64_t size, uint32_t* error = nullptr);

}  // namespace davor
