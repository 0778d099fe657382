// The slices of one download run and its temporary file: cutting a new download into
// slices, rebuilding an interrupted one from the resume index, saving that index, and at the
// end stopping the slices, checking size and hash, and moving the file onto the target.
//
// Resume index ("<target file name>.efdindex" beside the target): the 29 ASCII bytes
// "DAVOR:EASY-FILE-DOWNLOAD(2.0)" followed by one compact JSON object, keys in ascending byte
// order, no terminator: {"content_md5":s,"file_size":n,"redirect_url":s,"slices":[{"begin":n,
// "capacity":n,"end":n,"index":n},...],"target_tmp_file_path":s,"update_time":n,"url":s}.
// "capacity" counts the bytes of a slice that are on disk. The index is replaced atomically,
// so a crash leaves the previous or the new one, never a part.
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
#include "src/davor/transport.h"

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

  // TLS trust of the run, used by every slice's transfer.
  void setTrust(std::shared_ptr<TlsTrust> trust) { trust_ = std::move(trust); }
  const TlsTrust* trust() const { return trust_.get(); }

  // The validators the probe saw ("ETag", "Last-Modified"; empty when absent). Set before
  // any slice starts; slices ask for their ranges of that version only (If-Range) and check
  // that every answer is of it.
  void setValidators(std::string etag, std::string last_modified);
  const std::string& etag() const { return etag_; }
  const std::string& lastModified() const { return last_modified_; }

  // Called from a slice's transfer when an answer shows that the server's file is not the
  // one this run is putting together (another version, or another size than the probe's).
  // Every transfer of the run then ends, and finishDownload drops the resume index so no
  // later run builds on the bytes gathered; the run fails with SLICE_DOWNLOAD_FAILED.
  void failRun() { run_failed_ = true; }
  bool runFailed() const { return run_failed_.load(); }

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
  std::shared_ptr<TlsTrust> trust_;
  std::string etag_;
  std::string last_modified_;
  std::atomic<bool> run_failed_{false};
  mutable std::mutex state_mu_;
  std::mutex cache_mu_;
  std::vector<CacheBuffer> cache_pool_;  // guarded by cache_mu_
  int64_t cache_bytes_ = 0;  // guarded by cache_mu_: every buffer of the run, in use or pooled
};

}  // namespace davor
