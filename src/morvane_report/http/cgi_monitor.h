// CgiMonitor: every HTTP call of the transports, back-end request, download or upload,
// successful or not, becomes one "cgi_monitor" analytics event with its URL, method,
// duration and, on failure, what was sent and received.
//
// A transport makes one CgiMonitor before the call (which takes the start time) and calls
// Report once with the finished response. The event goes to the process-wide reporter
// without the installer's common parameters. Each event carries the process-wide call count
// ("1" for the first event of the process), increased atomically, so any thread may report.
// Values longer than kCgiValueLimit bytes (whole uploaded files, error pages) are cut to it
// at a character boundary, so an event always fits into one report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/morvane_report/http/http_response.h"
#include "src/morvane_report/reporter/reporter.h"

namespace morvane_report {

inline constexpr size_t kCgiValueLimit = 4096;

class CgiMonitor {
 public:
  // A download: method "Download", request body "null".
  explicit CgiMonitor(std::string url);
  // A POST or an upload: method "Post". An upload (`upload` true) fails as a download does,
  // by TransferFailed: a 3xx answer was not followed and the file went nowhere.
  CgiMonitor(std::string url, std::string body, bool upload = false);

  // Builds the parameters and reports "cgi_monitor".
  void Report(const HttpResponse& response) const;

  // The event's parameters for a call that ended at `now_ms` (milliseconds since 1970) as
  // the `count`-th event.
  ReportParams BuildParams(const HttpResponse& response, int64_t now_ms, uint64_t count) const;

  int64_t start_ms() const { return start_ms_; }

 private:
  int64_t start_ms_;
  std::string url_;
  std::string method_;
  std::string body_;
  bool moves_file_;  // a download or an upload: judged by TransferFailed
};

// Where the events go: by default Reporter::Report. Tests may set their own sink (an empty
// function restores the reporter).
using CgiMonitorSink = std::function<void(const std::string& event, const ReportParams& params)>;
void SetCgiMonitorSink(CgiMonitorSink sink);

// The text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutToLimit(std::string_view text, size_t limit);

}  // namespace morvane_report
