#include "src/davor/slice.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/davor/slice_manager.h"

namespace davor {

namespace {

// The temporary file is only ever a regular file: a pipe or device at its name is refused
// rather than opened (a pipe could block, a device would be written to).
platform::File::Options RegularFileOnly() {
  platform::File::Options options;
  options.regular_only = true;
  return options;
}

// Nothing may leave a libcurl callback: memory that cannot be had fails the transfer.
size_t SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  size_t n = size * count;
  try {
    return slice->onWriteBody(data, static_cast<int64_t>(n)) ? n : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Judges each response when its headers are complete; a refused one ends the transfer before
// any of its body is taken.
size_t SliceHeaderCallback(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  try {
    return static_cast<Slice*>(user)->onHeaderLine(data, n) ? n : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool ParseNumber(const std::string& text, size_t& i, int64_t& out) {
  size_t start = i;
  out = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (out > (INT64_MAX - (text[i] - '0')) / 10) return false;
    out = out * 10 + (text[i] - '0');
  }
  return i > start;
}

// Entity tags compared the weak way: "W/" does not count, the quoted tag must be the same.
bool SameEntityTag(std::string a, std::string b) {
  if (a.rfind("W/", 0) == 0) a.erase(0, 2);
  if (b.rfind("W/", 0) == 0) b.erase(0, 2);
  return a == b;
}

}  // namespace

void CacheUnmapper::operator()(char* p) const {
  if (p) ::munmap(p, size);
}

CacheBuffer AllocateCache(size_t size) {
  if (size == 0) return CacheBuffer();
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return CacheBuffer();
  return CacheBuffer(static_cast<char*>(p), CacheUnmapper{size});
}

bool ParseContentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  if (value.size() < 6 || !platform::EqualsNoCase(value.substr(0, 5), "bytes") || value[5] != ' ') return false;
  size_t i = 6;
  while (i < value.size() && value[i] == ' ') ++i;
  if (!ParseNumber(value, i, first) || i >= value.size() || value[i++] != '-') return false;
  if (!ParseNumber(value, i, last) || i >= value.size() || value[i++] != '/' || last < first) return false;
  if (i < value.size() && value[i] == '*') {
    total = -1;
    ++i;
  } else if (!ParseNumber(value, i, total) || total <= last) {
    return false;
  }
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  return i == value.size();
}

// ---- TargetFile -------------------------------------------------------------------------

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open(uint32_t* error) {
  std::unique_lock lk(mu_);
  if (file_.is_open() || path_.empty()) return false;
  uint32_t r = file_.Open(path_, platform::File::Mode::kReadWrite, RegularFileOnly());
  if (r != platform::kErrorSuccess) {
    last_error_ = r;
    if (error) *error = r;
    return false;
  }
  return true;
}

void TargetFile::close() {
  std::unique_lock lk(mu_);
  closeLocked();
}

void TargetFile::closeLocked() { file_.Close(); }

bool TargetFile::isOpen() const {
  std::shared_lock lk(mu_);
  return file_.is_open();
}

int64_t TargetFile::write(int64_t position, const char* data, int64_t length) {
  std::shared_lock lk(mu_);
  if (!file_.is_open() || !data || length <= 0 || position < 0) return 0;
  // Positioned writes: parallel slices never move a shared file position. A failed piece
  // counts as not written at all, so the count never exceeds what is on disk.
  int64_t done = 0;
  while (done < length) {
    // In pieces of at most 256 KiB: the page cache takes each write into folios of about its
    // size, and large fresh folios are slow to fill (on virtual machines the first touch of
    // long-free memory is costly); 1 MiB pieces measured up to twice as slow, multi-megabyte
    // ones worse.
    size_t piece = static_cast<size_t>(std::min<int64_t>(length - done, 256 * 1024));
    uint32_t r = file_.WriteAt(static_cast<uint64_t>(position + done), data + done, piece);
    if (r != platform::kErrorSuccess) {
      last_error_ = r;
      break;
    }
    done += static_cast<int64_t>(piece);
  }
  return done;
}

bool TargetFile::renameTo(const std::string& target) {
  std::unique_lock lk(mu_);
  closeLocked();
  uint32_t r = platform::MoveFileTo(path_, target, true);
  if (r != platform::kErrorSuccess) last_error_ = r;
  return r == platform::kErrorSuccess;
}

int64_t TargetFile::size() {
  std::shared_lock lk(mu_);
  auto size = file_.Size();
  return size ? static_cast<int64_t>(*size) : -1;
}

// ---- Slice ------------------------------------------------------------------------------

Slice::Slice(int index, int64_t begin, int64_t end, int64_t capacity, std::shared_ptr<SliceManager> manager)
    : index_(index), begin_(begin), end_(end), capacity_(capacity), slice_manager_(std::move(manager)) {
  status_ = isComplete() ? COMPLETED : IDLE;
}

Slice::~Slice() {
  if (curl_) curl_easy_cleanup(curl_);
  if (header_chunk_) curl_slist_free_all(header_chunk_);
}

bool Slice::isComplete() const { return end_ != -1 && bytes() == end_ - begin_ + 1; }

std::mutex& Slice::stateMutex() const {
  return slice_manager_ ? slice_manager_->stateMutex() : own_state_mu_;
}

int Slice::status() const {
  std::lock_guard lk(stateMutex());
  return status_;
}

void Slice::setStatus(int s) {
  std::lock_guard lk(stateMutex());
  status_ = s;
}

int Slice::failedTimes() const {
  std::lock_guard lk(stateMutex());
  return failed_times_;
}

void Slice::addFailure() {
  std::lock_guard lk(stateMutex());
  ++failed_times_;
}

int64_t Slice::cacheSize() const {
  std::lock_guard lk(mu_);
  return disk_cache_size_;
}

Result Slice::start(CURLM* multi, int64_t disk_cache_size, int64_t max_speed) {
  if (!slice_manager_ || !slice_manager_->options()) return UNKNOWN_ERROR;
  const Options* o = slice_manager_->options();
  setStatus(SLICE_DOWNLOADING);
  {
    std::lock_guard lk(mu_);
    disk_cache_size_ = disk_cache_size > 0 ? disk_cache_size : 0;
    cached_ = 0;
    if (cache_) slice_manager_->giveCache(std::move(cache_));
    if (disk_cache_size_ > 0) {
      cache_ = slice_manager_->takeCache(disk_cache_size_);
      if (!cache_) disk_cache_size_ = 0;
    }
    overflowed_ = false;
  }

  curl_ = curl_easy_init();
  if (!curl_) {
    outputVerbose(o, "curl_easy_init failed.\n");
    freeDiskCache();
    setStatus(FAILED);
    return INIT_CURL_FAILED;
  }

  CURLcode rc;
  const std::string& redirect_url = slice_manager_->redirectUrl();
  if ((rc = curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L) failed, return: %ld.\n", static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl_, CURLOPT_URL, redirect_url.length() > 0 ? redirect_url.c_str() : o->url.c_str())))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str())) failed, return: %ld.\n", static_cast<long>(rc));
  if (!o->proxy.empty() && (rc = curl_easy_setopt(curl_, CURLOPT_PROXY, o->proxy.c_str())))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_PROXY, slice_manager_->options()->proxy.c_str()) failed, return: %ld.\n", static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) failed, return: %ld.\n", static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L) failed, return: %ld.\n", static_cast<long>(rc));
  // Peer and host are verified and overridden names resolved as for every other request; a
  // transfer whose verification cannot be set is not started.
  if (const platform::CurlNetSetup* net = slice_manager_->netSetup()) {
    const std::string& url = redirect_url.length() > 0 ? redirect_url : o->url;
    auto refused = [o](const char* what, CURLcode code) {
      outputVerbose(o, "curl_easy_setopt(curl, %s) failed, return: %ld.\n", what, static_cast<long>(code));
    };
    if (!net->Apply(curl_, url, refused)) {
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
      freeDiskCache();
      setStatus(FAILED);
      return SET_CURL_OPTION_FAILED;
    }
  }
  if (o->min_speed == -1) {
    if ((rc = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 0L)))
      outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 0L) failed, return: %ld.\n", static_cast<long>(rc));
    if ((rc = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 0L)))
      outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 0L) failed, return: %ld.\n", static_cast<long>(rc));
  } else {
    if ((rc = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o->min_speed))))
      outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, slice_manager_->options()->min_speed) failed, return: %ld.\n", static_cast<long>(rc));
    if ((rc = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o->min_speed_duration))))
      outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, slice_manager_->options()->min_speed_duration) failed, return: %ld.\n", static_cast<long>(rc));
  }
  if ((rc = curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L) failed, return: %ld.\n", static_cast<long>(rc));
  if (max_speed > 0 && (rc = curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_speed))))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed) failed, return: %ld.\n", static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L) failed, return: %ld.\n", static_cast<long>(rc));
  // Larger reads mean fewer callbacks and system calls per megabyte. Under a speed limit
  // each read is paid for before it is taken, so reads are kept to about a sixteenth of a
  // second's worth.
  long buffer = 256L * 1024L;
  if (o->max_speed > 0) buffer = std::clamp<long>(o->max_speed / 16, 16L * 1024L, buffer);
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, buffer);
  if ((rc = curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, SliceWriteBodyCallback)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback) failed, return: %ld.\n", static_cast<long>(rc));
  if ((rc = curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this) failed, return: %ld.\n", static_cast<long>(rc));
  // The receive thread finds the slice of a finished transfer by its handle.
  curl_easy_setopt(curl_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, SliceHeaderCallback);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  if (header_chunk_) {
    curl_slist_free_all(header_chunk_);
    header_chunk_ = nullptr;
  }
  bool caller_if_range = false;
  for (const auto& [key, value] : o->http_headers) {
    std::string line = key + ": " + value;
    if (curl_slist* l = curl_slist_append(header_chunk_, line.c_str())) header_chunk_ = l;
    if (platform::EqualsNoCase(key, "If-Range")) caller_if_range = true;
  }
  // A range is asked of the version the probe saw only: a server holding another version
  // answers with the whole file (200) instead, which the answer checks then refuse. A weak
  // entity tag may not be used for this; the date may.
  request_offset_ = begin_ + capacity_.load();
  const bool ranged = end_ != -1 || request_offset_ > 0;
  const std::string& etag = slice_manager_->etag();
  std::string if_range = !etag.empty() && etag.rfind("W/", 0) != 0 ? etag : slice_manager_->lastModified();
  if (ranged && !caller_if_range && !if_range.empty()) {
    std::string line = "If-Range: " + if_range;
    if (curl_slist* l = curl_slist_append(header_chunk_, line.c_str())) header_chunk_ = l;
  }
  if (header_chunk_ && (rc = curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_)))
    outputVerbose(o, "curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_) failed, return: %ld.\n", static_cast<long>(rc));

  auto fail = [&](Result r) {
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
    if (header_chunk_) {
      curl_slist_free_all(header_chunk_);
      header_chunk_ = nullptr;
    }
    freeDiskCache();
    setStatus(FAILED);
    return r;
  };

  if (end_ == -1) {
    rc = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request_offset_));
    outputVerbose(o, "Slice<%d>, Range: %lld-INFINITE.\n", index_, static_cast<long long>(request_offset_));
    if (rc) {
      outputVerbose(o, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      return fail(SET_CURL_OPTION_FAILED);
    }
  } else {
    char range[64];
    std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(request_offset_),
                  static_cast<long long>(end_));
    rc = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
    outputVerbose(o, "Slice<%d>, Range: %s.\n", index_, range);
    if (rc) {
      outputVerbose(o, "CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      return fail(SET_CURL_OPTION_FAILED);
    }
  }

  CURLMcode mc = curl_multi_add_handle(multi, curl_);
  if (mc != CURLM_OK) {
    outputVerbose(o, "curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
    return fail(ADD_CURL_HANDLE_FAILED);
  }
  std::lock_guard lk(stateMutex());
  owner_ = multi;
  return SUCCESSED;
}

bool Slice::onHeaderLine(const char* data, size_t length) {
  if (length == 0 || (length <= 2 && (data[0] == '\r' || data[0] == '\n'))) return onHeadersDone();
  std::string line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    answer_ = Answer();  // each response (interim, redirect, final) speaks for itself
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return true;
  std::string name = platform::ToLowerAscii(line.substr(0, colon));
  size_t first = line.find_first_not_of(" \t", colon + 1);
  size_t last = line.find_last_not_of(" \t\r\n");
  std::string value = first == std::string::npos || last < first ? std::string() : line.substr(first, last - first + 1);
  if (name == "content-range") {
    answer_.content_range = value;
  } else if (name == "etag") {
    answer_.etag = value;
  } else if (name == "last-modified") {
    answer_.last_modified = value;
  } else if (name == "content-type") {
    answer_.content_type = value;
  } else if (name == "content-length") {
    size_t i = 0;
    int64_t n = 0;
    if (ParseNumber(value, i, n) && i == value.size()) answer_.content_length = n;
  }
  return true;
}

// A body is taken only from a response that carries the bytes the request asked for, of the
// file the probe saw: 206 naming exactly the asked range when a range was asked (a slice with
// an end, or one resumed past its first byte), 200 only for a request without a range; with
// the probe's validators (none dropped, none other), its type and a length that agrees with
// the probe's size and the range. Error pages (also those sent as "200"), a whole-file answer
// to a range, or a range other than the one asked would otherwise land in the file as data.
// A refused answer fails the slice only; the run fetches it again within its limit. Interim
// (1xx) and redirect (3xx) responses are passed.
bool Slice::onHeadersDone() {
  const Options* o = slice_manager_->options();
  long code = 0;
  if (!curl_ || curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  if (code >= 100 && code < 200) return true;
  if (code >= 300 && code < 400) {
    char* next = nullptr;
    if (curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) return true;
  }
  if (code != 200 && code != 206) {
    outputVerbose(o, "Slice<%d> refused response, HTTP code: %ld.\n", index_, code);
    return false;
  }
  // The version: every validator the probe saw must come back unchanged. (A server that
  // heeds If-Range answers a changed file with 200, so this comes before the range checks.)
  const std::string& etag = slice_manager_->etag();
  const std::string& modified = slice_manager_->lastModified();
  if ((!etag.empty() && !answer_.etag.empty() && !SameEntityTag(etag, answer_.etag)) ||
      (!modified.empty() && !answer_.last_modified.empty() && modified != answer_.last_modified)) {
    outputVerbose(o, "Slice<%d> answer is of another version of the file (ETag %s, Last-Modified %s).\n", index_,
                  answer_.etag.c_str(), answer_.last_modified.c_str());
    slice_manager_->noteOtherFile();
    return false;
  }
  if ((!etag.empty() && answer_.etag.empty()) || (!modified.empty() && answer_.last_modified.empty())) {
    outputVerbose(o, "Slice<%d> answer drops the validators of the file (ETag %s, Last-Modified %s), HTTP code: %ld.\n",
                  index_, answer_.etag.c_str(), answer_.last_modified.c_str(), code);
    return false;
  }
  const std::string& type = slice_manager_->contentType();
  if (!type.empty() && !answer_.content_type.empty() && !platform::EqualsNoCase(type, answer_.content_type)) {
    outputVerbose(o, "Slice<%d> answer is of the type %s, the probe %s.\n", index_, answer_.content_type.c_str(),
                  type.c_str());
    return false;
  }
  const int64_t size = slice_manager_->fileSize();
  if (code == 200) {
    // The whole file: its length is the file's size.
    if (size != -1 && answer_.content_length != -1 && answer_.content_length != size) {
      outputVerbose(o, "Slice<%d> answer gives the file size %lld, the probe %lld.\n", index_,
                    static_cast<long long>(answer_.content_length), static_cast<long long>(size));
      slice_manager_->noteOtherFile();
      return false;
    }
    const bool ranged = end_ != -1 || request_offset_ > 0;
    if (ranged) {
      outputVerbose(o, "Slice<%d> refused response, HTTP code: %ld, asked a range.\n", index_, code);
      return false;
    }
    return true;
  }
  int64_t first = 0, last = 0, total = 0;
  if (!ParseContentRange(answer_.content_range, first, last, total)) {
    outputVerbose(o, "Slice<%d> answer has no usable Content-Range: %s.\n", index_, answer_.content_range.c_str());
    return false;
  }
  if (total != -1 && size != -1 && total != size) {
    outputVerbose(o, "Slice<%d> answer gives the file size %lld, the probe %lld.\n", index_,
                  static_cast<long long>(total), static_cast<long long>(size));
    slice_manager_->noteOtherFile();
    return false;
  }
  const int64_t want_last = end_ != -1 ? end_ : (total != -1 ? total - 1 : last);
  if (first != request_offset_ || last != want_last) {
    outputVerbose(o, "Slice<%d> answer is range %s, asked %lld-%lld.\n", index_, answer_.content_range.c_str(),
                  static_cast<long long>(request_offset_), static_cast<long long>(want_last));
    return false;
  }
  if (answer_.content_length != -1 && answer_.content_length != last - first + 1) {
    outputVerbose(o, "Slice<%d> answer length %lld does not match its range %s.\n", index_,
                  static_cast<long long>(answer_.content_length), answer_.content_range.c_str());
    return false;
  }
  return true;
}

bool Slice::writeLocked(const char* data, int64_t length) {
  auto file = slice_manager_->tmpFile();
  if (!file) return false;
  if (cache_) {
    if (disk_cache_size_ - cached_.load() >= length) {
      std::memcpy(cache_.get() + cached_.load(), data, static_cast<size_t>(length));
      cached_ += length;
      return true;
    }
    int64_t pending = cached_.load();
    if (pending > 0) {
      int64_t written = file->write(begin_ + capacity_.load(), cache_.get(), pending);
      // Capacity moves first so that the sum seen by the reporters never exceeds the truth.
      capacity_ += written;
      cached_ = 0;
      if (written != pending) return false;
    }
    if (length <= disk_cache_size_) {
      std::memcpy(cache_.get(), data, static_cast<size_t>(length));
      cached_ = length;
      return true;
    }
    int64_t written = file->write(begin_ + capacity_.load(), data, length);
    capacity_ += written;
    if (written != length) {
      outputVerbose(slice_manager_->options(), "Warning: only write a part of buffer to file: %lld/%lld.\n",
                    static_cast<long long>(written), static_cast<long long>(length));
      return false;
    }
    return true;
  }
  int64_t written = file->write(begin_ + capacity_.load(), data, length);
  capacity_ += written;
  return written == length;
}

bool Slice::onWriteBody(const char* data, int64_t length) {
  // The run's speed limit, waited out before the slice's lock is taken (the run task's
  // periodic save takes it).
  if (data && length > 0 && slice_manager_) slice_manager_->throttle(length);
  std::lock_guard lk(mu_);
  if (!data || length == 0) return true;
  if (!slice_manager_->tmpFile()) return false;
  if (end_ != -1) {
    // Never past the slice's end: the bytes beyond belong to the neighbouring slice.
    int64_t room = end_ - begin_ + 1 - (capacity_.load() + cached_.load());
    if (length > room) {
      if (room > 0 && !writeLocked(data, room)) return false;
      overflowed_ = true;
      outputVerbose(slice_manager_->options(), "Slice<%d> received more than its range.\n", index_);
      return false;
    }
  }
  return writeLocked(data, length);
}

bool Slice::flushToDisk() {
  std::lock_guard lk(mu_);
  if (!cache_) return true;
  int64_t pending = cached_.load();
  if (pending < 1) return true;
  auto file = slice_manager_->tmpFile();
  int64_t written = file ? file->write(begin_ + capacity_.load(), cache_.get(), pending) : 0;
  capacity_ += written;
  cached_ = 0;
  if (written != pending) {
    outputVerbose(slice_manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
                  static_cast<long long>(written), static_cast<long long>(pending));
    return false;
  }
  return true;
}

void Slice::freeDiskCache() {
  std::lock_guard lk(mu_);
  if (cache_ && slice_manager_) slice_manager_->giveCache(std::move(cache_));
  cache_.reset();
  disk_cache_size_ = 0;
  cached_ = 0;
}

void Slice::dropBytes() {
  std::lock_guard lk(mu_);
  cached_ = 0;
  capacity_ = 0;
}

Result Slice::stop() {
  const Options* o = slice_manager_ ? slice_manager_->options() : nullptr;
  CURLM* multi;
  int status;
  {
    std::lock_guard lk(stateMutex());
    multi = owner_;
    status = status_;
  }
  if (curl_) {
    if (multi) {
      CURLMcode mc = curl_multi_remove_handle(multi, curl_);
      if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM)
        outputVerbose(o, "curl_multi_remove_handle failed: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
    }
    if (header_chunk_) {
      curl_slist_free_all(header_chunk_);
      header_chunk_ = nullptr;
    }
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  bool keep;
  switch (status) {
    case IDLE:
    case STARTING:
    case COMPLETED:
    // An ended-open transfer holds everything the server sent; dropping it would restart a
    // download without ranges for ever.
    case ENDED_OPEN:
      keep = true;
      break;
    default: {
      int policy = o ? o->slice_save_policy : DISCARD_UNFINISHED;
      if (policy == DISCARD_UNFINISHED)
        keep = false;
      else if (policy == DISCARD_FAILED_ONLY)
        keep = status != FAILED;
      else
        keep = true;
    }
  }
  Result result = SUCCESSED;
  if (keep) {
    if (!flushToDisk()) result = FLUSH_TMP_FILE_FAILED;
  } else {
    dropBytes();
  }
  freeDiskCache();
  // Only now may another receive thread start the slice again.
  std::lock_guard lk(stateMutex());
  owner_ = nullptr;
  return result;
}

// ---- File utilities ---------------------------------------------------------------------

std::string getDirectoryPart(const std::string& path) {
  size_t pos = path.rfind('\\');
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

bool createDirectories(const std::string& folder) {
  if (folder.empty()) return true;
  std::string f = folder;
  if (f.rfind("\\\\?\\", 0) == 0) {
    f = f.substr(4);
    if (f.rfind("UNC\\", 0) == 0) f = "\\\\" + f.substr(4);
  }
  return platform::CreateDirectories(f) == platform::kErrorSuccess && platform::IsDirectory(f);
}

bool createFixedSizeFile(const std::string& path, int64_t size, uint32_t* error) {
  auto fail = [error](uint32_t code) {
    if (error) *error = code;
    return false;
  };
  if (size < 0) return fail(platform::kErrorInvalidParameter);
  std::string dir = getDirectoryPart(path);
  if (!dir.empty() && !createDirectories(dir)) return fail(platform::kErrorPathNotFound);
  platform::File file;
  uint32_t r = file.Open(path, platform::File::Mode::kOpenOrCreate, RegularFileOnly());
  if (r == platform::kErrorSuccess) r = file.Resize(static_cast<uint64_t>(size));
  if (r == platform::kErrorSuccess) return true;
  file.Close();
  // Second way: recreate the file and write its last byte.
  if ((r = file.Open(path, platform::File::Mode::kCreateTruncate, RegularFileOnly())) != platform::kErrorSuccess)
    return fail(r);
  if (size == 0) return true;
  const char zero = 0;
  if ((r = file.WriteAt(static_cast<uint64_t>(size - 1), &zero, 1)) != platform::kErrorSuccess) return fail(r);
  auto now = file.Size();
  if (!now || *now != static_cast<uint64_t>(size)) return fail(platform::kErrorDiskFull);
  return true;
}

}  // namespace davor
