// Bounds of the installer's HTTP calls. Every call has a connect and a total bound: the
// values a caller passes win; a caller that passes 0 gets these. WinHTTP calls use the
// WinHTTP time-outs and bound each request as a whole.
//
// One process-wide record with the product's values; tests shorten them. Read at the start
// of each call; any thread may read or replace it.
#pragma once

#include "platform/winhttp/winhttp.h"

namespace morvane_report {

struct HttpTimings {
  int connect_ms = 15000;           // libcurl calls without a connect bound of their own
  int post_total_ms = 60000;        // libcurl posts without a total bound of their own
  int transfer_total_ms = 1800000;  // libcurl downloads and uploads
  int transfer_stall_ms = 60000;    // ... which also end after this long without a byte
  platform::WinHttpTimeouts winhttp{0, 60000, 30000, 30000};
  int winhttp_request_total_ms = 1800000;  // one WinHTTP request, from its send to its last read
  int app_info_ms = 2000;                  // start-up's app-detail post: its connect and its total bound
};

HttpTimings GetHttpTimings();
void SetHttpTimings(const HttpTimings& timings);

}  // namespace morvane_report
