// The report SDK's own debug log, "tolvex_report.log" beside the executable.
//
// Log statements are LogLine objects on the caller's stack (TOLVEX_LOG): they collect one
// line and hand it to Tolvex::Logger when they end. The logger is a process-wide singleton
// created by the first statement made while logging is on; its one writer thread formats
// and writes the records, rotates the file to "<log>.bak" past 8 MiB and, at process end,
// writes " End..." and closes. DisableLogging (the SDK's set-up without debug mode) turns
// every later statement into a no-op for the rest of the process. Any thread may log; the
// logger's mutex is held only to queue or to take the queue, never while writing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/file.h"

namespace Tolvex {

enum LogLevel : int32_t { kLogTrace = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

void DisableLogging();
bool LoggingEnabled();

struct LocalTimeMs {
  int year = 0, month = 0, day_of_week = 0, day = 0, day_of_year = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int64_t epoch_ms = 0;
  int valid = 1;
};
LocalTimeMs LocalTimeNow();
// "%04d-%02d-%02d %02d:%02d:%02d:%03d", e.g. 2026-12-10 22:19:18:123.
std::string FormatTimestamp(const LocalTimeMs& t);

struct LogRecord {
  int32_t level = 0;
  std::string file;      // at most 259 characters
  std::string function;  // at most 259 characters
  int32_t line = 0;
  uint32_t thread_id = 0;
  LocalTimeMs time;
  std::string text;
};

class Logger {
 public:
  static constexpr uint64_t kRotateBytes = 0x800000;  // 8 MiB

  // The process-wide logger, started at the first call; null once the process is ending.
  static Logger* Instance();
  // Moves the log at `log_path` (a Windows path) to "<log_path>.bak", replacing an older
  // backup; failures are ignored.
  static void Rotate(const std::string& log_path);

  // Starts the writer on `log_path` (a Windows path) and queues "Start...". When the writer
  // cannot be started, one line saying so is written at once and later lines are dropped.
  explicit Logger(std::string log_path, uint64_t rotate_bytes = kRotateBytes);
  ~Logger();  // stops the writer after its last batch; it writes " End..."
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(int32_t level, std::string_view file, std::string_view function, int32_t line,
             uint32_t thread_id, std::string text);
  const std::string& path() const { return path_; }

 private:
  void WriteLoop();
  void WriteRecords(platform::File& file, const std::deque<std::unique_ptr<LogRecord>>& records);

  std::string path_;
  uint64_t rotate_bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<LogRecord>> queue_;
  bool stopped_ = false;  // guarded by mu_; also set when there is no writer
  std::thread writer_;
};

// One log statement; hands its line to the logger when it goes out of scope.
class LogLine {
 public:
  LogLine(int32_t level, const char* file, const char* function, int line);
  ~LogLine() { Finish(); }
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& AppendText(const char* text);
  LogLine& AppendString(std::string_view text);
  LogLine& AppendNumber(int64_t value);
  void Finish();

 private:
  bool on_;
  int32_t level_;
  const char* file_;
  const char* function_;
  int line_;
  std::string text_;
};

namespace testing {
// Stops the current logger (it writes " End..."), clears the disabled flag and makes the
// next log statement start a logger on `log_path` (empty: beside the executable).
void ResetLogger(const std::string& log_path);
}  // namespace testing

}  // namespace Tolvex

#define TOLVEX_LOG(level, function) ::Tolvex::LogLine((level), __FILE__, (function), __LINE__)
