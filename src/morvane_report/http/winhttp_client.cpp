#include "src/morvane_report/http/winhttp_client.h"

#include <fmt/format.h>

#include <climits>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/unicode.h"
#include "platform/system/code_page.h"
#include "platform/winhttp/proxy.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/cgi_monitor.h"
#include "src/morvane_report/http/http_timings.h"

namespace morvane_report {

namespace {

constexpr size_t kHostNameChars = 260;
constexpr size_t kUrlPathChars = 1300;
constexpr size_t kProxyTextChars = 260;
constexpr int kAttempts = 3;

// A text copied into a buffer of `chars` UTF-16 units, its terminating NUL included.
std::string FitIntoBuffer(const std::string& text, size_t chars) {
  std::u16string wide = platform::Utf8ToUtf16(text);
  if (wide.size() < chars) return text;
  wide.resize(chars - 1);
  return platform::Utf16ToUtf8(wide);
}

// Bytes decoded the way MultiByteToWideChar does: invalid UTF-8 becomes U+FFFD; none when a
// code page conversion fails.
std::optional<std::string> DecodeText(const std::string& bytes, bool utf8) {
  if (utf8) return platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
  return platform::AnsiToUtf8(bytes);
}

bool IsCharsetChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of `allowed` characters right after the first occurrence of `prefix` that is
// followed by at least one of them; empty when there is none. A plain scan, in time linear
// in the text and constant memory: header values are the server's, of any length.
std::string_view FirstRunAfter(std::string_view text, std::string_view prefix, bool (*allowed)(char)) {
  for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const size_t begin = at + prefix.size();
    size_t end = begin;
    while (end < text.size() && allowed(text[end])) ++end;
    if (end > begin) return text.substr(begin, end - begin);
  }
  return {};
}

}  // namespace

WinHttpClient::WinHttpClient(std::string url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() = default;

std::string WinHttpClient::GetStatusCode() const { return status_code_.empty() ? "404" : status_code_; }

void WinHttpClient::ReportProgress(uint64_t received) const {
  if (progress_ && content_length_ != 0) progress_(static_cast<double>(received) * 100.0 / static_cast<double>(content_length_));
}

bool WinHttpClient::SendHttpRequest(bool raw_body, std::string_view verb_text) {
  if (url_.empty()) {
    last_error_ = platform::kErrorPathNotFound;
    return false;
  }
  std::string verb = platform::ToUpperAscii(verb_text);
  if (verb != "GET" && verb != "POST") {
    last_error_ = platform::kErrorInvalidParameter;
    return false;
  }
  const HttpTimings timings = GetHttpTimings();
  if (!session_) session_ = std::make_unique<platform::WinHttpSession>(kWinHttpUserAgent);
  session_->SetTimeouts(timings.winhttp);
  session_->set_request_total_ms(timings.winhttp_request_total_ms);

  platform::WinHttpUrlComponents parts;
  if (platform::WinHttpCrackUrl(url_, kHostNameChars, kUrlPathChars, &parts) != platform::kErrorSuccess) return false;
  // A connection or request that cannot be made ends the call without an error of its own:
  // the status stays empty, which the callers read as 404.
  platform::WinHttpConnection connection;
  if (connection.Open(session_.get(), parts.host, parts.port) != platform::kErrorSuccess) return false;
  platform::WinHttpRequest request;
  if (request.Open(&connection, verb, parts.path, parts.secure) != platform::kErrorSuccess) return false;

  // The headers go on the request once: adding them again on a later attempt would coalesce
  // each with itself ("Content-Length: 5; 5").
  if (!additional_headers_.empty()) {
    if (uint32_t e = request.AddHeaders(additional_headers_, true)) last_error_ = e;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool sent = request.Send(0) == platform::kErrorSuccess;
    if (!sent) {
      // The send's own failure is not recorded; the user's proxy settings may help.
      platform::WinHttpIeProxyConfig ie;
      if (uint32_t e = platform::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
        last_error_ = e;
        continue;
      }
      if (!ie.auto_config_url.empty()) {
        platform::WinHttpAutoProxyOptions options;
        options.auto_detect = true;
        options.auto_config_url = ie.auto_config_url;
        options.auto_logon_if_challenged = true;
        platform::WinHttpProxyInfo found;
        if (uint32_t e = platform::WinHttpGetProxyForUrl(*session_, url_, options, &found)) {
          last_error_ = e;
        } else {
          request.SetProxy(found);
          sent = request.Send(data_.size()) == platform::kErrorSuccess;
        }
      } else if (!ie.proxy.empty()) {
        request.SetProxy({FitIntoBuffer(ie.proxy, kProxyTextChars), FitIntoBuffer(ie.proxy_bypass, kProxyTextChars)});
      }
      if (!sent) continue;
    }
    if (!data_.empty()) {
      size_t written = 0;
      if (uint32_t e = request.WriteData(data_, &written)) last_error_ = e;
    }
    if (uint32_t e = request.ReceiveResponse()) {
      last_error_ = e;
      continue;
    }
    ReadResponse(request, raw_body);
    return true;
  }
  return false;
}

void WinHttpClient::ReadResponse(platform::WinHttpRequest& request, bool raw_body) {
  request.QueryRawHeaders(&response_headers_);
  // "charset=" and "Content-Length: " as written (case counts), each with the longest run of
  // its characters after it, at the first place where one follows.
  if (std::string_view charset = FirstRunAfter(response_headers_, "charset=", IsCharsetChar); !charset.empty())
    response_charset_ = std::string(charset);
  if (std::string_view digits = FirstRunAfter(response_headers_, "Content-Length: ", IsDigit); !digits.empty()) {
    // Read as a 32-bit number: longer digit runs stay at its limit.
    uint64_t value = 0;
    for (char c : digits) value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), INT32_MAX);
    content_length_ = value;
  }
  request.QueryStatusCode(&status_code_);

  // A body for a file starts the file anew with each response, so nothing an earlier
  // attempt or download left is taken for this one.
  response_bytes_.clear();
  platform::File file;
  if (body_to_file_ && !body_file_.empty()) {
    file_error_ = file.Open(body_file_, platform::File::Mode::kCreateTruncate, {.regular_only = true});
    if (file_error_) return;
  }
  uint64_t received = 0;
  std::string buffer(10240, '\0');
  for (;;) {
    size_t available = 0;
    if (uint32_t e = request.QueryDataAvailable(&available)) {
      last_error_ = e;
      break;
    }
    ReportProgress(received);
    if (available == 0) break;
    if (!body_to_file_ && response_bytes_.size() + available > kMaxReplyBodyBytes) {
      // Larger than any reply a caller reads: the call fails and keeps none of it.
      last_error_ = platform::kErrorFileTooLarge;
      response_bytes_.clear();
      response_bytes_.shrink_to_fit();
      break;
    }
    if (body_to_file_ && body_file_max_bytes_ && available > body_file_max_bytes_ - received) {
      // Larger than the caller takes: the file keeps what came within the bound.
      last_error_ = platform::kErrorFileTooLarge;
      break;
    }
    while (buffer.size() < available) buffer.resize(buffer.size() * 2);
    size_t got = 0;
    if (uint32_t e = request.ReadData(buffer.data(), available, &got)) {
      last_error_ = e;
      break;
    }
    received += got;
    if (!body_to_file_) {
      response_bytes_.append(buffer.data(), got);
    } else if (file.is_open() && got) {
      if ((file_error_ = file.Write(buffer.data(), got))) break;
    }
  }
  ReportProgress(received);
  file.Close();

  if (!raw_body && !body_to_file_) {
    bool utf8 = platform::ToLowerAscii(response_charset_).rfind("utf-8", 0) == 0;
    auto text = DecodeText(response_bytes_, utf8);
    if (!text || (text->empty() && !response_bytes_.empty())) text = DecodeText(response_bytes_, false);
    response_content_ = text.value_or(std::string());
  }
}

HttpResponse WinHttpPostJson(const std::string& url, const std::string& body, const std::string& content_type) {
  CgiMonitor monitor(url, body);
  WinHttpClient client(url);
  client.set_data(body);
  client.set_additional_headers(fmt::format("Content-Length: {}\r\nContent-Type: {}\r\nUal-Access-Businessid: {}\r\n",
                                            body.size(), content_type, kPcOvkBusinessId));
  client.SendHttpRequest(false, "POST");
  HttpResponse response;
  response.http_code = static_cast<int32_t>(std::strtol(client.GetStatusCode().c_str(), nullptr, 10));
  response.body = client.response_content();
  response.headers = client.response_headers();
  response.error_code = static_cast<int32_t>(client.last_error());
  monitor.Report(response);
  return response;
}

HttpResponse WinHttpGet(const std::string& url, const std::string& path, const WinHttpClient::ProgressCallback& progress,
                        uint64_t max_bytes) {
  CgiMonitor monitor(url);
  // The folder is made as the segmented downloader makes it: on a fresh machine this may be
  // the first download into it. Whether it could be made shows when the file is opened.
  if (!path.empty()) {
    if (std::string folder = platform::ParentPath(path); !folder.empty()) platform::CreateDirectories(folder);
  }
  WinHttpClient client(url, progress);
  client.set_body_file(path, max_bytes);
  bool answered = client.SendHttpRequest(true, "GET");
  HttpResponse response;
  response.headers = client.response_headers();
  response.http_code = static_cast<int32_t>(std::strtol(client.GetStatusCode().c_str(), nullptr, 10));
  response.error_code = static_cast<int32_t>(client.last_error());
  // Whatever arrived replaced the file, an empty body too; a file that cannot be written
  // fails the call.
  if (answered && client.file_error()) response.error_code = static_cast<int32_t>(client.file_error());
  monitor.Report(response);
  return response;
}

}  // namespace morvane_report
