// The libcurl transports: the back-end POST (CurlPost, and its core CurlPerformPost for a
// caller's own header list), the file download (CurlDownloadToFile) and the multipart upload
// (CurlUploadFile). libcurl is the first choice of every caller; the WinHTTP pair
// (winhttp_client.h) is the fallback.
//
// Each call is synchronous on the caller's thread, uses its own easy handle, verifies TLS
// (peer and host, with the deployment's CAs, platform/net/curl_setup.h), honours the
// resolver override of the settings, fills one HttpResponse and reports one "cgi_monitor"
// event (except when a local file cannot be opened or read: then no transfer is made).
// Nothing is shared between calls, so any thread may call. libcurl's global initialisation
// belongs to the process start.
//
// Bounds: a connect or total time-out of 0 is the product's default (http_timings.h), so no
// call waits without end for a back end that stalls.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/http_response.h"

namespace morvane_report {


// POST of `body` with the header lines "Content-Type: " (none is sent), "Content-Length: N"
// and "Ual-Access-Businessid: pc_ovk"; follows redirects. A reply body past
// kMaxReplyBodyBytes or a header block past kMaxReplyHeaderBytes (http_response.h) ends the
// call with libcurl's write error (23).
HttpResponse CurlPost(const std::string& url, const std::string& body, int connect_ms, int total_ms);
// The same with the caller's header list (borrowed, not freed).
HttpResponse CurlPerformPost(const std::string& url, curl_slist* headers, const std::string& body,
                             int connect_ms, int total_ms);
// GET of `url` into the file at `path` (a Windows path), created or truncated. Redirects
// are not followed; the body of a 3xx answer is not written. A file that cannot be opened
// gives the C library's error number in `error_code`, no transfer and no event; a file that
// cannot be written gives libcurl's write error. With `max_bytes` (0: none) a body longer than
// that ends the call with libcurl's file size error (63), announced or once it arrives past
// it; the file then holds no more than `max_bytes`.
HttpResponse CurlDownloadToFile(const std::string& url, const std::string& path, uint64_t max_bytes = 0);
// POST of a multipart form: "cache-control:" = "no-cache", "content-type:" =
// "multipart/form-data" and "file" = the whole file at `path` under the file name "data".
// A file that cannot be read gives its C library error number and no transfer; the call is
// reported as a failed "cgi_monitor" event all the same.
HttpResponse CurlUploadFile(const std::string& url, const std::string& path);

}  // namespace morvane_report
