/*
 * Builds and runs the bookkeeping of one download's slices. A new download is cut into byte ranges
 * over a pre-sized temporary file, or an interrupted one is rebuilt from the resume index once
 * every saved field matches the current probe. The run task saves the index during the run and
 * calls finishDownload at the end, which stops the slices, checks size and hash, and moves the
 * temporary file onto the target. Receive threads share the speed limit (rate_due_us_ under
 * rate_mu_) and the cache pool (under cache_mu_). The temporary file pointer is swapped with
 * atomic_store so other tasks can read it without a lock.
 */
#include "src/davor/slice_manager.h"

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/text/json.h"
#include "src/davor/hash.h"

namespace davor {

namespace {

// Steady clock, so throttle deadlines do not jump when the wall clock is changed.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock seconds, because this value is stored as the index's update_time and compared with it
// by a later process.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One index entry as read, before SlicesTileFile has checked it against the file size.
struct SavedSlice {
  int index;
  int64_t begin, end, capacity;
};

// The saved slices must tile the file exactly, each holding no more than its length, or the
// bytes they claim would not be the file's.
bool SlicesTileFile(const std::vector<SavedSlice>& slices, int64_t size) {
  // Example: size 10 with [0-4, capacity 5] and [5-9, capacity 3] ends with next == 10 and passes.
  // An open-ended slice (end -1) fails the end < begin test.
  if (slices.empty() || size < 1) return false;
  int64_t next = 0;
  for (const auto& s : slices) {
    if (s.begin != next || s.end < s.begin || s.end >= size) return false;
    if (s.capacity < 0 || s.capacity > s.end - s.begin + 1) return false;
    next = s.end + 1;
  }
  return next == size;
}

// Keys of the index are read with their exact JSON types: a number written as text, a
// fraction, a flag or a value beyond 64 bits makes the index unusable rather than being
// converted into something it never said.
int64_t Integer(const nlohmann::json& object, const char* key) {
  // at() throws for a missing key; loadExistSlice turns every throw into INVALID_INDEX_FORMAT.
  const auto& v = object.at(key);
  if (auto n = base::JsonInteger<int64_t>(v)) return *n;
  // A JSON integer that JsonInteger will not yield as int64_t is reported as out of range; any
  // other kind of value as not an integer.
  if (v.is_number_integer()) throw std::runtime_error(std::string("key '") + key + "' out of range");
  throw std::runtime_error(std::string("key '") + key + "' is not an integer");
}

std::string Text(const nlohmann::json& object, const char* key) {
  const auto& v = object.at(key);
  if (!v.is_string()) throw std::runtime_error(std::string("key '") + key + "' is not a string");
  return v.get<std::string>();
}

// A key that indexes of earlier versions lack: absent reads as empty.
std::string OptionalText(const nlohmann::json& object, const char* key) {
  // A key that is present but holds no string still throws.
  return object.contains(key) ? Text(object, key) : std::string();
}

// Entity tags compared the weak way: "W/" does not count, the quoted tag must be the same.
bool SameTag(std::string a, std::string b) {
  // Example: W/"abc" and "abc" compare equal, but "abc" and "abd" do not.
  if (a.rfind("W/", 0) == 0) a.erase(0, 2);
  if (b.rfind("W/", 0) == 0) b.erase(0, 2);
  return a == b;
}

}  // namespace

// Without options the index path is empty, so loading and saving the index both fail.
SliceManager::SliceManager(const Options* options, std::string redirect_url)
    : redirect_url_(std::move(redirect_url)),
      index_file_path_(getIndexFilePath(options ? options->target_file_path : std::string())),
      options_(options) {}

SliceManager::~SliceManager() = default;

// Example: "C:\d\f.zip" gives "C:\d\f.zip.efdindex"; a bare "f.zip" gives "f.zip.efdindex".
std::string SliceManager::getIndexFilePath(const std::string& target_file_path) {
  if (target_file_path.empty()) return "";
  size_t pos = target_file_path.rfind('\\');
  if (pos == std::string::npos) return target_file_path + ".efdindex";
  std::string folder = target_file_path.substr(0, pos);
  std::string name = target_file_path.substr(pos + 1);
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + name + ".efdindex";
}

// The temporary file sits beside the target with ".davor" appended to its full name.
std::string SliceManager::tmpFilePath() const { return options_->target_file_path + ".davor"; }

void SliceManager::clearSlices() { slices_.clear(); }

void SliceManager::setValidators(std::string etag, std::string last_modified) {
  etag_ = std::move(etag);
  last_modified_ = std::move(last_modified);
}

void SliceManager::removeIndexLeftovers() {
  // Index saves of this run all happen on the run task, never while this is called.
  if (!index_file_path_.empty()) platform::RemoveAtomicWriteLeftovers(index_file_path_, true);
}

// Works as a virtual clock: each piece pushes rate_due_us_ forward by its transmission time at the
// limit, and the caller sleeps until then.
void SliceManager::throttle(int64_t bytes) {
  const int64_t rate = options_ ? options_->max_speed : -1;
  if (rate <= 0 || bytes <= 0) return;
  int64_t due;
  {
    std::lock_guard lk(rate_mu_);
    const int64_t now = NowMicros();
    // A deadline that has fallen behind the present is pulled up to now, so idle time earns no
    // credit for a later burst.
    if (rate_due_us_ < now) rate_due_us_ = now;
    // Rounded up to whole microseconds. Example: 16384 bytes at 1000000 B/s adds 16384 µs; 1 byte
    // at 3 B/s adds 333334 µs.
    rate_due_us_ += (bytes * 1000000 + rate - 1) / rate;
    due = rate_due_us_;
  }
  for (;;) {
    const int64_t left = due - NowMicros();
    if (left <= 0) return;
    // Waits in milliseconds rounded up and returns early on a run stop or a user stop. In that
    // case the bytes stay paid for in rate_due_us_.
    if (options_->stop_event.wait((left + 999) / 1000)) return;
    if (options_->user_stop_event && options_->user_stop_event->isSet()) return;
  }
}

// Best fit: the pooled buffer of the smallest size that is still at least `size` is reused. Only
// when none fits is a new one mapped.
CacheBuffer SliceManager::takeCache(int64_t size) {
  std::lock_guard lk(cache_mu_);
  // The smallest pooled buffer that holds `size`, else a new one.
  size_t best = cache_pool_.size();
  for (size_t i = 0; i < cache_pool_.size(); ++i) {
    size_t have = cache_pool_[i].get_deleter().size;
    if (have >= static_cast<size_t>(size) &&
        (best == cache_pool_.size() || have < cache_pool_[best].get_deleter().size))
      best = i;
  }
  if (best != cache_pool_.size()) {
    CacheBuffer buffer = std::move(cache_pool_[best]);
    cache_pool_.erase(cache_pool_.begin() + static_cast<std::ptrdiff_t>(best));
    return buffer;
  }
  // Pooled buffers that do not fit make room for the new one.
  while (!cache_pool_.empty() && cache_bytes_ + size > options_->disk_cache_size) {
    cache_bytes_ -= static_cast<int64_t>(cache_pool_.back().get_deleter().size);
    cache_pool_.pop_back();
  }
  // The deleter's size is what gets counted, so a failed allocation adds whatever size its empty
  // buffer carries.
  CacheBuffer buffer = AllocateCache(static_cast<size_t>(size));
  cache_bytes_ += static_cast<int64_t>(buffer.get_deleter().size);
  return buffer;
}

void SliceManager::giveCache(CacheBuffer buffer) {
  // An empty buffer is ignored and never counted back.
  if (!buffer) return;
  std::lock_guard lk(cache_mu_);
  // Pooled buffers count against the cache size; beyond it they are released.
  if (cache_bytes_ > options_->disk_cache_size) {
    cache_bytes_ -= static_cast<int64_t>(buffer.get_deleter().size);
    return;
  }
  cache_pool_.push_back(std::move(buffer));
}

// Checks run from cheap to costly, and the first mismatch returns its own Result code. slices_ and
// the temporary file are replaced only after every check passes.
Result SliceManager::loadExistSlice(int64_t size, const std::string& server_md5) {
  std::string bytes;
  if (index_file_path_.empty() || platform::ReadFileBytes(index_file_path_, bytes) != platform::kErrorSuccess)
    return OPEN_INDEX_FILE_FAILED;
  if (bytes.size() < kIndexMagicSize || std::memcmp(bytes.data(), kIndexMagic, kIndexMagicSize) != 0)
    return INVALID_INDEX_FORMAT;
  std::string text = bytes.substr(kIndexMagicSize);
  // Anything from the first NUL on is ignored.
  if (size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);

  int64_t saved_size, update_time;
  std::string saved_md5, saved_tmp_path, saved_url, saved_redirect, saved_etag, saved_modified;
  std::vector<SavedSlice> saved;
  try {
    auto j = base::ParseJson(text);
    update_time = Integer(j, "update_time");
    saved_size = Integer(j, "file_size");
    saved_md5 = Text(j, "content_md5");
    saved_etag = OptionalText(j, "etag");
    saved_modified = OptionalText(j, "last_modified");
    saved_tmp_path = Text(j, "target_tmp_file_path");
    saved_url = Text(j, "url");
    saved_redirect = Text(j, "redirect_url");
    const auto& list = j.at("slices");
    if (!list.is_array()) throw std::runtime_error("key 'slices' is not an array");
    for (const auto& s : list) {
      int64_t index = Integer(s, "index");
      // Slice indexes are ints, so a wider value is refused rather than cut down.
      if (index < INT32_MIN || index > INT32_MAX) throw std::runtime_error("key 'index' out of range");
      saved.push_back({static_cast<int>(index), Integer(s, "begin"), Integer(s, "end"), Integer(s, "capacity")});
    }
  } catch (const std::exception& e) {
    outputVerbose(options_, "Load exist slice exception: %s.\n", e.what());
    return INVALID_INDEX_FORMAT;
  }

  // A negative expiry disables the age check.
  if (options_->tmp_file_expire_seconds >= 0 && NowSeconds() - update_time > options_->tmp_file_expire_seconds)
    return TMP_FILE_EXPIRED;
  if (saved_size != size) {
    outputVerbose(options_, "File size has changed, tmp file expired: %lld -> %lld.\n",
                  static_cast<long long>(saved_size), static_cast<long long>(size));
    return TMP_FILE_EXPIRED;
  }
  // Content-MD5 is compared case-insensitively, and only when the options ask for it.
  if (options_->use_content_md5 && !platform::EqualsNoCase(saved_md5, server_md5)) {
    outputVerbose(options_, "Content md5 has changed, tmp file expired: %s -> %s.\n", saved_md5.c_str(),
                  server_md5.c_str());
    return TMP_FILE_EXPIRED;
  }
  // The saved bytes are of the version the index names: a server that now names another
  // (or no longer names one, so that nothing can be told) has another file for them.
  if ((!saved_etag.empty() && !SameTag(saved_etag, etag_)) ||
      (!saved_modified.empty() && saved_modified != last_modified_)) {
    outputVerbose(options_, "File version has changed, tmp file expired: %s %s -> %s %s.\n", saved_etag.c_str(),
                  saved_modified.c_str(), etag_.c_str(), last_modified_.c_str());
    return TMP_FILE_EXPIRED;
  }
  // The index names the file it continues; only this target's own temporary file is ever
  // opened from it, whatever the index says.
  if (saved_tmp_path.empty() || !platform::PathEquals(saved_tmp_path, tmpFilePath())) return TMP_FILE_CANNOT_RW;
  // If a later check fails, this handle is dropped with `file` on return and is never published.
  auto file = std::make_shared<TargetFile>(tmpFilePath());
  uint32_t open_error = 0;
  if (!file->open(&open_error)) {
    // Missing, or not a file this user may read and write: the file cannot be continued.
    if (open_error == platform::kErrorFileNotFound || open_error == platform::kErrorPathNotFound ||
        open_error == platform::kErrorAccessDenied)
      return TMP_FILE_CANNOT_RW;
    return OPEN_TMP_FILE_FAILED;
  }
  // The file on disk must already have the full size, because saved capacities are offsets into
  // it.
  if (file->size() != size) return TMP_FILE_SIZE_ERROR;
  if (saved_url != options_->url) return URL_DIFFERENT;
  if (options_->check_redirect_url && saved_redirect != redirect_url_) return REDIRECT_URL_DIFFERENT;
  // Tiling is checked last, against the size confirmed above.
  if (!SlicesTileFile(saved, size)) {
    outputVerbose(options_, "Load exist slice exception: %s.\n", "slices do not cover the file");
    return INVALID_INDEX_FORMAT;
  }

  slices_.clear();
  auto self = shared_from_this();
  for (const auto& s : saved) slices_.push_back(std::make_shared<Slice>(s.index, s.begin, s.end, s.capacity, self));
  // Published atomically because other tasks read it through tmpFile().
  std::atomic_store(&tmp_file_, file);
  content_md5_ = server_md5;
  file_size_ = size;
  outputVerbose(options_, "Load exist slice success.\n");
  dumpSlices();
  return SUCCESSED;
}

// Always starts over: the old list is cleared and the current temporary file released before the
// file is created or resized.
Result SliceManager::makeSlices(bool accept_ranges) {
  slices_.clear();
  const std::string path = tmpFilePath();
  releaseTmpFile();
  auto file = std::make_shared<TargetFile>(path);
  {
    int64_t size = file_size_.load();
    uint32_t error = 0;
    // An unknown size (-1) creates an empty file, which single-slice writes then extend.
    if (!createFixedSizeFile(path, size == -1 ? 0 : size, &error) || !file->open(&error)) {
      outputVerbose(options_, "Create target file failed, GLE: %d.\n", static_cast<int>(error));
      return CREATE_TARGET_FILE_FAILED;
    }
  }
  std::atomic_store(&tmp_file_, file);

  const int64_t size = file_size_.load();
  auto self = shared_from_this();
  if (size != -1 && accept_ranges) {
    int64_t len = 0;
    bool cut = true;
    switch (options_->slice_policy) {
      case SLICE_AUTO:
        // Files up to 15728640 bytes stay one slice; larger ones are cut into 10485760-byte
        // slices.
        len = static_cast<float>(size) <= 15728640.0f ? size : 10485760;
        break;
      case SLICE_BY_SIZE:
        len = options_->slice_policy_param;
        break;
      case SLICE_BY_COUNT:
        if (options_->slice_policy_param < 1)
          cut = false;
        else
          len = size / options_->slice_policy_param;
        break;
      default:
        len = 0;
    }
    if (cut && len > 0) {
      int64_t begin = 0;
      // Slices are numbered from 1, and the last one is cut short at the file's end. Example: size
      // 25 with SLICE_BY_SIZE 10 gives 0-9, 10-19, 20-24.
      for (int i = 1;; ++i) {
        int64_t end = std::min(size - 1, begin + len - 1);
        // With SLICE_BY_COUNT the last slice takes the remainder. Example: size 25 in 2 slices
        // gives 0-11 and 12-24, not a third one-byte slice.
        if (options_->slice_policy == SLICE_BY_COUNT && i == options_->slice_policy_param) end = size - 1;
        slices_.push_back(std::make_shared<Slice>(i, begin, end, 0, self));
        if (end == size - 1) break;
        begin = end + 1;
      }
    }
  } else {
    // Without a known size or range support there is a single open-ended slice, index 0, end -1.
    slices_.push_back(std::make_shared<Slice>(0, 0, -1, 0, self));
  }
  dumpSlices();
  return SUCCESSED;
}

bool SliceManager::flushAllSlices() {
  bool ok = true;
  // Every slice is flushed even after one fails; the result reports whether all succeeded.
  for (auto& s : slices_)
    if (!s->flushToDisk()) ok = false;
  return ok;
}

int64_t SliceManager::getDownloadedSize() const {
  int64_t sum = 0;
  // Counts bytes in memory caches too, not only those on disk.
  for (const auto& s : slices_) sum += s->bytes();
  return sum;
}

bool SliceManager::flushIndexFile() {
  if (index_file_path_.empty()) return false;
  // Keys come out in ascending order because nlohmann::json objects keep their keys sorted.
  nlohmann::json j = nlohmann::json::object();
  j["content_md5"] = content_md5_;
  j["etag"] = etag_;
  j["file_size"] = file_size_.load();
  j["last_modified"] = last_modified_;
  j["redirect_url"] = redirect_url_;
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : slices_) {
    arr.push_back({{"begin", s->begin()}, {"capacity", s->capacity()}, {"end", s->end()}, {"index", s->index()}});
  }
  j["slices"] = std::move(arr);
  j["target_tmp_file_path"] = tmpFilePath();
  j["update_time"] = NowSeconds();
  j["url"] = options_->url;
  std::string text;
  try {
    text = base::DumpJson(j);
  } catch (const std::exception&) {
    return false;
  }
  // Replaced in one step: a process killed while saving leaves the previous index whole.
  return platform::WriteFileAtomic(index_file_path_, std::string(kIndexMagic, kIndexMagicSize) + text) ==
         platform::kErrorSuccess;
}

Result SliceManager::finishDownload(bool verify) {
  outputVerbose(options_, "Start flushing cache to disk.\n");
  Result stop_result = SUCCESSED;
  // Every slice is stopped even after a failure; the result kept is the last failure seen.
  for (auto& s : slices_) {
    Result r = s->stop();
    if (r != SUCCESSED) stop_result = r;
  }
  // checkFileHash(false) only compares the summed bytes with the file size.
  if (sawOtherFile() && checkFileHash(false) != SUCCESSED) {
    // Incomplete after answers of what may be another version of the file: the bytes
    // gathered may not be one version, so no later run may resume them.
    if (!index_file_path_.empty()) platform::DeleteFileAt(index_file_path_);
    removeIndexLeftovers();
    outputVerbose(options_, "The server's file is not the one probed; the received bytes are not kept.\n");
    return SLICE_DOWNLOAD_FAILED;
  }
  // The index is saved even when a stop failed, so a later run can still resume.
  if (!flushIndexFile()) outputVerbose(options_, "Flush index file failed.\n");
  if (stop_result != SUCCESSED) return stop_result;
  if (verify) {
    Result r = checkFileHash(true);
    if (r != SUCCESSED) return r;
  }
  auto file = tmpFile();
  // The rename closes the file first; on failure its last Win32 error is logged.
  if (!file || !file->renameTo(options_->target_file_path)) {
    uint32_t error = file ? file->lastError() : platform::kErrorInvalidHandle;
    outputVerbose(options_, "Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(error),
                  tmpFilePath().c_str(), options_->target_file_path.c_str());
    return RENAME_TMP_FILE_FAILED;
  }
  // The index is removed only after the file is in place, so a failed move stays resumable.
  if (index_file_path_.empty() || platform::DeleteFileAt(index_file_path_) != platform::kErrorSuccess)
    outputVerbose(options_, "Remove index file failed.\n");
  removeIndexLeftovers();
  outputVerbose(options_, "Flush cache to disk successful.\n");
  return SUCCESSED;
}

Result SliceManager::checkFileHash(bool verify) {
  const Options* o = options_;
  const int64_t size = file_size_.load();
  // The hash is computed only when asked to verify, the policy applies, and either an expected
  // hash is given or Content-MD5 is present and in use.
  bool want = verify &&
              (o->hash_verify_policy == VERIFY_ALWAYS || (o->hash_verify_policy == VERIFY_IF_SIZE_UNKNOWN && size == -1)) &&
              (!o->expected_hash.empty() || (!content_md5_.empty() && o->use_content_md5));
  // The size check applies even without verification, and a mismatch fails before any hashing.
  if (size != -1) {
    int64_t sum = getDownloadedSize();
    if (sum != size) {
      outputVerbose(o, "Slices total size(%lld) not qualified(%lld).\n", static_cast<long long>(sum),
                    static_cast<long long>(size));
      return SLICE_DOWNLOAD_FAILED;
    }
  }
  // With an unknown size and no hash to compare, nothing proves the download whole, so the result
  // is NOT_CLEARLY_RESULT.
  if (!want) return size != -1 ? SUCCESSED : NOT_CLEARLY_RESULT;

  auto file = tmpFile();
  if (!file) return NOT_CLEARLY_RESULT;
  const bool by_expected = !o->expected_hash.empty();
  // A given expected hash wins over Content-MD5; Content-MD5 is always checked as MD5.
  const int type = by_expected ? o->hash_type : MD5;
  const std::string& expected = by_expected ? o->expected_hash : content_md5_;
  outputVerbose(o, by_expected ? "Start calculate temp file hash.\n" : "Start calculate temp file md5.\n");
  std::string digest;
  Result r;
  {
    // Held exclusively, so no slice write or close runs while the open file is streamed.
    std::unique_lock lk(file->mutex());
    r = file->file().is_open() ? streamHashHex(type, file->file(), o, digest) : fileHashHex(type, file->path(), o, digest);
  }
  if (r != SUCCESSED) {
    outputVerbose(o, by_expected ? "Calculate temp file hash failed.\n" : "Calculate temp file md5 failed.\n");
    return CALCULATE_HASH_FAILED;
  }
  outputVerbose(o, by_expected ? "Temp file hash: %s.\n" : "Temp file md5: %s.\n", digest.c_str());
  if (platform::EqualsNoCase(digest, expected)) {
    outputVerbose(o, "Hash check passed.\n");
    return SUCCESSED;
  }
  outputVerbose(o, "Hash check not pass.\n");
  return HASH_VERIFY_NOT_PASS;
}

void SliceManager::dumpSlices() {
  std::string text;
  for (const auto& s : slices_) {
    // Example line: "<1> [0~11] (12), Disk: 5, Buffer: 0"; an open-ended slice shows "(*)" instead
    // of its length.
    text += "<" + std::to_string(s->index()) + "> [" + std::to_string(s->begin()) + "~" + std::to_string(s->end());
    if (s->end() == -1)
      text += "] (*), Disk: ";
    else
      text += "] (" + std::to_string(s->end() - s->begin() + 1) + "), Disk: ";
    text += std::to_string(s->capacity()) + ", Buffer: " + std::to_string(s->cached()) + "\r\n";
  }
  outputVerbose(options_, "%s", text.c_str());
}

}  // namespace davor
