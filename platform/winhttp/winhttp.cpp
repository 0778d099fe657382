/*
 * Carries out the WinHTTP calls of winhttp.h on libcurl. The session keeps validated time-outs,
 * and WinHttpCrackUrl splits a URL by hand. Each request's Impl owns one multi handle and one easy
 * handle per exchange. Send builds the easy handle in Start; each later step (WriteData,
 * ReceiveResponse, QueryDataAvailable, ReadData) then calls Drive with its own readiness test and
 * idle bound, so libcurl runs only inside those calls, on the caller's thread. The libcurl
 * callbacks fill state in Impl (sent, headers_done, upload, body, failure) that the steps test;
 * Open and Close reset it, and Send must come before the other steps.
 */
#include "platform/winhttp/winhttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/unicode.h"
#include "platform/net/curl_setup.h"
#include "platform/winhttp/proxy.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Given to CURLOPT_MAXREDIRS; past it libcurl ends with CURLE_TOO_MANY_REDIRECTS, which
// ErrorFromCurl turns into 12156.
constexpr long kMaxRedirects = 10;
// Longest single wait inside a step, so that bounds are checked often.
constexpr int kPollSliceMs = 100;

// Maps the result of a finished transfer to the WinHTTP error the steps return. Any code not
// listed, such as the write error after a callback returns 0, falls to 12004, which is why such
// callbacks record their own failure first.
uint32_t ErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kWinHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kWinHttpTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return kWinHttpSecureFailure;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kWinHttpRedirectFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return kWinHttpInvalidServerResponse;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return kWinHttpConnectionError;
    case CURLE_URL_MALFORMAT:
      return kWinHttpInvalidUrl;
    default:
      return kWinHttpInternalError;
  }
}

// -1 and 0 both pass; only values below -1 are rejected, so SetTimeouts gives 87 for -2.
bool ValidTimeout(int ms) { return ms >= -1; }

// Strips only spaces and tabs at both ends: " x\t" gives "x", and an all-blank input gives an
// empty string.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Checks all four values before storing any, so a rejected set leaves the old time-outs in place.
uint32_t WinHttpSession::SetTimeouts(const WinHttpTimeouts& timeouts) {
  if (!ValidTimeout(timeouts.resolve_ms) || !ValidTimeout(timeouts.connect_ms) ||
      !ValidTimeout(timeouts.send_ms) || !ValidTimeout(timeouts.receive_ms))
    return kErrorInvalidParameter;
  timeouts_ = timeouts;
  return kErrorSuccess;
}

uint32_t WinHttpCrackUrl(std::string_view url, size_t host_capacity, size_t path_capacity,
                         WinHttpUrlComponents* out) {
  // Checks run in order: scheme (12006), then port and host (12005), then buffer sizes (122); out
  // is written only when all pass.
  if (!out) return kErrorInvalidParameter;
  auto scheme_end = url.find("://");
  // A missing "://" or an empty scheme counts as an unrecognized scheme, not as an invalid URL.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return kWinHttpUnrecognizedScheme;
  std::string scheme = ToLowerAscii(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return kWinHttpUnrecognizedScheme;
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information up to the last '@' is dropped and never reaches the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  uint32_t port = scheme == "https" ? 443 : 80;
  // A bracketed IPv6 host keeps its brackets; only a ':' may follow the ']'.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return kWinHttpInvalidUrl;
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return kWinHttpInvalidUrl;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority.remove_prefix(colon);
  } else {
    authority = {};
  }
  if (!authority.empty()) {  // ":port"
    std::string_view digits = authority.substr(1);
    // At most five digits keeps stoul from throwing; the range check then rejects 0 and values
    // such as 99999.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return kWinHttpInvalidUrl;
    port = static_cast<uint32_t>(std::stoul(std::string(digits)));
    if (port == 0 || port > 65535) return kWinHttpInvalidUrl;
  }
  if (host.empty()) return kWinHttpInvalidUrl;
  // Capacities count UTF-16 units plus the terminating NUL, so a 3-unit host needs a host_capacity
  // of at least 4.
  if (Utf8ToUtf16(host).size() + 1 > host_capacity || Utf8ToUtf16(path).size() + 1 > path_capacity)
    return kErrorInsufficientBuffer;
  out->secure = scheme == "https";
  out->host = std::string(host);
  out->port = static_cast<uint16_t>(port);
  out->path = std::string(path);
  return kErrorSuccess;
}

// Only keeps the pointer and host; requests read the session through it at every step.
uint32_t WinHttpConnection::Open(const WinHttpSession* session, std::string host, uint16_t port) {
  if (!session || host.empty()) return kWinHttpInvalidUrl;
  session_ = session;
  host_ = std::move(host);
  port_ = port;
  return kErrorSuccess;
}

// One exchange at a time: Send starts it on a new easy handle, the other steps drive it.
struct WinHttpRequest::Impl {
  // Null until Open; Close clears it, so Send, AddHeaders and SetProxy then fail with the
  // invalid-handle error.
  const WinHttpConnection* connection = nullptr;
  std::string verb;
  std::string path;
  bool secure = false;
  // Names are unique ignoring case, since AddHeaders merges or replaces, so HeaderValue finds at
  // most one.
  std::vector<std::pair<std::string, std::string>> headers;  // in the order added
  WinHttpProxyInfo proxy;

  // The exchange in progress.
  CURLM* multi = nullptr;
  // Both handles and the header list are made in Start and freed together in EndExchange; a null
  // multi means no exchange is running.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // Dropped in EndExchange after the easy handle it was applied to.
  std::unique_ptr<CurlNetSetup> net;
  // The request went out: libcurl's pre-request point, or else the first body byte asked
  // for or the first answer line.
  bool sent = false;
  bool headers_done = false;  // the final response's headers are complete
  bool finished = false;
  // Meaningful only once Drive has set finished from CURLMSG_DONE.
  CURLcode result = CURLE_OK;
  uint32_t failure = 0;  // an error of our own that ended the exchange (a bound)
  std::string upload;    // body bytes written so far
  // How many upload bytes libcurl has taken through OnRead; OnSeek may move it back for a
  // redirect.
  size_t upload_pos = 0;
  // The declared body size: the added Content-Length, else Send's total; OnRead ends the upload
  // once upload_pos reaches it.
  uint64_t body_length = 0;
  // Set when OnRead had no bytes to give before the body was complete; WriteData resumes the
  // transfer after appending.
  bool read_paused = false;
  std::string block;          // the response header lines being received
  // The status of the current block's status line, 0 when none could be read.
  int block_status = 0;
  bool skipping = false;      // a redirect's body, which libcurl follows
  std::string raw_headers;
  std::string status_text;
  std::string body;
  // Read position in body; bytes before it were handed out and OnBody may drop them.
  size_t body_pos = 0;
  // Set by callbacks whenever bytes move; Drive measures the idle bound from it.
  Clock::time_point last_activity;
  // Set by Start when the session bounds the whole request; unset means no overall bound.
  std::optional<Clock::time_point> deadline;

  ~Impl() { EndExchange(); }

  const WinHttpTimeouts& timeouts() const { return connection->session()->timeouts(); }

  void EndExchange() {
    // Detaches the easy handle from the multi handle before either is freed.
    if (easy && multi) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
    easy = nullptr;
    multi = nullptr;
    header_list = nullptr;
    net.reset();
  }

  // Unlike EndExchange, also clears everything received; connection, verb, path, headers and proxy
  // are kept.
  void ResetExchange() {
    EndExchange();
    sent = headers_done = finished = read_paused = skipping = false;
    result = CURLE_OK;
    failure = 0;
    upload.clear();
    upload_pos = 0;
    body_length = 0;
    block.clear();
    block_status = 0;
    raw_headers.clear();
    status_text.clear();
    body.clear();
    body_pos = 0;
    deadline.reset();
  }

  void Touch() { last_activity = Clock::now(); }

  // Ends the exchange with an error of our own; later steps report it.
  uint32_t Fail(uint32_t error) {
    // EndExchange frees the handles, so a later Drive finds no multi handle and EndError returns
    // this failure first.
    failure = error;
    EndExchange();
    return error;
  }

  // The error that ended the exchange, or 0 while it may still go on.
  uint32_t EndError() const {
    // Our own failure wins over libcurl's result: a callback that returned 0 leaves libcurl
    // reporting a write error, which would map to 12004.
    if (failure) return failure;
    if (finished && result != CURLE_OK) return ErrorFromCurl(result);
    return 0;
  }

  // Runs the exchange until `ready` holds. An exchange that ends first gives its error (or
  // `ended` when it ended well); no byte moving for `idle_ms`, or the request's deadline
  // passing, gives 12002.
  uint32_t Drive(const std::function<bool()>& ready, int idle_ms, uint32_t ended) {
    // Readiness is checked before the end error each round, so bytes already received are served
    // before an error that followed them.
    for (;;) {
      if (ready()) return kErrorSuccess;
      if (uint32_t e = EndError()) return e;
      // A transfer that ended well without satisfying ready gives ended: success with nothing more
      // for reads, 12029 for Start.
      if (finished || !multi) return ended;
      int running = 0;
      // perform runs the callbacks, which may set sent, headers_done, body or failure.
      if (curl_multi_perform(multi, &running) != CURLM_OK) return Fail(kWinHttpInternalError);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      // Loops back so the top of the loop reports readiness or the end instead of waiting.
      if (ready() || finished) continue;
      auto now = Clock::now();
      int wait = kPollSliceMs;
      // The idle bound counts from the last moved byte, not from this call: with idle_ms 30000 and
      // the last byte 29950 ms ago, wait becomes min(100, 50) = 50, and a later round past the
      // bound fails with 12002.
      if (idle_ms > 0) {
        auto idle_left = std::chrono::duration_cast<std::chrono::milliseconds>(
            last_activity + std::chrono::milliseconds(idle_ms) - now).count();
        if (idle_left <= 0) return Fail(kWinHttpTimeout);
        wait = static_cast<int>(std::min<long long>(wait, idle_left));
      }
      // The overall deadline shortens the wait the same way; both bounds end the exchange through
      // Fail, so later steps keep reporting 12002.
      if (deadline) {
        auto total_left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
        if (total_left <= 0) return Fail(kWinHttpTimeout);
        wait = static_cast<int>(std::min<long long>(wait, total_left));
      }
      // Waits for socket activity for at most wait ms and at least 1 ms, then rechecks the bounds.
      curl_multi_poll(multi, nullptr, 0, std::max(wait, 1), nullptr);
    }
  }

  // libcurl callbacks.
  static int OnPrereq(void* user, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(user);
    self->sent = true;
    self->Touch();
    return CURL_PREREQFUNC_OK;
  }

  // Called once per header line of every response, interim and redirect ones included; a line
  // starting "HTTP/" begins a new block.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    self->sent = true;  // an answer means the request went out
    self->Touch();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      self->block.clear();
      self->skipping = false;
      self->block_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // The three characters after the first space: "HTTP/1.1 204 No Content" gives 204;
        // anything else leaves 0.
        std::string_view code = line.substr(sp + 1, 3);
        if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
          self->block_status = std::stoi(std::string(code));
      }
    }
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    // Counts the line with its CR LF as stored; the bound applies to each response's block, since
    // block is cleared at each status line.
    if (self->block.size() + content.size() + 2 > kWinHttpMaxResponseHeaderBytes) {
      // Ends the transfer (libcurl's write error); the steps report this failure instead.
      self->failure = kWinHttpHeaderSizeOverflow;
      return 0;
    }
    if (!self->Keep([&] { self->block.append(content).append("\r\n"); })) return 0;
    // A non-empty line only adds to block; the empty line ends it and decides what the block was.
    if (!content.empty()) return n;
    // The end of one response's headers: an interim or followed response goes on.
    int status = self->block_status;
    // A 3xx without Location is not followed by libcurl, so it becomes the final response; with
    // Location its body is skipped and the next block replaces it.
    bool followed = status >= 300 && status < 400 && HasLocation(self->block);
    // 1xx blocks such as 100 Continue are dropped the same way, without skipping any body.
    if ((status >= 100 && status < 200) || followed) {
      self->skipping = followed;
      return n;
    }
    // Only here do the steps get headers; a final 200 block gives status_text "200".
    self->raw_headers = self->block;
    self->status_text = std::to_string(status);
    self->headers_done = true;
    return n;
  }

  // Matches "location:" in any case at the start of a line after a CR LF, so the status line
  // itself is never matched.
  static bool HasLocation(const std::string& block) {
    size_t pos = 0;
    while ((pos = block.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      if (block.size() - pos >= 9 && EqualsNoCase(std::string_view(block).substr(pos, 9), "location:")) return true;
    }
    return false;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    self->Touch();
    // Body bytes before the final headers, or of a followed redirect, are accepted and thrown
    // away.
    if (self->skipping || !self->headers_done) return n;
    // Once more than 1 MiB has been read out, drops the read part so a body read in pieces does
    // not grow the buffer without end; unread bytes stay.
    if (self->body_pos > (1u << 20)) {
      self->body.erase(0, self->body_pos);
      self->body_pos = 0;
    }
    // Returning 0 makes libcurl abort the transfer; failure already says why.
    return self->Keep([&] { self->body.append(data, n); }) ? n : 0;
  }

  // Runs a step that takes memory for what arrived; without the memory the exchange ends
  // with ERROR_NOT_ENOUGH_MEMORY (libcurl's write error ends the transfer).
  template <class F>
  bool Keep(F&& step) {
    try {
      step();
      return true;
    } catch (const std::bad_alloc&) {
      failure = kErrorNotEnoughMemory;
      return false;
    }
  }

  // Hands libcurl the body bytes WriteData queued; with the queue empty but fewer than body_length
  // bytes sent, pauses the upload. Example: body_length 10 with 4 written gives those 4, then
  // pauses until WriteData adds more.
  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->sent = true;  // the request line and headers are out
    size_t room = size * count;
    if (self->upload_pos < self->upload.size()) {
      size_t n = std::min(room, self->upload.size() - self->upload_pos);
      std::memcpy(buffer, self->upload.data() + self->upload_pos, n);
      self->upload_pos += n;
      self->Touch();
      return n;
    }
    // Returning 0 tells libcurl the body is complete; a body_length of 0 ends it at once.
    if (self->upload_pos >= self->body_length) return 0;
    self->read_paused = true;
    return CURL_READFUNC_PAUSE;
  }

  // A redirect that keeps the method sends the body again.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    // Only absolute positions within the bytes already written can be sought to; anything else
    // makes libcurl fail the resend.
    auto* self = static_cast<Impl*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > self->upload.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self->upload_pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  std::optional<std::string> HeaderValue(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (EqualsNoCase(n, name)) return v;
    return std::nullopt;
  }

  // Sets up a fresh exchange and drives it until the request is out, so Send returns only after
  // connecting; an exchange that ends before that gives its mapped error or 12029.
  uint32_t Start(uint64_t total_length) {
    ResetExchange();
    const WinHttpSession* session = connection->session();
    body_length = total_length;
    // An added Content-Length overrides total_length; a value with no leading number gives 87
    // before any handle exists.
    if (auto length = HeaderValue("Content-Length")) {
      try {
        body_length = std::stoull(*length);
      } catch (const std::exception&) {
        return kErrorInvalidParameter;
      }
    }
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) return Fail(kWinHttpInternalError);
    std::string host = connection->host();
    // A host with ':' is an IPv6 literal and needs brackets in the URL; one already bracketed is
    // left as it is.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = (secure ? "https://" : "http://") + host + ":" + std::to_string(connection->port()) +
                      (path.empty() || (path.front() != '/') ? "/" + path : path);
    net = std::make_unique<CurlNetSetup>();
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = net->Apply(easy, url) && ok;
    // The default redirect policy: never from https down to http.
    ok = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK && ok;
    // Only the URL, the network setup and the redirect protocols are required; the options below
    // are set without checking.
    if (!ok) return Fail(kWinHttpInternalError);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    if (!session->user_agent().empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, session->user_agent().c_str());
    const WinHttpTimeouts& t = session->timeouts();
    if (t.connect_ms > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_ms));
    // The proxy for this scheme and the connection's host; an empty CURLOPT_PROXY makes libcurl
    // connect direct.
    std::string proxy = ProxyForHost(this->proxy, secure, connection->host());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.empty() ? "" : ("http://" + proxy).c_str());
    // An empty no-proxy list leaves the bypass decision to ProxyForHost alone.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    // The proxy's answer to CONNECT is no answer of the request.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // POST sends exactly body_length bytes through OnRead; HEAD asks for no body; GET sends none.
    if (verb == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
    } else if (verb == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::OnSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);

    // The added headers; libcurl's own Accept and Expect are not WinHTTP's, and an empty
    // value ("Name:") removes the header libcurl would add.
    for (const char* line : {"Accept:", "Expect:"}) header_list = curl_slist_append(header_list, line);
    for (const auto& [name, value] : headers) {
      std::string line = value.empty() ? name + ":" : name + ": " + value;
      // A line libcurl cannot append is skipped, and the list built so far is kept.
      if (curl_slist* next = curl_slist_append(header_list, line.c_str())) header_list = next;
    }
    // Without a caller's Content-Type, the one libcurl adds for POST is removed.
    if (verb == "POST" && !HeaderValue("Content-Type"))
      header_list = curl_slist_append(header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Fail(kWinHttpInternalError);
    // Idle time counts from here; Start's Drive passes no idle bound, leaving connection to
    // libcurl's connect time-out and the deadline.
    Touch();
    if (int total = session->request_total_ms(); total > 0)
      deadline = Clock::now() + std::chrono::milliseconds(total);
    return Drive([this] { return sent; }, 0, kWinHttpCannotConnect);
  }
};

WinHttpRequest::WinHttpRequest() : impl_(std::make_unique<Impl>()) {}
WinHttpRequest::~WinHttpRequest() = default;

// Checks the handle before the verb; a valid call forgets any earlier exchange, headers and proxy.
uint32_t WinHttpRequest::Open(const WinHttpConnection* connection, std::string_view verb,
                              std::string_view path, bool secure) {
  if (!connection || !connection->session()) return kErrorInvalidHandle;
  if (verb != "GET" && verb != "POST" && verb != "HEAD") return kErrorInvalidParameter;
  impl_->ResetExchange();
  impl_->connection = connection;
  impl_->verb = std::string(verb);
  impl_->path = path.empty() ? "/" : std::string(path);
  impl_->secure = secure;
  impl_->headers.clear();
  impl_->proxy = {};
  return kErrorSuccess;
}

// Each CR LF line is split at its first ':' with name and value trimmed. Example: "A: 1\r\nA: 2"
// with coalescing gives A "1; 2", without it A "2".
uint32_t WinHttpRequest::AddHeaders(std::string_view lines, bool coalesce_with_semicolon) {
  if (!impl_->connection) return kErrorInvalidHandle;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find("\r\n", pos);
    std::string_view line = lines.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? lines.size() : end + 2;
    // Empty lines, such as the one after a final CR LF, are skipped.
    if (line.empty()) continue;
    auto colon = line.find(':');
    std::string name = colon == std::string_view::npos ? std::string() : Trim(line.substr(0, colon));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) return kErrorInvalidParameter;
    std::string value = Trim(line.substr(colon + 1));
    auto existing = std::find_if(impl_->headers.begin(), impl_->headers.end(),
                                 [&](const auto& h) { return EqualsNoCase(h.first, name); });
    if (existing == impl_->headers.end()) {
      impl_->headers.emplace_back(std::move(name), std::move(value));
    } else if (coalesce_with_semicolon) {
      // When coalescing, an empty value leaves the existing one unchanged.
      if (!value.empty()) existing->second += (existing->second.empty() ? "" : "; ") + value;
    } else {
      existing->second = std::move(value);
    }
  }
  return kErrorSuccess;
}

// Read by the next Send's Start.
uint32_t WinHttpRequest::SetProxy(const WinHttpProxyInfo& proxy) {
  if (!impl_->connection) return kErrorInvalidHandle;
  impl_->proxy = proxy;
  return kErrorSuccess;
}

uint32_t WinHttpRequest::Send(uint64_t total_length) {
  if (!impl_->connection) return kErrorInvalidHandle;
  return impl_->Start(total_length);
}

uint32_t WinHttpRequest::WriteData(std::string_view data, size_t* written) {
  Impl& s = *impl_;
  if (written) *written = 0;
  // Body bytes go only after the request is out and before the final response's headers arrived.
  if (!s.sent || s.headers_done) return kWinHttpIncorrectHandleState;
  if (uint32_t e = s.EndError()) return e;
  // Bytes beyond the declared body length are refused whole, so nothing of this call is queued.
  if (s.upload.size() + data.size() > s.body_length) return kWinHttpIncorrectHandleState;
  s.upload.append(data);
  // Only a paused upload needs resuming; otherwise libcurl calls OnRead again itself.
  if (s.read_paused && s.easy) {
    s.read_paused = false;
    curl_easy_pause(s.easy, CURLPAUSE_CONT);
  }
  // Returns once libcurl took every queued byte or the server answered early; an exchange that
  // ended well counts as success.
  uint32_t e = s.Drive([&s] { return s.upload_pos >= s.upload.size() || s.headers_done; },
                       s.timeouts().send_ms, kErrorSuccess);
  // written is all of data or nothing.
  if (e == kErrorSuccess && written) *written = data.size();
  return e;
}

uint32_t WinHttpRequest::ReceiveResponse() {
  Impl& s = *impl_;
  if (!s.sent) return kWinHttpIncorrectHandleState;
  // An exchange that ends without final headers gives 12152.
  return s.Drive([&s] { return s.headers_done; }, s.timeouts().receive_ms, kWinHttpInvalidServerResponse);
}

uint32_t WinHttpRequest::QueryRawHeaders(std::string* block) const {
  if (!impl_->headers_done) return kWinHttpIncorrectHandleState;
  if (block) *block = impl_->raw_headers;
  return kErrorSuccess;
}

uint32_t WinHttpRequest::QueryStatusCode(std::string* text) const {
  if (!impl_->headers_done) return kWinHttpIncorrectHandleState;
  if (text) *text = impl_->status_text;
  return kErrorSuccess;
}

uint32_t WinHttpRequest::QueryDataAvailable(size_t* available) {
  Impl& s = *impl_;
  if (available) *available = 0;
  if (!s.headers_done) return kWinHttpIncorrectHandleState;
  // Gives 0 bytes when the transfer finished with nothing unread; a cut body reports its error
  // only once its unread bytes are gone.
  uint32_t e = s.Drive([&s] { return s.body_pos < s.body.size(); }, s.timeouts().receive_ms, kErrorSuccess);
  if (e != kErrorSuccess) return e;
  if (available) *available = s.body.size() - s.body_pos;
  return kErrorSuccess;
}

uint32_t WinHttpRequest::ReadData(void* buffer, size_t size, size_t* read) {
  Impl& s = *impl_;
  if (read) *read = 0;
  if (!s.headers_done) return kWinHttpIncorrectHandleState;
  // A zero-size read returns at once without driving the exchange.
  if (size == 0) return kErrorSuccess;
  if (s.body_pos >= s.body.size()) {
    uint32_t e = s.Drive([&s] { return s.body_pos < s.body.size(); }, s.timeouts().receive_ms, kErrorSuccess);
    if (e != kErrorSuccess) return e;
  }
  // Gives what is buffered, possibly fewer than size bytes; n is 0 only at the end of the body.
  size_t n = std::min(size, s.body.size() - s.body_pos);
  if (n) std::memcpy(buffer, s.body.data() + s.body_pos, n);
  s.body_pos += n;
  if (read) *read = n;
  return kErrorSuccess;
}

void WinHttpRequest::Close() {
  // Leaves connection null, so Send, AddHeaders and SetProxy fail until the next Open.
  impl_->ResetExchange();
  impl_->connection = nullptr;
}

}  // namespace platform
