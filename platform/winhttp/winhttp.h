// WinHTTP, the program's second HTTP client, as the installer's fallback transport uses it:
// a session with its user agent and time-outs, URL cracking, a connection to one host, and
// a request that is sent, written, received, queried and read step by step, with the
// user's Internet proxy settings and the automatic proxy lookup of the simulated machine
// (proxy.h). Results are WinHTTP's Windows error codes (0 success).
//
// Behaviour kept from WinHTTP: the verbs GET, POST and HEAD; request headers added as CR LF
// lines, optionally coalesced with "; " into an existing header of the same name; the body
// length is the "Content-Length" request header when one was added, else the total length
// given to Send; redirects are followed (at most 10; never from https to http, which fails
// with 12156); no Accept or Expect header is sent; the response's raw header block has CR LF
// line ends and ends with an empty line, and one longer than WinHTTP's default bound of
// 64 KiB fails ReceiveResponse with 12183; the body is neither decoded nor decompressed.
// Time-outs: name resolution and connection share the connect bound; a send or a receive
// fails with 12002 when no byte moved for the send or receive bound; 0 means no bound.
// Differences: TLS is always verified (peer and host, the system's CAs plus the
// deployment's, platform/net/curl_setup.h) and a failure is 12175, since no caller may turn
// verification off; a header added with an empty value is not sent; the session may bound a
// whole request (`request_total_ms`, this substitute's own), which also fails with 12002.
//
// Built on one libcurl easy handle per request, driven on the caller's thread by a multi
// handle so that each step returns as soon as its part of the exchange is done. Nothing here
// starts a thread; each object belongs to one thread at a time. A request must not outlive
// its connection, nor a connection its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kWinHttpTimeout = 12002;
inline constexpr uint32_t kWinHttpInternalError = 12004;
inline constexpr uint32_t kWinHttpInvalidUrl = 12005;
inline constexpr uint32_t kWinHttpUnrecognizedScheme = 12006;
inline constexpr uint32_t kWinHttpNameNotResolved = 12007;
inline constexpr uint32_t kWinHttpIncorrectHandleState = 12019;
inline constexpr uint32_t kWinHttpCannotConnect = 12029;
inline constexpr uint32_t kWinHttpConnectionError = 12030;
inline constexpr uint32_t kWinHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kWinHttpRedirectFailed = 12156;
inline constexpr uint32_t kWinHttpUnableToDownloadScript = 12167;
inline constexpr uint32_t kWinHttpSecureFailure = 12175;
inline constexpr uint32_t kWinHttpAutodetectionFailed = 12180;
inline constexpr uint32_t kWinHttpHeaderSizeOverflow = 12183;

// The longest header block of one response (WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE's
// default), its final empty line included.
inline constexpr size_t kWinHttpMaxResponseHeaderBytes = 64 * 1024;

struct WinHttpTimeouts {
  int resolve_ms = 0;  // kept for WinHttpSetTimeouts; resolution counts against connect_ms
  int connect_ms = 60000;
  int send_ms = 30000;
  int receive_ms = 30000;
};

// WinHttpOpen with the default proxy access type: requests go direct unless one is given a
// proxy of its own (WinHttpRequest::SetProxy).
class WinHttpSession {
 public:
  explicit WinHttpSession(std::string user_agent) : user_agent_(std::move(user_agent)) {}
  // WinHttpSetTimeouts; 87 when a value is below -1 (-1 and 0 mean no bound).
  uint32_t SetTimeouts(const WinHttpTimeouts& timeouts);
  void set_request_total_ms(int ms) { request_total_ms_ = ms; }

  const std::string& user_agent() const { return user_agent_; }
  const WinHttpTimeouts& timeouts() const { return timeouts_; }
  int request_total_ms() const { return request_total_ms_; }

 private:
  std::string user_agent_;
  WinHttpTimeouts timeouts_;
  int request_total_ms_ = 0;
};

struct WinHttpUrlComponents {
  bool secure = false;  // https
  std::string host;
  uint16_t port = 0;  // the URL's port or the scheme's default
  std::string path;   // path with the query (no separate extra-information buffer)
};
// WinHttpCrackUrl into caller buffers of `host_capacity` and `path_capacity` UTF-16 units
// (terminating NUL included): 122 when a part does not fit, 12006 for a scheme other than
// http or https, 12005 for a text that is no URL.
// "https://a.b:8443/x?y=1" -> {true, "a.b", 8443, "/x?y=1"}.
uint32_t WinHttpCrackUrl(std::string_view url, size_t host_capacity, size_t path_capacity,
                         WinHttpUrlComponents* out);

// WinHttpConnect: remembers the host; no traffic. 12005 for an empty host.
class WinHttpConnection {
 public:
  uint32_t Open(const WinHttpSession* session, std::string host, uint16_t port);
  const WinHttpSession* session() const { return session_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

 private:
  const WinHttpSession* session_ = nullptr;
  std::string host_;
  uint16_t port_ = 0;
};

// A named proxy for one request (WINHTTP_OPTION_PROXY with a named proxy), in WinHTTP's
// forms: "host:port", a list separated by ";" or blanks, or "http=h:p;https=h:p"; the bypass
// list names hosts (with "*" wildcards) or "<local>" (names without a dot). An empty proxy
// means direct.
struct WinHttpProxyInfo {
  std::string proxy;
  std::string bypass;
};

class WinHttpRequest {
 public:
  WinHttpRequest();
  ~WinHttpRequest();
  WinHttpRequest(const WinHttpRequest&) = delete;
  WinHttpRequest& operator=(const WinHttpRequest&) = delete;

  // WinHttpOpenRequest; an empty path is "/". 87 for a verb other than GET, POST or HEAD.
  uint32_t Open(const WinHttpConnection* connection, std::string_view verb, std::string_view path,
                bool secure);
  // WinHttpAddRequestHeaders: CR LF separated "Name: value" lines (an empty last line is
  // fine). With `coalesce_with_semicolon` a header already present gets "; value" appended.
  // 87 for a line without a name and colon; the lines before it stay added.
  uint32_t AddHeaders(std::string_view lines, bool coalesce_with_semicolon);
  // WinHttpSetOption(WINHTTP_OPTION_PROXY); used from the next Send on.
  uint32_t SetProxy(const WinHttpProxyInfo& proxy);

  // WinHttpSendRequest: connects (through the proxy when one is set) and sends the request
  // line and headers; the body follows with WriteData. Sending again starts the exchange
  // anew on a new connection. Connection failures: 12007, 12029, 12175, 12002.
  uint32_t Send(uint64_t total_length);
  // WinHttpWriteData: sends body bytes; `written` gets the bytes taken. 12019 before Send or
  // beyond the body length.
  uint32_t WriteData(std::string_view data, size_t* written);
  // WinHttpReceiveResponse: waits for the final response's headers; 12183 when a
  // response's header block grows past kWinHttpMaxResponseHeaderBytes.
  uint32_t ReceiveResponse();
  // WinHttpQueryHeaders: the raw header block (WINHTTP_QUERY_RAW_HEADERS_CRLF) and the
  // status code as text (WINHTTP_QUERY_STATUS_CODE); 12019 before ReceiveResponse succeeded.
  uint32_t QueryRawHeaders(std::string* block) const;
  uint32_t QueryStatusCode(std::string* text) const;
  // WinHttpQueryDataAvailable: waits until body bytes are there; 0 bytes at the end of the
  // body. A body cut short fails with 12030 once its received bytes have been read.
  uint32_t QueryDataAvailable(size_t* available);
  // WinHttpReadData: up to `size` bytes; `read` 0 at the end of the body.
  uint32_t ReadData(void* buffer, size_t size, size_t* read);
  // WinHttpCloseHandle: ends an exchange still in progress.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
