#include "src/davor/entry_handler.h"

#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"

namespace davor {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool UserEventSet(const Options* o) { return o->user_stop_event && o->user_stop_event->isSet(); }

}  // namespace

// ---- Progress and speed -----------------------------------------------------------------

ProgressHandler::ProgressHandler(const Options* options, std::shared_ptr<SliceManager> manager)
    : options_(options), manager_(std::move(manager)) {
  if (options_ && manager_) start_error_ = platform::TryStartTask(task_, "davor.progress", [this] { run(); });
}

ProgressHandler::~ProgressHandler() {
  if (task_.valid()) task_.wait();
  manager_.reset();
}

void ProgressHandler::run() {
  for (;;) {
    if (options_->stop_event.wait(options_->timings.progress_interval_ms)) return;
    if (UserEventSet(options_)) return;
    if (options_->progress_callback && manager_)
      options_->progress_callback(manager_->fileSize(), manager_->getDownloadedSize());
  }
}

SpeedHandler::SpeedHandler(int64_t initial_bytes, const Options* options, std::shared_ptr<SliceManager> manager)
    : initial_bytes_(initial_bytes), options_(options), manager_(std::move(manager)) {
  if (options_ && manager_) start_error_ = platform::TryStartTask(task_, "davor.speed", [this] { run(); });
}

SpeedHandler::~SpeedHandler() {
  if (task_.valid()) task_.wait();
  manager_.reset();
}

void SpeedHandler::run() {
  last_bytes_ = initial_bytes_;
  for (;;) {
    if (options_->stop_event.wait(options_->timings.speed_interval_ms)) return;
    if (UserEventSet(options_)) return;
    int64_t sum = manager_->getDownloadedSize();
    // Bytes a slice lost are not reported as negative speed; reports resume once the sum
    // has passed the earlier maximum.
    if (sum >= last_bytes_) {
      if (options_->speed_callback) options_->speed_callback(sum - last_bytes_);
      last_bytes_ = sum;
    }
  }
}

// ---- Run --------------------------------------------------------------------------------

EntryHandler::EntryHandler(Options* options) : options_(options) {
  // Prepared on the caller's thread, so a stop that follows start at once is never undone.
  options_->stop_event.reset();
  state_ = DOWNLOADING;
}

EntryHandler::~EntryHandler() {
  if (future_.valid()) future_.wait();
  probe_curl_.reset();
  speed_handler_.reset();
  progress_handler_.reset();
  if (slice_manager_) slice_manager_->clearSlices();
  slice_manager_.reset();
}

std::shared_future<Result> EntryHandler::start() {
  std::future<Result> task;
  if (const int error = platform::TryStartTask(task, "davor.run", [this] { return run(); })) {
    // No thread for the run: it ends at once as a failure, here on the caller's thread.
    outputVerbose(options_, "Download thread not started: %s.\n", platform::ThreadStartErrorText(error).c_str());
    std::promise<Result> ended;
    ended.set_value(finish(UNKNOWN_ERROR));
    future_ = ended.get_future().share();
    return future_;
  }
  future_ = task.share();
  return future_;
}

void EntryHandler::requestStop() {
  user_stop_ = true;
  options_->stop_event.set();
  state_ = STOPPED;
}

void EntryHandler::setPaused(bool paused) { paused_ = paused; }

bool EntryHandler::stopRequested() const {
  return user_stop_.load() || options_->stop_event.isSet() || UserEventSet(options_);
}

Result EntryHandler::run() {
  Result result = UNKNOWN_ERROR;
  try {
    result = download();
  } catch (const std::bad_alloc&) {
    // Memory sized by what the server or the index said (slices, buffers, texts) that
    // cannot be had fails the run; what it made is released here and below.
    outputVerbose(options_, "Out of memory.\n");
    options_->stop_event.set();
    releaseReceivers();
  }
  return finish(result);
}

Result EntryHandler::finish(Result result) {
  // A stopped run that did not succeed reports the stop, wherever it ended.
  if (result != SUCCESSED && (user_stop_.load() || UserEventSet(options_))) result = CANCELED;
  options_->stop_event.set();
  speed_handler_.reset();
  progress_handler_.reset();
  if (slice_manager_) {
    has_slice_manager_ = false;
    slice_manager_->clearSlices();
    slice_manager_->releaseTmpFile();
    slice_manager_.reset();
  }
  if (options_->result_callback) options_->result_callback(result);
  return result;
}

Result EntryHandler::download() {
  Options* o = options_;
  outputVerbose(o, "URL: %s.\n", o->url.c_str());
  outputVerbose(o, "Thread number: %d.\n", o->thread_num);
  outputVerbose(o, "Disk Cache Size: %ld.\n", static_cast<long>(o->disk_cache_size));
  outputVerbose(o, "Target file path: %s.\n", o->target_file_path.c_str());
  outputVerbose(o, "Fetching file size...\n");

  net_ = std::make_shared<platform::CurlNetSetup>();
  switch (net_->ca_file_state()) {
    case platform::CurlNetSetup::CaFile::kUnreadable:
      outputVerbose(o, "Extra CA file unreadable: %s.\n", net_->ca_file().c_str());
      break;
    case platform::CurlNetSetup::CaFile::kNoCertificate:
      outputVerbose(o, "Extra CA file holds no certificate: %s.\n", net_->ca_file().c_str());
      break;
    default:
      break;
  }
  FileInfo info;
  int failed = 0;
  while (!fetchFileInfo(o->url, info)) {
    outputVerbose(o, "Fetching file size failed, retry...\n");
    if (++failed > o->fetch_file_info_retry_times || stopRequested()) {
      outputVerbose(o, "Fetch file size failed.\n");
      return FETCH_FILE_INFO_FAILED;
    }
  }
  outputVerbose(o, "File size: %lld.\n", static_cast<long long>(info.content_length));

  if (info.content_length == 0)
    return createFixedSizeFile(o->target_file_path, 0) ? SUCCESSED : CREATE_TARGET_FILE_FAILED;

  outputVerbose(o, "Content MD5: %s.\n", info.content_md5.c_str());
  outputVerbose(o, "Redirect URL: %s.\n", info.redirect_url.c_str());
  slice_manager_ = std::make_shared<SliceManager>(o, info.redirect_url);
  slice_manager_->setNetSetup(net_);
  slice_manager_->setValidators(info.etag, info.last_modified);
  slice_manager_->setContentType(info.content_type);
  slice_manager_->removeIndexLeftovers();
  has_slice_manager_ = true;

  Result loaded = slice_manager_->loadExistSlice(info.content_length, info.content_md5);
  if (loaded != SUCCESSED) {
    if (loaded != OPEN_INDEX_FILE_FAILED) outputVerbose(o, "Resume index not used: %s.\n", resultName(loaded));
    slice_manager_->setFileSize(info.content_length);
    slice_manager_->setContentMd5(info.content_md5);
    Result made = slice_manager_->makeSlices(info.accept_ranges);
    if (made != SUCCESSED) return made;
  }

  if (slice_manager_->checkFileHash(false) == SUCCESSED) {
    outputVerbose(o, "All of slices have been downloaded.\n");
    return slice_manager_->finishDownload(false);
  }

  auto& slices = slice_manager_->slices();
  int64_t waiting = 0;
  {
    std::lock_guard lk(slice_manager_->stateMutex());
    for (auto& s : slices)
      if ((s->end() == -1 || s->end() - s->begin() + 1 != s->bytes()) && s->statusLocked() == IDLE) ++waiting;
  }
  const int64_t workers = std::min<int64_t>(o->thread_num, waiting);

  // One multi handle per receive thread, each with its share of the thread count.
  const int receiver_count = ReceiverCount(o->thread_num, workers, std::thread::hardware_concurrency());
  for (int i = 0; i < receiver_count; ++i) {
    auto r = std::make_unique<Receiver>();
    r->multi = curl_multi_init();
    if (!r->multi) {
      outputVerbose(o, "curl_multi_init failed.\n");
      releaseReceivers();
      return INIT_CURL_MULTI_FAILED;
    }
    receivers_.push_back(std::move(r));
  }

  // Every slice gets the same share of the cache: at most `workers` transfers run at once,
  // so the shares never add up to more than the cache, and the buffers of ended transfers
  // fit the next ones as they are.
  cache_per_slice_ = o->disk_cache_size;
  int64_t speed_per_slice = o->max_speed;
  if (workers > 0) {
    cache_per_slice_ = o->disk_cache_size / workers;
    speed_per_slice = o->max_speed == -1 ? -1 : o->max_speed / workers;
  }
  outputVerbose(o, "Disk cache per slice: %lld.\n", static_cast<long long>(cache_per_slice_));
  outputVerbose(o, "Max speed per slice: %lld.\n", static_cast<long long>(speed_per_slice));

  if (o->thread_num < 1) {
    outputVerbose(o, "No available slice.\n");
    releaseReceivers();
    return UNKNOWN_ERROR;
  }

  // The receive threads come first and wait for their first transfers: a receiver whose
  // thread cannot be had is dropped before it gets any.
  size_t spawned = 0;
  for (auto& r : receivers_) {
    Receiver* receiver = r.get();
    const int error = platform::TryStartThread(r->thread, "davor.receive", [this, receiver] {
      {
        std::unique_lock lk(done_mu_);
        done_cv_.wait(lk, [this] { return go_ != 0; });
        if (go_ < 0) return;
      }
      receive(*receiver);
    });
    if (error) {
      outputVerbose(o, "Receive thread not started: %s.\n", platform::ThreadStartErrorText(error).c_str());
      break;
    }
    ++spawned;
  }
  while (receivers_.size() > spawned) {
    curl_multi_cleanup(receivers_.back()->multi);
    receivers_.pop_back();
  }
  if (receivers_.empty()) {
    outputVerbose(o, "No available slice.\n");
    return UNKNOWN_ERROR;
  }
  // Each receiver's share of the thread count; together they make the thread count.
  for (size_t i = 0; i < receivers_.size(); ++i) {
    const size_t n = receivers_.size();
    receivers_[i]->quota = static_cast<int>(o->thread_num / n + (i < o->thread_num % n ? 1 : 0));
  }

  // The first transfers, dealt out to the receivers in turn.
  int started = 0;
  std::vector<int> load(receivers_.size(), 0);
  size_t next = 0;
  while (started < o->thread_num) {
    Slice* s = nullptr;
    {
      std::lock_guard lk(slice_manager_->stateMutex());
      for (auto& candidate : slices)
        if (candidate->statusLocked() == IDLE) {
          s = candidate.get();
          s->setStatusLocked(STARTING);
          break;
        }
    }
    if (!s) break;
    while (load[next] >= receivers_[next]->quota) next = (next + 1) % receivers_.size();
    Result r = s->start(receivers_[next]->multi, cache_per_slice_, speed_per_slice);
    if (r != SUCCESSED) {
      outputVerbose(o, "Slice<%d> start downloading failed: %s.\n", s->index(), resultName(r));
      releaseReceivers();
      return r;
    }
    outputVerbose(o, "Slice<%d> start downloading.\n", s->index());
    ++load[next];
    next = (next + 1) % receivers_.size();
    ++started;
  }
  if (started == 0) {
    outputVerbose(o, "No available slice.\n");
    releaseReceivers();
    return UNKNOWN_ERROR;
  }

  // The reporters are part of the run (the owner's watchdog lives on the speed reports): a
  // run that cannot have their threads fails before any byte is received.
  int reporter_error = 0;
  const char* reporter = "";
  if (o->progress_callback) {
    progress_handler_ = std::make_shared<ProgressHandler>(o, slice_manager_);
    if ((reporter_error = progress_handler_->startError())) reporter = "Progress";
  }
  if (o->speed_callback && !reporter_error) {
    speed_handler_ = std::make_shared<SpeedHandler>(slice_manager_->getDownloadedSize(), o, slice_manager_);
    if ((reporter_error = speed_handler_->startError())) reporter = "Speed";
  }
  if (reporter_error) {
    outputVerbose(o, "%s thread not started: %s.\n", reporter, platform::ThreadStartErrorText(reporter_error).c_str());
    releaseReceivers();
    return UNKNOWN_ERROR;
  }

  for (auto& r : receivers_) {
    long timeout_ms = -1;
    curl_multi_timeout(r->multi, &timeout_ms);
    if (timeout_ms < 1)
      timeout_ms = 100;
    else if (timeout_ms >= 2000)
      timeout_ms = 1000;
    r->timeout_ms = timeout_ms;
  }

  outputVerbose(o, "Start downloading.\n");
  {
    std::lock_guard lk(done_mu_);
    receiving_ = static_cast<int>(receivers_.size());
    go_ = 1;
  }
  done_cv_.notify_all();

  // While the receivers transfer: the slices' caches and the resume index are saved every
  // interval (not while paused or once stopped: the end of the run saves them then).
  int64_t last_save = NowMs();
  {
    std::unique_lock lk(done_mu_);
    for (;;) {
      const int64_t due = last_save + o->timings.index_save_interval_ms;
      done_cv_.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(0, due - NowMs())),
                        [this] { return receiving_ == 0; });
      if (receiving_ == 0) break;
      if (NowMs() < due) continue;
      if (!paused_.load() && !stopRequested()) {
        lk.unlock();
        slice_manager_->flushAllSlices();
        slice_manager_->flushIndexFile();
        lk.lock();
      }
      last_save = NowMs();
    }
  }
  for (auto& r : receivers_) r->thread.join();

  outputVerbose(o, "Downloading end.\n");
  Result result = slice_manager_->finishDownload(true);
  releaseReceivers();
  state_ = STOPPED;
  if (out_of_memory_ && result != SUCCESSED) {
    outputVerbose(o, "Out of memory.\n");
    result = UNKNOWN_ERROR;
  }
  if (result == SUCCESSED) outputVerbose(o, "All success!\n");
  return result;
}

int ReceiverCount(int thread_num, int64_t workers, unsigned cores) {
  int64_t n = std::min<int64_t>({kMaxReceivers, std::max(1u, cores), thread_num, workers});
  return static_cast<int>(std::max<int64_t>(1, n));
}

void EntryHandler::releaseReceivers() {
  // Threads still waiting for their first transfers are let go without any.
  {
    std::lock_guard lk(done_mu_);
    if (go_ == 0) go_ = -1;
  }
  done_cv_.notify_all();
  for (auto& r : receivers_)
    if (r->thread.joinable()) r->thread.join();
  // Every transfer still on a multi handle leaves it before the handle goes.
  if (slice_manager_)
    for (auto& s : slice_manager_->slices())
      if (s->handle()) s->stop();
  for (auto& r : receivers_)
    if (r->multi) curl_multi_cleanup(r->multi);
  receivers_.clear();
}

void EntryHandler::receive(Receiver& r) {
  try {
    transfer(r);
  } catch (const std::bad_alloc&) {
    // Memory a callback of this thread needed (a header line, a text) cannot be had: the
    // whole run ends as a failure.
    out_of_memory_ = true;
    options_->stop_event.set();
  }
  {
    std::lock_guard lk(done_mu_);
    --receiving_;
  }
  done_cv_.notify_all();
}

void EntryHandler::transfer(Receiver& r) {
  const Options* o = options_;
  int running = 0;
  curl_multi_perform(r.multi, &running);
  bool socketless_pass = false;
  for (;;) {
    while (paused_.load() && !o->stop_event.isSet() && !UserEventSet(o)) o->stop_event.wait(o->timings.pause_step_ms);
    if (o->stop_event.isSet() || UserEventSet(o)) break;

    // Waits for the transfers' sockets, at most the wait time-out and never past libcurl's own
    // timers. A pass that finds no socket to wait on is not made to wait: libcurl is then
    // between states (a transfer that has just taken its last bytes, a new request on a
    // reused connection) and moves on at the next perform; only a second such pass in a row
    // waits.
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    int max_fd = -1;
    CURLMcode mc = curl_multi_fdset(r.multi, &read_set, &write_set, &error_set, &max_fd);
    if (mc != CURLM_OK) {
      outputVerbose(o, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
      break;
    }
    if (max_fd != -1 || socketless_pass) {
      int ready = 0;
      mc = curl_multi_poll(r.multi, nullptr, 0,
                           static_cast<int>(max_fd == -1 ? o->timings.no_socket_sleep_ms : r.timeout_ms), &ready);
      if (mc != CURLM_OK) {
        outputVerbose(o, "curl_multi_poll failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
        break;
      }
    }
    socketless_pass = max_fd == -1 && !socketless_pass;

    mc = curl_multi_perform(r.multi, &running);
    if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) break;

    if (running < r.quota) {
      checkFinishedSlices(r);
      if (Slice* s = pickSlice()) {
        Result started = startSlice(s, r.multi);
        if (running < 1) {
          if (started != SUCCESSED) {
            running = 1;
            outputVerbose(o, "Slice<%d> start downloading failed: %s.\n", s->index(), resultName(started));
          } else {
            curl_multi_perform(r.multi, &running);
            // A transfer that ended within that call is settled on the next pass; the loop
            // must not end before its slice is looked at.
            if (running < 1) running = 1;
            outputVerbose(o, "Slice<%d> start downloading.\n", s->index());
          }
        }
      }
    }
    if (!(running > 0 || paused_.load())) break;
  }
}

Result EntryHandler::startSlice(Slice* s, CURLM* multi) {
  // The speed limit is shared out among the transfers running at this moment, this one
  // included.
  int64_t speed = -1;
  if (options_->max_speed != -1) {
    int64_t running = 0;
    {
      std::lock_guard lk(slice_manager_->stateMutex());
      for (auto& other : slice_manager_->slices())
        if (other.get() != s && other->statusLocked() == SLICE_DOWNLOADING) ++running;
    }
    speed = options_->max_speed / (running + 1);
  }
  return s->start(multi, cache_per_slice_, speed);
}

Slice* EntryHandler::pickSlice() {
  auto& slices = slice_manager_->slices();
  Slice* open = nullptr;
  Slice* failed = nullptr;
  {
    std::lock_guard lk(slice_manager_->stateMutex());
    for (auto& s : slices)
      if (s->statusLocked() == IDLE) {
        s->setStatusLocked(STARTING);
        return s.get();
      }
    for (auto& s : slices) {
      if (s->statusLocked() != FAILED) continue;
      // Still being stopped by its receiver, which looks again right after.
      if (s->inTransferLocked()) return nullptr;
      if (s->failedTimesLocked() >= options_->slice_max_failed_times) return nullptr;
      s->setStatusLocked(STARTING);
      failed = s.get();
      break;
    }
    if (!failed) {
      // A slice being started or transferred by any receiver holds the rest back.
      for (auto& s : slices)
        if (s->statusLocked() == SLICE_DOWNLOADING || s->statusLocked() == STARTING || s->inTransferLocked())
          return nullptr;
      for (auto& s : slices)
        if (s->statusLocked() == ENDED_OPEN) {
          open = s.get();
          break;
        }
    }
  }
  // Texts and checks that report are made outside the state lock.
  if (failed) {
    outputVerbose(options_, "Re-download slice<%d>.\n", failed->index());
    return failed;
  }
  if (!open) return nullptr;
  // Only a download without ranges has an open slice: it is the run's one slice, and no
  // other receiver looks at it while nothing transfers.
  if (slice_manager_->fileSize() == -1 || slice_manager_->checkFileHash(false) == SUCCESSED) {
    open->setStatus(COMPLETED);
    return nullptr;
  }
  // A transfer without ranges that ended with the wrong size starts over from the first
  // byte, a bounded number of times.
  {
    std::lock_guard lk(slice_manager_->stateMutex());
    if (open->failedTimesLocked() >= options_->slice_max_failed_times) return nullptr;
    open->addFailureLocked();
    open->setStatusLocked(STARTING);
  }
  open->dropBytes();
  outputVerbose(options_, "Re-download slice<%d>.\n", open->index());
  return open;
}

void EntryHandler::checkFinishedSlices(Receiver& r) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(r.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURLcode code = msg->data.result;
    char* user = nullptr;
    if (curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &user) != CURLE_OK || !user) continue;
    Slice* s = reinterpret_cast<Slice*>(user);
    int status;
    if (code != CURLE_OK) {
      // Cut short only because the server sent more than the range: the range is whole.
      status = s->overflowed() && s->isComplete() ? COMPLETED : FAILED;
      if (status == FAILED)
        outputVerbose(options_, "Slice<%d> download failed %ld(%s).\n", s->index(), static_cast<long>(code),
                      curl_easy_strerror(code));
    } else if (s->end() != -1) {
      status = s->bytes() == s->end() - s->begin() + 1 ? COMPLETED : FAILED;
      if (status == FAILED)
        outputVerbose(options_, "Slice<%d> ended incomplete: %lld/%lld.\n", s->index(),
                      static_cast<long long>(s->bytes()), static_cast<long long>(s->end() - s->begin() + 1));
    } else {
      status = ENDED_OPEN;
    }
    {
      std::lock_guard lk(slice_manager_->stateMutex());
      s->setStatusLocked(status);
      if (status == FAILED) s->addFailureLocked();
    }
    s->stop();
  }
}

// ---- File-information probe -------------------------------------------------------------

size_t EntryHandler::writeBodyCallback(char*, size_t size, size_t count, void*) { return size * count; }

size_t EntryHandler::writeHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* info = static_cast<FileInfo*>(user);
  size_t n = size * count;
  if (!info) return static_cast<size_t>(-1);
  try {
    readHeaderLine(std::string_view(data, n), *info);
  } catch (const std::bad_alloc&) {
    return 0;  // nothing may leave a libcurl callback: the probe fails instead
  }
  return n;
}

void EntryHandler::readHeaderLine(std::string_view line, FileInfo& info) {
  // Each response (redirects included) starts with its status line; its headers replace
  // whatever an earlier response said.
  if (line.rfind("HTTP/", 0) == 0) {
    info.content_length = -1;
    info.content_md5.clear();
    info.accept_ranges = true;
    info.etag.clear();
    info.last_modified.clear();
    info.content_type.clear();
    return;
  }
  size_t sep = line.find(": ");
  if (sep == std::string_view::npos) return;
  std::string name = platform::ToLowerAscii(line.substr(0, sep));
  std::string_view value = line.substr(sep + 2);
  // The value ends before the line end, CR LF or a bare LF (which HTTP readers accept too).
  if (value.ends_with('\n')) value.remove_suffix(value.ends_with("\r\n") ? 2 : 1);
  if (name == "content-length") {
    // Like the runtime's 64-bit text-to-number: blanks before the number are skipped (a
    // header may carry more than one space after its colon), then a sign and the leading
    // digits; a number past the 64-bit range stays at its limit.
    int64_t v = 0;
    size_t i = 0;
    bool neg = false;
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) neg = value[i++] == '-';
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
      int digit = value[i] - '0';
      if (v > (INT64_MAX - digit) / 10) {
        v = INT64_MAX;
        break;
      }
      v = v * 10 + digit;
    }
    info.content_length = neg ? -v : v;
  } else if (name == "content-md5") {
    info.content_md5 = value;
  } else if (name == "etag") {
    info.etag = value;
  } else if (name == "last-modified") {
    info.last_modified = value;
  } else if (name == "content-type") {
    info.content_type = value;
  } else if (name == "accept-ranges") {
    if (value.size() == 4 && platform::EqualsNoCase(value, "none")) info.accept_ranges = false;
  }
}

int EntryHandler::probeProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Ends a probe in progress as soon as the run is stopped.
  return static_cast<EntryHandler*>(user)->stopRequested() ? 1 : 0;
}

bool EntryHandler::fetchFileInfo(const std::string& url, FileInfo& info) {
  const Options* o = options_;
  if (!o) return false;
  if (!probe_curl_) probe_curl_ = std::make_shared<ScopedCurl>();
  CURL* curl = probe_curl_->get();
  if (!curl) return false;
  curl_easy_reset(curl);

  CURLcode rc;
  auto text = [&](const char* what) {
    outputVerbose(o, "curl_easy_setopt(curl, %s) failed, return: %ld.\n", what, static_cast<long>(rc));
  };
  if ((rc = curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L))) text("CURLOPT_VERBOSE, 0L");
  if ((rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L))) text("CURLOPT_NOSIGNAL, 1L");
  if ((rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()))) text("CURLOPT_URL, url.c_str()");
  if (o->fetch_file_info_head) {
    if ((rc = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L))) text("CURLOPT_NOBODY, 1L");
  } else {
    if ((rc = curl_easy_setopt(curl, CURLOPT_NOBODY, 0L))) text("CURLOPT_NOBODY, 0L");
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L))) text("CURLOPT_FOLLOWLOCATION, 1L");
  if (!net_ || !net_->Apply(curl, url, [&](const char* what, CURLcode code) {
        rc = code;
        text(what);
      }))
    return false;
  if ((rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o->network_conn_timeout))))
    text("CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout");
  if ((rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBodyCallback)))
    text("CURLOPT_WRITEFUNCTION, __WriteBodyCallback");
  if ((rc = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeaderCallback)))
    text("CURLOPT_HEADERFUNCTION, __WriteHeaderCallback");
  if ((rc = curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&info))))
    text("CURLOPT_HEADERDATA, (void*)&fileInfo");
  if (!o->proxy.empty() && (rc = curl_easy_setopt(curl, CURLOPT_PROXY, o->proxy.c_str())))
    text("CURLOPT_PROXY, options_->proxy.c_str()");
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, probeProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_slist* headers = nullptr;
  for (const auto& [key, value] : o->http_headers) {
    std::string line = key + ": " + value;
    if (curl_slist* l = curl_slist_append(headers, line.c_str())) headers = l;
  }
  if (headers && (rc = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers))) text("CURLOPT_HTTPHEADER, headerChunk");

  rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (headers) curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    outputVerbose(o, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
    return false;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    info.redirect_url = effective;
  long code = 0;
  if ((rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code)) != CURLE_OK) {
    outputVerbose(o, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
                  curl_easy_strerror(rc));
    return false;
  }
  if (code == 200 || code == 350) return true;
  outputVerbose(o, "HTTP response code error, code: %ld.\n", code);
  return false;
}

}  // namespace davor
