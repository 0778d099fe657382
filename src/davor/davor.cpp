#include "src/davor/davor.h"

#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "src/davor/entry_handler.h"

namespace davor {

namespace {

const char* const kResultNames[kResultCount] = {
    "SUCCESSED",
    "UNKNOWN_ERROR",
    "INVALID_URL",
    "INVALID_INDEX_FORMAT",
    "INVALID_TARGET_FILE_PATH",
    "INVALID_THREAD_NUM",
    "INVALID_HASH_POLICY",
    "INVALID_SLICE_POLICY",
    "INVALID_NETWORK_CONN_TIMEOUT",
    "INVALID_NETWORK_READ_TIMEOUT",
    "INVALID_FETCH_FILE_INFO_RETRY_TIMES",
    "ALREADY_DOWNLOADING",
    "CANCELED",
    "RENAME_TMP_FILE_FAILED",
    "OPEN_INDEX_FILE_FAILED",
    "TMP_FILE_EXPIRED",
    "INIT_CURL_FAILED",
    "INIT_CURL_MULTI_FAILED",
    "SET_CURL_OPTION_FAILED",
    "ADD_CURL_HANDLE_FAILED",
    "CREATE_TARGET_FILE_FAILED",
    "CREATE_TMP_FILE_FAILED",
    "OPEN_TMP_FILE_FAILED",
    "URL_DIFFERENT",
    "TMP_FILE_SIZE_ERROR",
    "TMP_FILE_CANNOT_RW",
    "FLUSH_TMP_FILE_FAILED",
    "UPDATE_INDEX_FILE_FAILED",
    "SLICE_DOWNLOAD_FAILED",
    "HASH_VERIFY_NOT_PASS",
    "CALCULATE_HASH_FAILED",
    "FETCH_FILE_INFO_FAILED",
    "REDIRECT_URL_DIFFERENT",
    "NOT_CLEARLY_RESULT",
};

// Resolves "." and ".." and folds repeated separators below the root `root` ("C:\" or
// "\\server\share\").
std::string Resolve(const std::string& root, const std::string& rest) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    std::string part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  // As Windows names them: a folder name loses one final period ("a." is "a"), and the file
  // name every trailing period and blank ("b.bin. " is "b.bin").
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string& part = parts[k];
    if (k + 1 < parts.size()) {
      if (part.size() > 1 && part.back() == '.' && part[part.size() - 2] != '.') part.pop_back();
    } else {
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
      if (part.empty()) return root;  // no file name is left
    }
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  return out;
}

}  // namespace

const char* resultName(int result) {
  return result >= 0 && result < kResultCount ? kResultNames[result] : "UNKNOWN";
}

// ---- Event ------------------------------------------------------------------------------

Event::Event(bool initially_set) : state_(std::make_shared<State>()) { state_->flag = initially_set; }

void Event::set() {
  {
    std::lock_guard lk(state_->mu);
    state_->flag = true;
  }
  state_->cv.notify_all();
}

void Event::reset() {
  {
    std::lock_guard lk(state_->mu);
    state_->flag = false;
  }
  state_->cv.notify_all();
}

bool Event::isSet() const {
  std::lock_guard lk(state_->mu);
  return state_->flag;
}

bool Event::wait(int64_t milliseconds) const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                      [&] { return state_->flag; });
  return state_->flag;
}

// ---- Utilities --------------------------------------------------------------------------

bool isValidTargetPath(const std::string& path, std::string& full_path) {
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';
  size_t slash = p.rfind('\\');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) return false;
  if (name.find_first_of("\"*/:<>?\\|") != std::string::npos) return false;

  std::string root, rest;
  if (p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    root = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])))) + ":\\";
    rest = p.substr(2);
    if (rest.empty() || rest[0] != '\\') {
      // Drive-relative ("C:name"): taken from that drive's root, as there is one current
      // folder per process here.
      std::string cwd = platform::CurrentDirectory();
      if (!cwd.empty() && platform::DriveLetter(cwd) == std::optional<char>(root[0]))
        rest = cwd.substr(2) + "\\" + rest;
    }
  } else if (p.rfind("\\\\", 0) == 0) {
    // \\server\share\...
    size_t server_end = p.find('\\', 2);
    if (server_end == std::string::npos) return false;
    size_t share_end = p.find('\\', server_end + 1);
    if (share_end == std::string::npos) return false;
    root = p.substr(0, share_end + 1);
    rest = p.substr(share_end + 1);
  } else {
    std::string cwd = platform::CurrentDirectory();
    if (cwd.size() < 3) return false;
    root = cwd.substr(0, 3);
    rest = p[0] == '\\' ? p : cwd.substr(2) + "\\" + p;
  }
  std::string full = Resolve(root, rest);
  if (full.size() <= root.size()) return false;
  full_path = full;
  return true;
}

void outputVerbose(const Options* options, const char* format, ...) {
  if (!format || !options || !options->verbose_callback) return;
  size_t size = 1024;
  for (;;) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer.get(), size, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < size) {
      try {
        options->verbose_callback(std::string(buffer.get(), static_cast<size_t>(n)));
      } catch (const std::bad_alloc&) {
        // The text is lost like one whose buffer could not be had.
      }
      return;
    }
    if (size + 1024 > 2147483647u) return;
    size += 1024;
  }
}

// ---- Davor ------------------------------------------------------------------------------

struct DavorImpl {
  Options options;
  // Guards `entry` only; never held across a wait or a callback.
  mutable std::mutex mu;
  std::shared_ptr<EntryHandler> entry;
  // Tasks delivering immediate results, joined at destruction.
  std::vector<std::future<void>> immediate;

  std::shared_ptr<EntryHandler> current() const {
    std::lock_guard lk(mu);
    return entry;
  }
};

Davor::Davor() : impl_(std::make_unique<DavorImpl>()) {
  // libcurl's global state is set up here, before any thread of a run exists: a run's
  // receive threads make easy and multi handles at once, and libcurl's implicit set-up on
  // first use is not safe from several threads.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

Davor::~Davor() {
  // A downloader that goes away ends its run instead of waiting for the whole download.
  stop();
  std::shared_ptr<EntryHandler> run;
  {
    std::lock_guard lk(impl_->mu);
    run.swap(impl_->entry);
  }
  run.reset();
  for (auto& f : impl_->immediate)
    if (f.valid()) f.wait();
}

Options& Davor::options() { return impl_->options; }

std::shared_future<Result> Davor::start(const std::string& url, const std::string& target_file_path,
                                        ResultCallback result_functor, ProgressCallback progress_functor,
                                        SpeedCallback speed_functor) {
  Result early = SUCCESSED;
  std::string full_path;
  // No reference to the current run is kept here: releasing the last one below is what
  // waits for that run's task.
  const bool busy = [&] {
    auto run = impl_->current();
    return run && run->state() != STOPPED;
  }();
  if (busy)
    early = ALREADY_DOWNLOADING;
  else if (url.empty())
    early = INVALID_URL;
  else if (!isValidTargetPath(target_file_path, full_path))
    early = INVALID_TARGET_FILE_PATH;

  if (early != SUCCESSED) {
    auto& pending = impl_->immediate;
    std::erase_if(pending, [](std::future<void>& f) {
      return !f.valid() || f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    auto promise = std::make_shared<std::promise<Result>>();
    std::shared_future<Result> future = promise->get_future().share();
    auto deliver = [promise, early, cb = std::move(result_functor)] {
      if (cb) cb(early);
      promise->set_value(early);
    };
    std::future<void> task;
    if (const int error = platform::TryStartTask(task, "davor.result", deliver)) {
      // Without a thread the result is delivered here, on the caller's thread.
      outputVerbose(&impl_->options, "Result thread not started: %s.\n", platform::ThreadStartErrorText(error).c_str());
      deliver();
    } else {
      pending.push_back(std::move(task));
    }
    return future;
  }

  // The previous run ends before the options change: a run stopped but not yet finished
  // still reads the URL, the paths and its result callback, and must not save its index
  // for, move its file onto, or report to the new run.
  std::shared_ptr<EntryHandler> previous;
  {
    std::lock_guard lk(impl_->mu);
    previous.swap(impl_->entry);
  }
  previous.reset();  // waits for the previous run's task

  size_t first = url.find_first_not_of(' ');
  size_t last = url.find_last_not_of(' ');
  Options& o = impl_->options;
  o.url = first == std::string::npos ? std::string() : url.substr(first, last - first + 1);
  o.target_file_path = full_path;
  o.result_callback = std::move(result_functor);
  o.progress_callback = std::move(progress_functor);
  o.speed_callback = std::move(speed_functor);

  // The run is visible to stop() before its task starts, so an early stop is never lost.
  auto fresh = std::make_shared<EntryHandler>(&impl_->options);
  {
    std::lock_guard lk(impl_->mu);
    impl_->entry = fresh;
  }
  return fresh->start();
}

void Davor::stop() {
  if (auto run = impl_->current()) run->requestStop();
}

void Davor::pause() {
  auto run = impl_->current();
  if (run && run->hasSliceManager()) {
    run->setPaused(true);
    run->setState(PAUSED);
  }
}

void Davor::resume() {
  auto run = impl_->current();
  if (run && run->hasSliceManager()) {
    run->setPaused(false);
    run->setState(DOWNLOADING);
  }
}

DownloadState Davor::getDownloadState() const {
  auto run = impl_->current();
  return run ? run->state() : STOPPED;
}

void Davor::setThreadNum(int n) {
  auto run = impl_->current();
  if (run && run->state() != STOPPED) return;
  if (n < 1)
    impl_->options.thread_num = 1;
  else if (n <= 100)
    impl_->options.thread_num = n;
}

}  // namespace davor
