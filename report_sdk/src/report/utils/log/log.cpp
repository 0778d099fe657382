/*
 * Implements the SDK's debug log. A LogLine collects one statement's text and, on Finish, queues
 * it through Logger::Instance, which creates the single Logger held by a function-local Holder on
 * first use. Write pushes a LogRecord under mu_. The writer thread in WriteLoop swaps out the
 * whole queue, formats and appends it outside the lock, and rotates the file once it grows past
 * rotate_bytes_. Logging ends on g_disabled, set by DisableLogging, or on g_stopped, set when the
 * Holder is destroyed at process end; from then on Instance returns null.
 */
#include "report_sdk/src/report/utils/log/log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "platform/resources/resources.h"

namespace Tolvex {

namespace {

std::atomic<bool> g_disabled{false};
std::atomic<bool> g_stopped{false};

struct Holder {
  // The writer's last lines at process end go through the platform layer, whose state must
  // therefore be made first and so outlive the holder.
  Holder() { (void)platform::MachineRoot(); }
  std::mutex mu;
  std::unique_ptr<Logger> logger;
  std::string path_override;
  ~Holder() {
    // Set first so Instance returns null from now on instead of making a new logger. The logger is
    // destroyed outside mu, so its join, which waits for the last batch and " End...", does not
    // hold the mutex Instance takes.
    g_stopped = true;
    std::unique_ptr<Logger> l;
    {
      std::lock_guard lk(mu);
      l = std::move(logger);
    }
  }
};

Holder& H() {
  static Holder h;
  return h;
}

// Uses the folder of the module's Windows path, so "C:\app\x.exe" gives
// "C:\app\tolvex_report.log"; a path with no backslash is used whole as the folder.
std::string DefaultLogPath() {
  std::string win = platform::ModuleFilePath();
  if (win.empty()) win = "Z:\\tmp\\unknown";
  auto cut = win.rfind('\\');
  return (cut == std::string::npos ? win : win.substr(0, cut)) + "\\tolvex_report.log";
}

// kLogTrace, kLogInfo and any unknown level all print as "Info".
const char* LevelName(int32_t level) {
  switch (level) {
    case kLogWarn: return "Warn";
    case kLogError: return "Error";
    default: return "Info";
  }
}

std::string BaseName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

uint32_t ThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // namespace

void DisableLogging() { g_disabled = true; }
bool LoggingEnabled() { return !g_disabled && !g_stopped; }

LocalTimeMs LocalTimeNow() {
  using namespace std::chrono;
  // One clock read feeds both the broken-down seconds and the millisecond field, so the two agree.
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm{};
  localtime_r(&secs, &tm);
  LocalTimeMs t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day_of_week = tm.tm_wday + 1;
  t.day = tm.tm_mday;
  t.day_of_year = tm.tm_yday + 1;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  t.epoch_ms = ms;
  return t;
}

std::string FormatTimestamp(const LocalTimeMs& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.millisecond);
}

Logger* Logger::Instance() {
  auto& h = H();
  std::lock_guard lk(h.mu);
  if (g_stopped) return nullptr;
  if (!h.logger) h.logger = std::make_unique<Logger>(h.path_override.empty() ? DefaultLogPath() : h.path_override);
  return h.logger.get();
}

void Logger::Rotate(const std::string& log_path) {
  std::string bak = log_path + ".bak";
  if (platform::PathExists(bak)) platform::DeleteFileAt(bak);
  platform::MoveFileTo(log_path, bak, false);
}

Logger::Logger(std::string log_path, uint64_t rotate_bytes)
    : path_(std::move(log_path)), rotate_bytes_(rotate_bytes) {
  if (const int error = platform::TryStartThread(writer_, "report.log_writer", [this] { WriteLoop(); })) {
    // Without its writer the log takes no more lines; this one says why, written here.
    std::lock_guard lk(mu_);
    stopped_ = true;
    platform::File file;
    file.Open(path_, platform::File::Mode::kAppend);
    std::deque<std::unique_ptr<LogRecord>> why;
    why.push_back(std::make_unique<LogRecord>(LogRecord{kLogError, __FILE__, "Tolvex::Logger::Start", __LINE__,
                                                        ThreadId(), LocalTimeNow(),
                                                        "log writer thread not started: " +
                                                            platform::ThreadStartErrorText(error)}));
    WriteRecords(file, why);
    return;
  }
  Write(kLogTrace, __FILE__, "Tolvex::Logger::Start", __LINE__, ThreadId(), "Start...");
}

Logger::~Logger() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so the writer, which checks stopped_ under the same lock, cannot miss it
    // between its check and its wait.
    stopped_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Logger::Write(int32_t level, std::string_view file, std::string_view function, int32_t line,
                   uint32_t thread_id, std::string text) {
  auto r = std::make_unique<LogRecord>();
  r->level = level;
  // Names are cut to 259 characters, and the record is built before mu_ is taken, so the lock
  // covers only the push.
  r->file = std::string(file.substr(0, 259));
  r->function = std::string(function.substr(0, 259));
  r->line = line;
  r->thread_id = thread_id;
  r->time = LocalTimeNow();
  r->text = std::move(text);
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;  // no writer takes it any more
    queue_.push_back(std::move(r));
  }
  cv_.notify_one();
}

void Logger::WriteRecords(platform::File& file,
                          const std::deque<std::unique_ptr<LogRecord>>& records) {
  if (!file.is_open()) return;
  for (const auto& r : records) {
    std::string head = fmt::format(" [tid={}][{}][{}:{}@:{}] ", r->thread_id, LevelName(r->level),
                                   BaseName(r->file), r->function, r->line);
    // Only the header is capped at 511 characters; the text is written whole, as in "<timestamp>
    // [tid=7][Warn][log.cpp:Start@:271] text".
    if (head.size() > 511) head.resize(511);
    std::string line = FormatTimestamp(r->time) + head + r->text + "\n";
    file.Write(line.data(), line.size());
  }
}

void Logger::WriteLoop() {
  platform::File file;
  file.Open(path_, platform::File::Mode::kAppend);
  std::deque<std::unique_ptr<LogRecord>> batch;
  for (;;) {
    bool stop;
    {
      std::unique_lock lk(mu_);
      while (!stopped_ && queue_.empty()) cv_.wait_for(lk, std::chrono::seconds(1));
      // Taking the whole queue at once holds mu_ only for the swap; batch is empty here, so queue_
      // is left empty.
      batch.swap(queue_);
      // Records queued before stopped_ was set are in this batch and are still written before the
      // loop ends.
      stop = stopped_;
    }
    WriteRecords(file, batch);
    if (stop) break;
    if (file.is_open()) {
      // Appends always land at the end, so the file's size is where the next line goes.
      if (auto size = file.Size(); size && *size > rotate_bytes_) {
        file.Close();
        Rotate(path_);
        file.Open(path_, platform::File::Mode::kCreateTruncate);
      }
    }
    // Needed before the next swap; otherwise the written records would go back into queue_ and be
    // written again.
    batch.clear();
  }
  if (file.is_open()) {
    std::string end = FormatTimestamp(LocalTimeNow()) + " End...\n";
    file.Write(end.data(), end.size());
    file.Close();
  }
  // Checked again after " End..." so a log that grew past the limit in its last batch is moved to
  // the backup before the writer exits.
  if (auto size = platform::FileSize(path_); size && *size > rotate_bytes_) Rotate(path_);
}

LogLine::LogLine(int32_t level, const char* file, const char* function, int line)
    : on_(LoggingEnabled()), level_(level), file_(file), function_(function), line_(line) {
  if (on_) text_.reserve(512);
}

LogLine& LogLine::AppendText(const char* text) {
  if (on_ && text) text_ += text;
  return *this;
}

LogLine& LogLine::AppendString(std::string_view text) {
  if (on_) text_.append(text);
  return *this;
}

LogLine& LogLine::AppendNumber(int64_t value) {
  if (on_) text_ += std::to_string(value);
  return *this;
}

void LogLine::Finish() {
  // Checked again because logging may have been disabled or stopped since this statement was made.
  if (on_ && LoggingEnabled()) {
    if (Logger* l = Logger::Instance())
      l->Write(level_, file_ ? file_ : "", function_ ? function_ : "", line_, ThreadId(), std::move(text_));
  }
  // Leaves the object off with its buffer freed, so the destructor's later Finish does nothing.
  on_ = false;
  std::string().swap(text_);
}

namespace testing {
void ResetLogger(const std::string& log_path) {
  auto& h = H();
  std::unique_ptr<Logger> old;
  {
    std::lock_guard lk(h.mu);
    old = std::move(h.logger);
    h.path_override = log_path;
  }
  // Destroyed outside h.mu; this joins the old writer, which writes " End..." first.
  old.reset();
  g_disabled = false;
  g_stopped = false;
}
}  // namespace testing

}  // namespace Tolvex
