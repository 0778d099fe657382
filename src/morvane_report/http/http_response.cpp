/*
 * Implements the two failure checks on HttpResponse and keeps the process-wide HttpTimings record
 * behind one mutex, so a reader always gets a whole copy and a writer replaces it whole.
 */
#include "src/morvane_report/http/http_response.h"

#include <mutex>

#include "src/morvane_report/http/http_timings.h"

namespace morvane_report {

bool PostFailed(const HttpResponse& response) {
  return response.http_code > 399 || response.error_code != 0 || response.body.empty();
}

bool TransferFailed(const HttpResponse& response) {
  // For example, a 302 with no error fails here, while PostFailed passes it when its body is not
  // empty.
  return response.http_code > 399 || response.error_code != 0 ||
         (response.http_code >= 300 && response.http_code < 400);
}

namespace {

std::mutex& TimingsMutex() {
  static std::mutex mu;
  return mu;
}

HttpTimings& Timings() {
  static HttpTimings timings;  // guarded by TimingsMutex()
  return timings;
}

}  // namespace

HttpTimings GetHttpTimings() {
  std::lock_guard lk(TimingsMutex());
  return Timings();
}

void SetHttpTimings(const HttpTimings& timings) {
  std::lock_guard lk(TimingsMutex());
  Timings() = timings;
}

}  // namespace morvane_report
