// FileLogger: the installer's one process log, "<name>.log" in the product's temporary
// folder (the user's temporary folder, then Veltrix\Morvane).
//
// Any thread formats its own line and queues it under the mutex; one writer thread takes
// the whole queue at once and writes it outside the mutex, so callers never wait for the
// disk. When the writer thread cannot be started, each line is written under the mutex by
// the thread that logs it. A line that cannot be formatted for want of memory is lost.
// Lines logged before Start or after Stop are dropped. The process-wide instance (Instance)
// lives until the process ends; Start runs at most once per object and there is no restart
// after Stop (ResetForTesting aside). Separate objects exist only for tests.
//
// Call sites use MORVANE_LOG("text {}", args...), which records the enclosing function's
// plain name; inside a lambda that is "operator ()".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ios>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/file.h"

// Where a log call stands; only the function name reaches the log.
struct LogLocation {
  uint32_t line = 0;
  uint32_t column = 0;
  const char* file_name = "";
  const char* function_name = "";
};

// Id of the calling thread as the log shows it.
uint32_t CurrentLogThreadId();

// "[MM-DD HH:MM:SS.mmm] " in local time, milliseconds with leading zeros.
std::string FormatLogTimestamp();
std::string FormatLogTimestamp(std::chrono::system_clock::time_point when);

// The function name as the log writes it: a function object's call operator, which the
// compiler names "operator()", appears as "operator ()".
std::string_view LogFunctionName(std::string_view compiler_name);

class FileLogger {
 public:
  static FileLogger& Instance();

  FileLogger();
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Opens "<name>.log" in the product's temporary folder with `mode` (output and binary are
  // always added; std::ios::app appends, otherwise the file is truncated) and starts the
  // writer. Runs once per object; later calls do nothing. A link or any other non-regular
  // file planted at the log's path is never followed or written: the log then runs without
  // reaching the disk, as when the file cannot be opened.
  void Start(std::string_view name, std::ios::openmode mode);
  // Queues the end banner, stops the writer, writes what is still queued and closes.
  void Stop();
  // Tests only: stops the log if it runs and lets Start run again, so that each case of a
  // test program run whole starts the process log afresh (in its own machine root).
  void ResetForTesting();

  template <typename... Args>
  void Log(fmt::format_string<Args...> format, const LogLocation& where, uint32_t thread_id,
           Args&&... args) {
    if (!running_.load(std::memory_order_acquire)) return;
    std::string message;
    try {
      message = fmt::format(format, std::forward<Args>(args)...);
    } catch (const std::exception&) {
      return;
    }
    QueueLine(where, thread_id, message);
  }
  // Same, for a format text known only at run time; a text that does not fit its arguments
  // is written as it stands.
  template <typename... Args>
  void LogRuntime(std::string_view format, const LogLocation& where, uint32_t thread_id,
                  Args&&... args) {
    if (!running_.load(std::memory_order_acquire)) return;
    std::string message;
    try {
      message = fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
    } catch (const std::exception&) {
      message.assign(format);
    }
    QueueLine(where, thread_id, message);
  }

  // Queues one finished line (the banners); dropped unless running.
  void Enqueue(std::string line);

  // Full path of the log file (a Windows path) once started.
  std::string log_path() const;
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  void QueueLine(const LogLocation& where, uint32_t thread_id, std::string_view message);
  void WriterLoop();
  void WriteLine(const std::string& line);
  bool OpenLogFile(std::ios::openmode mode);

  std::string log_path_;
  platform::File file_;  // the log file; not open when it could not be opened
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread writer_;
  std::mutex start_mu_;  // one Start at a time; taken before mu_
  bool started_ = false;  // guarded by start_mu_
  std::mutex stop_mu_;  // one Stop at a time: the writer is joined once
  std::deque<std::string> queue_;  // guarded by mu_
  bool direct_ = false;  // guarded by mu_: no writer thread, lines are written under mu_
};

// A call-site record: the format text, the calling thread and the location.
struct LogSite {
  std::string_view format;
  uint32_t thread_id = 0;
  LogLocation where;

  template <typename... Args>
  void Write(Args&&... args) const {
    FileLogger::Instance().LogRuntime(format, where, thread_id, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void operator()(Args&&... args) const {
    Write(std::forward<Args>(args)...);
  }
};

// Logs through a given logger; MORVANE_LOG uses the process-wide one. The format text is
// checked against the arguments at compile time.
#define MORVANE_LOG_TO(logger, format, ...)                                                \
  (logger).Log(format, ::LogLocation{static_cast<uint32_t>(__LINE__), 0, __FILE__, __func__}, \
               ::CurrentLogThreadId() __VA_OPT__(, ) __VA_ARGS__)
#define MORVANE_LOG(format, ...) MORVANE_LOG_TO(::FileLogger::Instance(), format __VA_OPT__(, ) __VA_ARGS__)
