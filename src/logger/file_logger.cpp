#include "src/logger/file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace {

constexpr size_t kBannerRule = 65;

uint32_t ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
}

// True when something stands at the host path that is not a real folder (a link counts as
// not a folder, so it is removed rather than followed).
bool NonFolderAt(const std::string& host, bool* exists) {
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    *exists = false;
    return false;
  }
  *exists = true;
  return !S_ISDIR(st.st_mode);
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
  const std::string host = platform::HostPath(log_path_);
  // No O_TRUNC here: the file is checked before anything in it changes. O_NOFOLLOW refuses
  // a link at the path; O_NONBLOCK keeps a planted FIFO from blocking the open.
  const int fd = ::open(host.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                            ((mode & std::ios::app) ? O_APPEND : 0),
                        0600);
  if (fd < 0) return false;
  struct stat st;
  // Only our own plain file with a single name: a hard link planted at the path would
  // otherwise make the log write into (or truncate) the file it points to.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const bool truncate = (mode & std::ios::trunc) || !(mode & (std::ios::app | std::ios::in));
  if (truncate && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileLogger::Start(std::string_view name, std::ios::openmode mode) {
  std::call_once(start_once_, [&] {
    const std::string folder =
        platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "Veltrix\\Morvane");
    bool exists = false;
    if (NonFolderAt(platform::HostPath(folder), &exists)) {
      platform::RemoveTree(folder);  // does not follow links
      exists = false;
    }
    if (!exists) platform::CreateDirectories(folder);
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
      queue_.push_back(fmt::format("\n\n{}\n{}[{}.{}] log start", std::string(kBannerRule, '='),
                                   FormatLogTimestamp(), CurrentLogThreadId(), ProcessId()));
    }
    writer_ = std::thread([this] { WriterLoop(); });
  });
}

void FileLogger::QueueLine(const LogLocation& where, uint32_t thread_id, std::string_view message) {
  std::string line = fmt::format("{}[{}.{}][{}]: {}", FormatLogTimestamp(), thread_id, ProcessId(),
                                 LogFunctionName(where.function_name ? where.function_name : ""),
                                 message);
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void FileLogger::Enqueue(std::string line) {
  if (!running_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void FileLogger::WriteLine(const std::string& line) {
  if (fd_ < 0) return;
  std::string out = line;
  out.push_back('\n');
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = ::write(fd_, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or a vanished file: the line is lost, the log keeps running
    }
    off += static_cast<size_t>(n);
  }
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
  const bool open = fd_ >= 0;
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
  ::close(fd_);
  fd_ = -1;
}
