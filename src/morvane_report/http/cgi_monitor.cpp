/*
 * Turns each finished HTTP call into one "cgi_monitor" event. The constructor stamps the start
 * time, and Report stamps the end, takes the next process-wide count, builds the parameters, then
 * hands them to the sink if one is set, else to the reporter. Failure details are added only for
 * failed calls, each cut to kCgiValueLimit bytes.
 */
#include "src/morvane_report/http/cgi_monitor.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "src/logger/log_text.h"

namespace morvane_report {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<uint64_t>& CallCounter() {
  // fetch_add returns the old value, so the process's first event carries count 1.
  static std::atomic<uint64_t> counter{1};
  return counter;
}

struct SinkHolder {
  std::mutex mu;
  CgiMonitorSink sink;  // guarded by mu
};

SinkHolder& Sink() {
  // The holder is never deleted, so it stays valid for reports made while other statics are being
  // destroyed.
  static SinkHolder* holder = new SinkHolder();  // used until the process ends
  return *holder;
}

}  // namespace

std::string CutToLimit(std::string_view text, size_t limit) { return CutUtf8ToLimit(text, limit); }

CgiMonitor::CgiMonitor(std::string url)
    : start_ms_(NowMs()), url_(std::move(url)), method_("Download"), body_("null"), moves_file_(true) {}

CgiMonitor::CgiMonitor(std::string url, std::string body, bool upload)
    : start_ms_(NowMs()), url_(std::move(url)), method_("Post"), body_(std::move(body)), moves_file_(upload) {}

ReportParams CgiMonitor::BuildParams(const HttpResponse& response, int64_t now_ms, uint64_t count) const {
  ReportParams params{
      {"cgi_request_url", CutToLimit(url_, kCgiValueLimit)},
      {"cgi_request_method", method_},
      {"cgi_request_comsume", std::to_string(now_ms - start_ms_)},
      {"cgi_request_result", "0"},
      {"type", "1"},
      {"count", std::to_string(count)},
  };
  // A download or an upload fails by the rule its callers apply (a 3xx answer moved no
  // file); a POST on its status and transport alone (an empty body does not count here).
  const bool failed = moves_file_ ? TransferFailed(response)
                                  : response.http_code > 399 || response.error_code != 0;
  // A successful call keeps only the six keys above; a POST answered 302 with transport code 0
  // counts as success here.
  if (!failed) return params;
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = CutToLimit(body_, kCgiValueLimit);
  params["cgi_request_http_code"] = std::to_string(response.http_code);
  params["cgi_request_error_code"] = std::to_string(response.error_code);
  params["cgi_request_response_body"] = CutToLimit(response.body, kCgiValueLimit);
  params["cgi_request_response_header"] = CutToLimit(response.headers, kCgiValueLimit);
  return params;
}

void CgiMonitor::Report(const HttpResponse& response) const {
  // The count is taken before the parameters are built, so concurrent reports each get a distinct
  // number.
  uint64_t count = CallCounter().fetch_add(1);
  ReportParams params = BuildParams(response, NowMs(), count);
  CgiMonitorSink sink;
  {
    std::lock_guard lk(Sink().mu);
    // The sink is copied under the lock and called outside it, so a sink may itself call
    // SetCgiMonitorSink without deadlock, and a concurrent reset does not disturb a call already
    // under way.
    sink = Sink().sink;
  }
  if (sink)
    sink("cgi_monitor", params);
  else
    Reporter::Instance().Report("cgi_monitor", params);
}

void SetCgiMonitorSink(CgiMonitorSink sink) {
  std::lock_guard lk(Sink().mu);
  Sink().sink = std::move(sink);
}

}  // namespace morvane_report
