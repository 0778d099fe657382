// The WinHTTP transports, the fallback of every caller after a failed libcurl call:
// WinHttpPostJson (the back-end POST) and WinHttpGet (a download), both resting on
// WinHttpClient, one request over the platform's WinHTTP (platform/winhttp/winhttp.h).
//
// A request that cannot be sent turns to the user's Internet proxy settings: an automatic
// configuration script is asked for the request's proxy (and, when it names one, the request
// is sent again at once through it), or a named proxy server is set for the next attempt; up
// to 3 attempts. The user agent is "morvane_install"; time-outs and the bound of a whole
// request come from http_timings.h. TLS is always verified.
//
// Each call is synchronous on the caller's thread and owns its WinHttpClient; any thread may
// call. Each transport reports one "cgi_monitor" event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/winhttp/winhttp.h"
#include "src/morvane_report/http/http_response.h"

namespace morvane_report {

inline constexpr const char* kWinHttpUserAgent = "morvane_install";

class WinHttpClient {
 public:
  using ProgressCallback = std::function<void(double percent)>;

  explicit WinHttpClient(std::string url, ProgressCallback progress = {});
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  void set_data(std::string data) { data_ = std::move(data); }
  // CR LF terminated "Name: value" lines, added once to the request.
  void set_additional_headers(std::string headers) { additional_headers_ = std::move(headers); }

  // The body goes to the file at `path` (a Windows path), created or truncated when a
  // response arrives and written as the bytes come, instead of into memory; an empty path
  // drops it. A file that cannot be opened or written ends the reading with its Windows
  // error code in file_error(). With `max_bytes` (0: none) a body longer than that ends the
  // reading with last error 223, the file holding no more than `max_bytes`.
  void set_body_file(std::string path, uint64_t max_bytes = 0) {
    body_to_file_ = true;
    body_file_ = std::move(path);
    body_file_max_bytes_ = max_bytes;
  }

  // Runs the request with the verb "GET" or "POST" (lower case accepted); true when an
  // attempt received a response. A body kept in memory ends the reading at
  // kMaxReplyBodyBytes: the bytes are dropped and the last error is 223. With `raw_body`
  // false that body is also decoded as text (the response's charset when it begins with
  // "utf-8", else the ANSI code page). Failures before any attempt: 3 for an empty URL, 87
  // for another verb.
  bool SendHttpRequest(bool raw_body, std::string_view verb);

  // The status code text, "404" when no status line arrived.
  std::string GetStatusCode() const;
  const std::string& response_headers() const { return response_headers_; }
  const std::string& response_content() const { return response_content_; }
  const std::string& response_bytes() const { return response_bytes_; }
  const std::string& response_charset() const { return response_charset_; }
  uint64_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  uint32_t file_error() const { return file_error_; }

 private:
  void ReportProgress(uint64_t received) const;
  void ReadResponse(platform::WinHttpRequest& request, bool raw_body);

  std::unique_ptr<platform::WinHttpSession> session_;
  std::string url_;
  std::string response_headers_;
  std::string response_content_;
  std::string response_charset_ = "utf-8";
  std::string response_bytes_;
  ProgressCallback progress_;
  uint64_t content_length_ = 0;
  std::string data_;
  std::string additional_headers_;
  uint32_t last_error_ = 0;
  std::string status_code_;
  bool body_to_file_ = false;
  std::string body_file_;
  uint64_t body_file_max_bytes_ = 0;
  uint32_t file_error_ = 0;
};

// POST of `body` with the header lines "Content-Length: N", "Content-Type: " + content_type
// and "Ual-Access-Businessid: pc_ovk". `body` of the response is the decoded answer.
HttpResponse WinHttpPostJson(const std::string& url, const std::string& body, const std::string& content_type);
// GET of `url`; when a response arrived its body is written to `path` (a Windows path; its
// folder is made first; nothing is written for an empty path) as it arrives, so memory holds
// no more than one read of it. A file that cannot be written gives its Windows error code in
// `error_code`. `progress` gets the percent of the announced length. With `max_bytes` (0:
// none) a body longer than that ends the call with 223 (file too large) once it arrives past
// it, the file holding no more than `max_bytes`.
HttpResponse WinHttpGet(const std::string& url, const std::string& path,
                        const WinHttpClient::ProgressCallback& progress = {}, uint64_t max_bytes = 0);

}  // namespace morvane_report
