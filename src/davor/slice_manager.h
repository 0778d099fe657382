// The slices of one download run and its temporary file: cutting a new download into
// slices, rebuilding an interrupted one from the resume index, saving that index, and at the
// end stopping the slices, checking size and hash, and moving the file onto the target.
//
// Resume index ("<target file name>.efdindex" beside the target): the 29 ASCII bytes
// "DAVOR:EASY-FILE-DOWNLOAD(2.0)" followed by one compact JSON object, keys in ascending byte
// order, no terminator: {"content_md5":s,"etag":s,"file_size":n,"last_modified":s,
// "redirect_url":s,"slices":[{"begin":n,"capacity":n,"end":n,"index":n},...],
// "target_tmp_file_path":s,"update_time":n,"url":s}. "capacity" counts the bytes of a slice
// that are on disk. "etag" and "last_modified" are the validators of the version the bytes
// belong to (empty when the server gave none); indexes written before they were kept lack
// both keys and still load. The index is replaced atomically, so a crash leaves the previous
// or the new one, never a part.
//
// Threads: the run task makes, loads, saves and finishes; the run's receive threads drive
// the slices' transfers in between and take slices to start under the state lock
// (stateMutex(), which guards every slice's status, failure count and owning multi handle);
// takeCache/giveCache may be called from any of them. getDownloadedSize and fileSize are
// also called by the progress and speed tasks (atomic counters, no lock). The slice list
// itself does not change while receive threads run.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/davor/davor.h"
#include "src/davor/slice.h"
#include "platform/net/curl_setup.h"

namespace davor {

inline constexpr char kIndexMagic[] = "DAVOR:EASY-FILE-DOWNLOAD(2.0)";
inline constexpr size_t kIndexMagicSize = 29;

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  SliceManager(const Options* options, std::string redirect_url);
  virtual ~SliceManager();

  Result loadExistSlice(int64_t size, const std::string& server_md5);
  Result makeSlices(bool accept_ranges);
  bool flushAllSlices();
  int64_t getDownloadedSize() const;
  bool flushIndexFile();
  // Stops every slice (their transfers, on whichever multi handle, must no longer be
  // driven), saves the index, verifies and moves the file onto the target.
  Result finishDownload(bool verify);
  Result checkFileHash(bool verify);
  void dumpSlices();

  const Options* options() const { return options_; }
  // The run's lock over the shared slice state (statuses, failure counts, owners).
  std::mutex& stateMutex() const { return state_mu_; }
  const std::string& redirectUrl() const { return redirect_url_; }
  int64_t fileSize() const { return file_size_.load(); }
  void setFileSize(int64_t size) { file_size_ = size; }
  const std::string& contentMd5() const { return content_md5_; }
  void setContentMd5(std::string md5) { content_md5_ = std::move(md5); }
  const std::string& indexFilePath() const { return index_file_path_; }
  std::string tmpFilePath() const;
  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }
  std::shared_ptr<TargetFile> tmpFile() const { return std::atomic_load(&tmp_file_); }
  void releaseTmpFile() { std::atomic_store(&tmp_file_, std::shared_ptr<TargetFile>()); }
  // Empties the slice list (breaks the slices' references back to the manager).
  void clearSlices();

  static std::string getIndexFilePath(const std::string& target_file_path);

  // Cache buffers are reused by the slices of a run: fresh multi-megabyte allocations for
  // every slice would be mapped, zeroed and unmapped again each time.
  CacheBuffer takeCache(int64_t size);
  void giveCache(CacheBuffer buffer);

  // The run's TLS and resolver set-up, applied to every slice's transfer.
  void setNetSetup(std::shared_ptr<const platform::CurlNetSetup> net) { net_ = std::move(net); }
  const platform::CurlNetSetup* netSetup() const { return net_.get(); }

  // The validators and the type the probe saw ("ETag", "Last-Modified", "Content-Type";
  // empty when absent). Set before the index is loaded and before any slice starts: a saved
  // index of another version is not resumed, slices ask for their ranges of that version
  // only (If-Range) and check that every answer is of it.
  void setValidators(std::string etag, std::string last_modified);
  void setContentType(std::string type) { content_type_ = std::move(type); }
  const std::string& etag() const { return etag_; }
  const std::string& lastModified() const { return last_modified_; }
  const std::string& contentType() const { return content_type_; }

  // Called from a slice's transfer when an answer shows that the server's file may not be
  // the one this run is putting together (other validators, or another size than the
  // probe's). The answer only fails its slice, which is fetched again within its limit; but
  // a run that then ends without the whole file drops the resume index, so no later run
  // builds on the bytes gathered (finishDownload answers SLICE_DOWNLOAD_FAILED).
  void noteOtherFile() { other_file_ = true; }
  bool sawOtherFile() const { return other_file_.load(); }

  // The run's receive-speed limit (`max_speed`, bytes/s, none when not above 0) over all of
  // its slices and receive threads at once: called with each piece of a body before it is
  // taken, it waits until the run has earned those bytes. Pieces are paid for in arrival
  // order at the limit's rate from the first one on, and idle time earns nothing, so no
  // window of the download holds more than the limit's share of it (plus the pieces
  // waiting at that moment, one per receive thread). A stop of the run ends the wait.
  // Any receive thread; takes rate_mu_ alone and never holds it while waiting.
  void throttle(int64_t bytes);

  // Removes the index copies that index writers killed mid-save left beside the index.
  void removeIndexLeftovers();

 private:
  std::string redirect_url_;
  std::atomic<int64_t> file_size_{-1};
  std::string content_md5_;
  std::string index_file_path_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> tmp_file_;
  const Options* options_;
  std::shared_ptr<const platform::CurlNetSetup> net_;
  std::string etag_;
  std::string last_modified_;
  std::string content_type_;
  std::atomic<bool> other_file_{false};
  std::mutex rate_mu_;
  int64_t rate_due_us_ = 0;  // guarded by rate_mu_: when the bytes paid for so far are earned
  mutable std::mutex state_mu_;
  std::mutex cache_mu_;
  std::vector<CacheBuffer> cache_pool_;  // guarded by cache_mu_
  int64_t cache_bytes_ = 0;  // guarded by cache_mu_: every buffer of the run, in use or pooled
};

}  // namespace davor
