#include "src/morvane_report/http/curl_transport.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <fmt/format.h>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/net/curl_setup.h"
#include "src/morvane_report/http/cgi_monitor.h"
#include "src/morvane_report/http/http_timings.h"

namespace morvane_report {

namespace {

// Appends a delivery to a text within its bound. The delivery that would pass the bound, or
// that finds no memory for it, ends the transfer with libcurl's write error (23).
size_t AppendWithin(std::string& text, size_t bound, const char* data, size_t n) {
  if (n > bound - text.size()) return 0;
  try {
    text.append(data, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// The response headers of every call, each answer's block after the last (a redirect's too).
size_t AppendHeader(char* data, size_t size, size_t count, void* user) {
  return AppendWithin(*static_cast<std::string*>(user), kMaxReplyHeaderBytes, data, size * count);
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  return AppendWithin(*static_cast<std::string*>(user), kMaxReplyBodyBytes, data, size * count);
}

// The C library's number for a failure that the platform reports with a Win32 code.
int ErrnoFromWin32(uint32_t code) {
  switch (code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
      return ENOENT;
    case platform::kErrorAccessDenied:
      return EACCES;
    case platform::kErrorSharingViolation:
      return EBUSY;
    case platform::kErrorDiskFull:
      return ENOSPC;
    case platform::kErrorInvalidParameter:
      return EINVAL;
    default:
      return EIO;
  }
}

long Bound(int given_ms, int default_ms) { return static_cast<long>(given_ms > 0 ? given_ms : default_ms); }

// The easy handle of one call with what every call sets: TLS trust, names, no signals, the
// bounds and the collection of the response headers. Null, with the error in `response`,
// when no handle can be made or a setting that keeps the transfer safe was refused.
CURL* OpenTransfer(platform::CurlNetSetup& net, const std::string& url, long connect_ms, long total_ms,
                   HttpResponse& response) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error_code = CURLE_FAILED_INIT;
    return nullptr;
  }
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = net.Apply(curl, url) && ok;
  if (!ok) {
    curl_easy_cleanup(curl);
    response.error_code = CURLE_SSL_CONNECT_ERROR;
    return nullptr;
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHeader);
  return curl;
}

// Downloads and uploads also end when no byte moved for the stall bound.
void SetStallBound(CURL* curl, const HttpTimings& t) {
  if (t.transfer_stall_ms <= 0) return;
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((t.transfer_stall_ms + 999) / 1000));
}

// Runs the transfer and releases the handle: the result code and the last status go into
// `response`.
void Perform(CURL* curl, HttpResponse& response) {
  response.error_code = static_cast<int32_t>(curl_easy_perform(curl));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.http_code = static_cast<int32_t>(status);
  curl_easy_cleanup(curl);
}

struct DownloadTarget {
  CURL* curl = nullptr;
  platform::File* file = nullptr;
  uint64_t max_bytes = 0;  // 0: no bound
  uint64_t written = 0;
  bool too_large = false;
};

// Writes the body into the file, except the body of a 3xx answer, which is no file. A piece
// that would take the file past its bound is not written and ends the transfer.
size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<DownloadTarget*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(target->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) return n;
  if (target->max_bytes && n > target->max_bytes - target->written) {
    target->too_large = true;
    return 0;
  }
  if (n && target->file->Write(data, n) != platform::kErrorSuccess) return 0;  // libcurl's write error
  target->written += n;
  return n;
}

}  // namespace

HttpResponse CurlPost(const std::string& url, const std::string& body, int connect_ms, int total_ms) {
  curl_slist* headers = nullptr;
  for (const std::string& line : {std::string("Content-Type: "), fmt::format("Content-Length: {}", body.size()),
                                  fmt::format("Ual-Access-Businessid: {}", kPcOvkBusinessId)}) {
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  }
  HttpResponse response = CurlPerformPost(url, headers, body, connect_ms, total_ms);
  curl_slist_free_all(headers);
  return response;
}

HttpResponse CurlPerformPost(const std::string& url, curl_slist* headers, const std::string& body,
                             int connect_ms, int total_ms) {
  CgiMonitor monitor(url, body);
  HttpResponse response;
  const HttpTimings t = GetHttpTimings();
  platform::CurlNetSetup net;
  // The reply is kept in memory for the caller to read: within its bounds (the headers' as
  // every call's), or the call fails with libcurl's write error (23).
  if (CURL* curl = OpenTransfer(net, url, Bound(connect_ms, t.connect_ms), Bound(total_ms, t.post_total_ms), response)) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Perform(curl, response);
  }
  monitor.Report(response);
  return response;
}

HttpResponse CurlDownloadToFile(const std::string& url, const std::string& path, uint64_t max_bytes) {
  CgiMonitor monitor(url);
  HttpResponse response;
  platform::File file;
  if (uint32_t e = file.Open(path, platform::File::Mode::kCreateTruncate, {.regular_only = true})) {
    response.error_code = ErrnoFromWin32(e);
    return response;
  }
  const HttpTimings t = GetHttpTimings();
  platform::CurlNetSetup net;
  if (CURL* curl = OpenTransfer(net, url, t.connect_ms, t.transfer_total_ms, response)) {
    SetStallBound(curl, t);
    DownloadTarget target{curl, &file, max_bytes};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    // An announced length past the bound ends the call before the body.
    if (max_bytes) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    Perform(curl, response);
    if (target.too_large) response.error_code = CURLE_FILESIZE_EXCEEDED;
  }
  file.Close();
  monitor.Report(response);
  return response;
}

HttpResponse CurlUploadFile(const std::string& url, const std::string& path) {
  HttpResponse response;
  // The file is streamed to libcurl piece by piece: an archive of any size never sits in
  // memory whole. Only its first bytes are read ahead, for the monitor's request body.
  platform::File file;
  platform::File::Options open_options;
  open_options.regular_only = true;
  std::optional<uint64_t> size;
  uint32_t e = file.Open(path, platform::File::Mode::kRead, open_options);
  if (e == 0 && !(size = file.Size())) e = platform::kErrorAccessDenied;
  std::string content;
  if (e == 0) e = platform::ReadFileRange(path, 0, kCgiValueLimit + 4, content);
  if (e != 0) {
    // Nothing is sent; the call is reported as failed with the file's error.
    response.error_code = ErrnoFromWin32(e);
    CgiMonitor(url, std::string(), true).Report(response);
    return response;
  }
  CgiMonitor monitor(url, content, true);
  const HttpTimings t = GetHttpTimings();
  platform::CurlNetSetup net;
  CURL* curl = OpenTransfer(net, url, t.connect_ms, t.transfer_total_ms, response);
  curl_mime* form = curl ? curl_mime_init(curl) : nullptr;
  if (curl && !form) {
    curl_easy_cleanup(curl);
    response.error_code = CURLE_OUT_OF_MEMORY;
  }
  if (form) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "cache-control:");
    curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "content-type:");
    curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    struct Reader {
      platform::File* file;
      uint64_t offset;
    } reader{&file, 0};
    curl_mime_data_cb(
        part, static_cast<curl_off_t>(*size),
        +[](char* buffer, size_t size, size_t count, void* arg) -> size_t {
          auto* r = static_cast<Reader*>(arg);
          size_t got = 0;
          if (r->file->ReadAt(r->offset, buffer, size * count, &got) != 0) return CURL_READFUNC_ABORT;
          r->offset += got;
          return got;
        },
        +[](void* arg, curl_off_t offset, int origin) -> int {
          if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
          static_cast<Reader*>(arg)->offset = static_cast<uint64_t>(offset);
          return CURL_SEEKFUNC_OK;
        },
        nullptr, &reader);
    curl_mime_filename(part, "data");
    SetStallBound(curl, t);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    // The answer's body is not kept (libcurl's default would write it to the standard output).
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    Perform(curl, response);
    curl_mime_free(form);
  }
  monitor.Report(response);
  return response;
}

}  // namespace morvane_report
