#include "src/logger/file_logger.h"

#include <unistd.h>

#include <ctime>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"

namespace {

constexpr size_t kBannerRule = 65;

uint32_t ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
}

}  // namespace

uint32_t CurrentLogThreadId() { return static_cast<uint32_t>(::gettid()); }

std::string FormatLogTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  if (ms < 0) {  // before the epoch: borrow a second so the milliseconds stay 0..999
    secs -= seconds(1);
    ms += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03}] ", std::string_view(buf, n), ms);
}

std::string FormatLogTimestamp() { return FormatLogTimestamp(std::chrono::system_clock::now()); }

std::string_view LogFunctionName(std::string_view compiler_name) {
  if (compiler_name == "operator()") return "operator ()";
  return compiler_name;
}

FileLogger& FileLogger::Instance() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static FileLogger* instance = new FileLogger;
  return *instance;
}

FileLogger::FileLogger() = default;

FileLogger::~FileLogger() { Stop(); }

std::string FileLogger::log_path() const {
  std::lock_guard lk(mu_);
  return log_path_;
}

bool FileLogger::OpenLogFile(std::ios::openmode mode) {
  // Never emptied at the open: the file is checked before anything in it changes. A link at
  // the path is refused, and so is a FIFO or device, without blocking.
  platform::File::Options options;
  options.no_follow = true;
  options.regular_only = true;
  options.permissions = 0600;
  platform::File file;
  const auto open_mode =
      (mode & std::ios::app) ? platform::File::Mode::kAppend : platform::File::Mode::kOpenOrCreate;
  if (file.Open(log_path_, open_mode, options) != 0) return false;
  // Only our own plain file with a single name: a hard link planted at the path would
  // otherwise make the log write into (or truncate) the file it points to.
  if (!file.IsPrivateRegularFile()) return false;
  const bool truncate = (mode & std::ios::trunc) || !(mode & (std::ios::app | std::ios::in));
  if (truncate && file.Resize(0) != 0) return false;
  file_ = std::move(file);
  return true;
}

void FileLogger::Start(std::string_view name, std::ios::openmode mode) {
  std::lock_guard start_lk(start_mu_);
  if (started_) return;
  started_ = true;
  {
    const std::string folder =
        platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "Veltrix\\Morvane");
    // Anything but a real folder standing there (a file, a link even to a folder) is
    // removed, never followed; RemoveTree does nothing when the path is free.
    if (!platform::IsRealDirectory(folder)) {
      platform::RemoveTree(folder);
      platform::CreateDirectories(folder);
    }
    {
      std::lock_guard lk(mu_);
      log_path_ = platform::JoinPath(folder, std::string(name) + ".log");
    }
    OpenLogFile(mode | std::ios::out | std::ios::binary);
    // The banner goes in under the mutex together with the switch to running, so no line
    // of another thread can come before it.
    {
      std::lock_guard lk(mu_);
      running_.store(true, std::memory_order_release);
      direct_ = false;
      queue_.push_back(fmt::format("\n\n{}\n{}[{}.{}] log start", std::string(kBannerRule, '='),
                                   FormatLogTimestamp(), CurrentLogThreadId(), ProcessId()));
    }
    if (const int error = platform::TryStartThread(writer_, "log.writer", [this] { WriterLoop(); })) {
      // Without its writer the log is written by the logging threads themselves, each line
      // as it comes (under the mutex), so no line waits in a queue that nobody empties.
      std::lock_guard lk(mu_);
      direct_ = true;
      queue_.push_back(fmt::format("{}[{}.{}][Start]: log writer thread not started: {}; {}", FormatLogTimestamp(),
                                   CurrentLogThreadId(), ProcessId(), platform::ThreadStartErrorText(error),
                                   "lines are written as they come"));
      for (const auto& line : queue_) WriteLine(line);
      queue_.clear();
    }
  }
}

void FileLogger::ResetForTesting() {
  Stop();
  std::lock_guard start_lk(start_mu_);
  started_ = false;
}

void FileLogger::QueueLine(const LogLocation& where, uint32_t thread_id, std::string_view message) {
  try {
    Enqueue(fmt::format("{}[{}.{}][{}]: {}", FormatLogTimestamp(), thread_id, ProcessId(),
                        LogFunctionName(where.function_name ? where.function_name : ""), message));
  } catch (const std::bad_alloc&) {
    // A line that cannot be had is lost; the caller goes on.
  }
}

void FileLogger::Enqueue(std::string line) {
  if (!running_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(mu_);
    if (direct_) {
      // Stop clears running_ under the mutex before it closes the file.
      if (running_.load(std::memory_order_acquire)) WriteLine(line);
      return;
    }
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void FileLogger::WriteLine(const std::string& line) {
  if (!file_.is_open()) return;
  std::string out = line;
  out.push_back('\n');
  // A full disk or a vanished file loses the line; the log keeps running.
  file_.Write(out.data(), out.size());
}

void FileLogger::WriterLoop() {
  std::deque<std::string> batch;
  while (running_.load(std::memory_order_acquire)) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || !running_.load(std::memory_order_acquire); });
      batch.swap(queue_);
    }
    for (const auto& line : batch) WriteLine(line);
    batch.clear();
  }
}

void FileLogger::Stop() {
  std::lock_guard stop_lk(stop_mu_);
  const bool open = file_.is_open();
  if (open)
    Enqueue(fmt::format("{}[{}.{}] log end\n{}", FormatLogTimestamp(), CurrentLogThreadId(),
                        ProcessId(), std::string(kBannerRule, '=')));
  {
    std::lock_guard lk(mu_);
    running_.store(false, std::memory_order_release);
  }
  cv_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  if (!open) {
    std::lock_guard lk(mu_);
    queue_.clear();
    return;
  }
  std::deque<std::string> rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(queue_);
  }
  for (const auto& line : rest) WriteLine(line);
  file_.Close();
}
