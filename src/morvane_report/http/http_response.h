// The result of one HTTP call of the installer's transports (curl_transport.h,
// winhttp_client.h), and the checks the callers apply to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/winhttp/winhttp.h"

namespace morvane_report {

// What a POST keeps of the back end's reply; a reply past either bound ends the call as
// failed once it passes it. The back end's JSON replies are a few KiB: the largest, the
// component list, takes some 300 bytes a component, and an app detail under 1 KiB. 8 MiB
// holds a list of 5,000 components each with a URL at WinHTTP's 1300-character path limit.
inline constexpr size_t kMaxReplyBodyBytes = 8 * 1024 * 1024;
// The header block, all responses of a followed redirect together: WinHTTP's own bound of
// one response's block.
inline constexpr size_t kMaxReplyHeaderBytes = platform::kWinHttpMaxResponseHeaderBytes;

struct HttpResponse {
  // The response body of a POST; empty for downloads and uploads, whose body goes to a file
  // or is dropped.
  std::string body;
  // The response header block as received (libcurl: every line as delivered; WinHTTP: the
  // final response's raw block with CR LF line ends).
  std::string headers;
  // Status of the last response: 0 when libcurl got none, 404 when WinHTTP got none.
  int32_t http_code = 0;
  // 0, or the libcurl result code, or WinHTTP's last Windows error code, or for a file that
  // cannot be opened or read the C library's error number.
  int32_t error_code = 0;
};

// After a POST: failed when the status is above 399, a transport error was recorded, or the
// body is empty.
bool PostFailed(const HttpResponse& response);
// After a download or an upload: failed when the status is above 399 or a transport error
// was recorded, and also on a 3xx answer, which was not followed and brought no file.
bool TransferFailed(const HttpResponse& response);

}  // namespace morvane_report
