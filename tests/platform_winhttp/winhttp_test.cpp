// The WinHTTP substitute against the real back-end service: URL cracking, a request driven
// step by step, header coalescing, the failure codes of each kind of fault, redirects,
// bounds, and the user's proxy settings with a real tunnelling proxy.
#include "platform/winhttp/winhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/winhttp/proxy.h"
#include "tests/support/backend_peer.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::WinHttpConnection;
using platform::WinHttpRequest;
using platform::WinHttpSession;

// When `error` is nonzero, only the error code is compared and the other fields are unused.
struct CrackCase {
  const char* url;
  uint32_t error;
  bool secure;
  const char* host;
  uint16_t port;
  const char* path;
};

// Default ports are 443 for https and 80 for http. The scheme is matched without regard to case,
// user info is dropped, and an IPv6 host keeps its brackets. A URL without a path leaves `path`
// empty, or starting at "?" when there is a query.
TEST(WinHttpCrackUrlTest, SplitsHttpAndHttpsUrls) {
  const CrackCase cases[] = {
      {"https://a.b:8443/x?y=1", 0, true, "a.b", 8443, "/x?y=1"},
      {"http://a.b/x", 0, false, "a.b", 80, "/x"},
      {"HTTPS://Host.Example", 0, true, "Host.Example", 443, ""},
      {"https://user:pw@h.example/p", 0, true, "h.example", 443, "/p"},
      {"https://h.example?q=1", 0, true, "h.example", 443, "?q=1"},
      {"https://[::1]:9/p", 0, true, "[::1]", 9, "/p"},
      {"ftp://h.example/x", platform::kWinHttpUnrecognizedScheme, false, "", 0, ""},
      {"h.example/x", platform::kWinHttpUnrecognizedScheme, false, "", 0, ""},
      {"https:///x", platform::kWinHttpInvalidUrl, false, "", 0, ""},
      {"https://h.example:0/", platform::kWinHttpInvalidUrl, false, "", 0, ""},
      {"https://h.example:70000/", platform::kWinHttpInvalidUrl, false, "", 0, ""},
      {"https://h.example:8a/", platform::kWinHttpInvalidUrl, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    platform::WinHttpUrlComponents parts;
    // 260 and 1300 are the host and path buffer lengths. The test below shows one character of
    // each is reserved, so the longest host is 259 and the longest path is 1299.
    ASSERT_EQ(platform::WinHttpCrackUrl(c.url, 260, 1300, &parts), c.error);
    if (c.error) continue;
    EXPECT_EQ(parts.secure, c.secure);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(WinHttpCrackUrlTest, PartsLongerThanTheBuffersAreRefused) {
  platform::WinHttpUrlComponents parts;
  // A 259-character host fits, and one more character gives kErrorInsufficientBuffer. Likewise "/"
  // plus 1298 characters (1299) fits and 1300 does not.
  std::string host(259, 'h');
  EXPECT_EQ(platform::WinHttpCrackUrl("https://" + host + "/x", 260, 1300, &parts), 0u);
  EXPECT_EQ(platform::WinHttpCrackUrl("https://" + host + "h/x", 260, 1300, &parts), platform::kErrorInsufficientBuffer);
  std::string path = "/" + std::string(1298, 'p');
  EXPECT_EQ(platform::WinHttpCrackUrl("https://h" + path, 260, 1300, &parts), 0u);
  EXPECT_EQ(platform::WinHttpCrackUrl("https://h" + path + "p", 260, 1300, &parts), platform::kErrorInsufficientBuffer);
}

struct BypassCase {
  const char* proxy;
  const char* bypass;
  bool secure;
  const char* host;
  const char* expected;
};

// One proxy with no scheme is used for both schemes. A list of the form "http=..;https=.." gives
// each scheme its own entry, and a scheme without an entry gets no proxy. A space-separated list
// yields its first proxy. The result is empty when the host is bypassed.
TEST(WinHttpProxyTest, ChoosesTheProxyOfTheSchemeUnlessTheHostIsBypassed) {
  const BypassCase cases[] = {
      {"p:8080", "", true, "a.example", "p:8080"},
      {"", "", true, "a.example", ""},
      {"http=h1:1;https=h2:2", "", true, "a.example", "h2:2"},
      {"http=h1:1;https=h2:2", "", false, "a.example", "h1:1"},
      {"http=h1:1", "", true, "a.example", ""},
      {"p:1 q:2", "", true, "a.example", "p:1"},
      {"p:1", "<local>", true, "intranet", ""},
      {"p:1", "<local>", true, "a.example", "p:1"},
      {"p:1", "*.example;other", true, "A.Example", ""},
      {"p:1", "*.example;other", true, "other", ""},
      {"p:1", "*.example;other", true, "another", "p:1"},
      {"p:1", "https://a.*", true, "a.b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxy) + " | " + c.bypass + " | " + c.host);
    EXPECT_EQ(platform::ProxyForHost({c.proxy, c.bypass}, c.secure, c.host), c.expected);
  }
}

class WinHttpProxySettingsTest : public testing_support::MachineTest {};

TEST_F(WinHttpProxySettingsTest, UserSettingsComeFromTheMachine) {
  platform::WinHttpIeProxyConfig ie;
  // With no "/proxy" fact, every field comes back unset or empty.
  ASSERT_EQ(platform::WinHttpGetIEProxyConfigForCurrentUser(&ie), 0u);
  EXPECT_FALSE(ie.auto_detect);
  EXPECT_TRUE(ie.proxy.empty());
  EXPECT_TRUE(ie.auto_config_url.empty());

  platform::SetFact("/proxy", {{"auto_detect", true}, {"auto_config_url", "http://wpad.test/p.pac"},
                               {"server", "p:1"}, {"bypass", "<local>"}});
  ASSERT_EQ(platform::WinHttpGetIEProxyConfigForCurrentUser(&ie), 0u);
  EXPECT_TRUE(ie.auto_detect);
  EXPECT_EQ(ie.auto_config_url, "http://wpad.test/p.pac");
  EXPECT_EQ(ie.proxy, "p:1");
  EXPECT_EQ(ie.proxy_bypass, "<local>");

  // A "/proxy/read_error" fact makes the call return that number as its error code.
  platform::SetFact("/proxy/read_error", 1168);
  EXPECT_EQ(platform::WinHttpGetIEProxyConfigForCurrentUser(&ie), 1168u);
}

TEST_F(WinHttpProxySettingsTest, TheScriptAnswersFromTheMachineOrCannotBeHad) {
  WinHttpSession session("t");
  platform::WinHttpProxyInfo info;
  platform::WinHttpAutoProxyOptions script{true, "http://wpad.test/p.pac", true};
  // Before the machine has script facts, a configured script URL cannot be downloaded. Options
  // with no URL fail with kWinHttpAutodetectionFailed when the first field is true, and with
  // kErrorInvalidParameter when it is false.
  EXPECT_EQ(platform::WinHttpGetProxyForUrl(session, "https://a.example/", script, &info),
            platform::kWinHttpUnableToDownloadScript);
  EXPECT_EQ(platform::WinHttpGetProxyForUrl(session, "https://a.example/", {true, "", false}, &info),
            platform::kWinHttpAutodetectionFailed);
  EXPECT_EQ(platform::WinHttpGetProxyForUrl(session, "https://a.example/", {false, "", false}, &info),
            platform::kErrorInvalidParameter);
  // Once "script_proxy" and "script_bypass" are set, the same script options succeed and return
  // those two values.
  platform::SetFact("/proxy", {{"script_proxy", "127.0.0.1:3128"}, {"script_bypass", "<local>"}});
  ASSERT_EQ(platform::WinHttpGetProxyForUrl(session, "https://a.example/", script, &info), 0u);
  EXPECT_EQ(info.proxy, "127.0.0.1:3128");
  EXPECT_EQ(info.bypass, "<local>");
}

// A machine with the back-end service; requests go to its production host.
class WinHttpExchangeTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    // Starts the service under the machine's host folder. `ok()` must hold before `Configure`.
    peer_ = std::make_unique<testing_support::BackendPeer>(machine_.host() + "/backend");
    ASSERT_TRUE(peer_->ok());
    peer_->Configure();
    // The fourth timeout is the receive bound, as the stall case below shows by setting it to 300.
    session_.SetTimeouts({0, 5000, 5000, 5000});
  }

  // A recall request body that passes the service's checks.
  static std::string RecallBody() {
    return R"({"condition":{"bid":"ovkpcclient","listS":{}},"reqHead":{"cmd":"Test","expSceneIds":"92403",)"
           R"("requestId":"0F8FAD5B-D9CB-469F-A165-70867728950E","userInfo":{"guid":"g"}}})";
  }

  // Connects and opens a request on the production host.
  void Open(WinHttpConnection& connection, WinHttpRequest& request, const std::string& verb, const std::string& path,
            const std::string& base = "") {
    platform::WinHttpUrlComponents parts;
    // With no `base`, the path is appended to the service's production URL. The result is cracked
    // with the same 260/1300 buffer lengths as the tests above.
    ASSERT_EQ(platform::WinHttpCrackUrl((base.empty() ? peer_->production_url() : base) + path, 260, 1300, &parts), 0u);
    ASSERT_EQ(connection.Open(&session_, parts.host, parts.port), 0u);
    ASSERT_EQ(request.Open(&connection, verb, parts.path, parts.secure), 0u);
  }

  void AddRecallHeaders(WinHttpRequest& request, const std::string& body) {
    // The second argument true adds to an existing header rather than replacing it, as the
    // coalescing test shows. `Content-Type` is sent with an empty value.
    ASSERT_EQ(request.AddHeaders("Content-Length: " + std::to_string(body.size()) +
                                     "\r\nContent-Type: \r\nUal-Access-Businessid: ovkpcclient\r\n",
                                 true),
              0u);
  }

  // Reads the whole body; the last call's result in `error`.
  static std::string ReadAll(WinHttpRequest& request, uint32_t* error) {
    // Stops cleanly when `QueryDataAvailable` reports 0 bytes. On an error from either call it
    // still returns everything read so far, which the close-in-the-middle case uses to count the
    // bytes that did arrive.
    std::string body;
    for (;;) {
      size_t available = 0;
      *error = request.QueryDataAvailable(&available);
      if (*error || available == 0) return body;
      std::string chunk(available, '\0');
      size_t got = 0;
      *error = request.ReadData(chunk.data(), chunk.size(), &got);
      if (*error) return body;
      body.append(chunk.data(), got);
    }
  }

  std::unique_ptr<testing_support::BackendPeer> peer_;
  WinHttpSession session_{"morvane_install"};
};

TEST_F(WinHttpExchangeTest, APostRunsStepByStepAndTheServiceSeesWinHttpsRequest) {
  WinHttpConnection connection;
  WinHttpRequest request;
  Open(connection, request, "POST", "/pcovkopen/zezuv_recall");
  const std::string body = RecallBody();
  AddRecallHeaders(request, body);
  // `Send(0)` passes no body, so the body is written afterwards in two pieces, of 10 bytes and the
  // rest.
  ASSERT_EQ(request.Send(0), 0u);
  size_t written = 0;
  ASSERT_EQ(request.WriteData(body.substr(0, 10), &written), 0u);
  EXPECT_EQ(written, 10u);
  ASSERT_EQ(request.WriteData(body.substr(10), &written), 0u);
  // After all `Content-Length` bytes have been written, a further write fails with
  // kWinHttpIncorrectHandleState.
  EXPECT_EQ(request.WriteData("x", &written), platform::kWinHttpIncorrectHandleState);
  ASSERT_EQ(request.ReceiveResponse(), 0u);
  std::string status, headers;
  ASSERT_EQ(request.QueryStatusCode(&status), 0u);
  EXPECT_EQ(status, "200");
  ASSERT_EQ(request.QueryRawHeaders(&headers), 0u);
  EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
  // The raw headers start with the status line and end with the empty line "\r\n\r\n".
  EXPECT_EQ(headers.substr(headers.size() - 4), "\r\n\r\n");
  uint32_t error = 0;
  auto answer = nlohmann::json::parse(ReadAll(request, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(answer.contains("queue"));

  // The service saw exactly one request, with the session's name as its user agent and without any
  // Accept or Expect header.
  auto recorded = peer_->Requests("recall");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["transport"], "winhttp");
  EXPECT_EQ(recorded[0]["user_agent"], "morvane_install");
  EXPECT_FALSE(recorded[0]["headers"].contains("Accept"));
  EXPECT_FALSE(recorded[0]["headers"].contains("Expect"));
  // The message after `<<` is evaluated only when the expectation fails, so `front()` is called
  // only on a non-empty list.
  EXPECT_TRUE(peer_->Problems().empty()) << peer_->Problems().front();
}

TEST_F(WinHttpExchangeTest, CoalescedHeadersAreJoinedWithSemicolons) {
  WinHttpConnection connection;
  WinHttpRequest request;
  Open(connection, request, "GET", "/product/7");
  // With true, a header that is already present gets the new value joined on: X-A becomes "1; 3".
  // With false, "x-b: 4" replaces X-B whatever its case, so the sent value is "4".
  ASSERT_EQ(request.AddHeaders("X-A: 1\r\nX-B: 2\r\n", true), 0u);
  ASSERT_EQ(request.AddHeaders("X-A: 3\r\n", true), 0u);
  ASSERT_EQ(request.AddHeaders("x-b: 4", false), 0u);
  // A header line without a colon is refused with kErrorInvalidParameter.
  EXPECT_EQ(request.AddHeaders("no colon here\r\n", true), platform::kErrorInvalidParameter);
  ASSERT_EQ(request.Send(0), 0u);
  ASSERT_EQ(request.ReceiveResponse(), 0u);
  auto recorded = peer_->Requests("feedback");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["headers"]["X-A"], "1; 3");
  EXPECT_EQ(recorded[0]["headers"]["X-B"], "4");
}

TEST_F(WinHttpExchangeTest, EachFaultOfTheServiceEndsWithItsWindowsErrorCode) {
  // A name nobody resolves (the system's resolver may ask a slow name server first), and a
  // port nobody listens on.
  {
    // A 30-second second timeout leaves room for a slow name server. The block restores the
    // 5-second values afterwards, so the later cases run with the fixture's timeouts.
    session_.SetTimeouts({0, 30000, 5000, 5000});
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/product/1", "https://nowhere.invalid");
    // The system's name server says so, or does not answer in time on a loaded machine.
    EXPECT_THAT(request.Send(0), testing::AnyOf(platform::kWinHttpNameNotResolved, platform::kWinHttpTimeout));
    session_.SetTimeouts({0, 5000, 5000, 5000});
  }
  {
    // Binding to port 0 on loopback makes the system pick a free port, and `getsockname` reads the
    // port back. Closing the socket leaves that port free and unlistened, so connecting gives
    // kWinHttpCannotConnect.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(s);  // the port is free again and nobody listens
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/product/1", "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    EXPECT_EQ(request.Send(0), platform::kWinHttpCannotConnect);
  }
  // No answer within the receive bound.
  {
    // With a 300 ms receive bound and one stalled answer from the service, `ReceiveResponse` times
    // out. The request is then in a state where `QueryStatusCode` is refused.
    session_.SetTimeouts({0, 5000, 5000, 300});
    peer_->SetFault({{"endpoint", "feedback"}, {"kind", "stall"}, {"count", 1}});
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/product/1");
    ASSERT_EQ(request.Send(0), 0u);
    EXPECT_EQ(request.ReceiveResponse(), platform::kWinHttpTimeout);
    std::string status;
    EXPECT_EQ(request.QueryStatusCode(&status), platform::kWinHttpIncorrectHandleState);
    // `Reset` clears the fault, so later blocks get normal answers.
    peer_->Reset();
  }
  // The whole request's own bound, while each receive bound would still wait.
  {
    // The receive bound is raised to 60 seconds, so only the whole request's 2000 ms bound can end
    // the wait.
    session_.SetTimeouts({0, 5000, 5000, 60000});
    session_.set_request_total_ms(2000);
    peer_->SetFault({{"endpoint", "feedback"}, {"kind", "stall"}, {"count", 1}});
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/product/1");
    // The bound counts from the send on, so a handshake slowed by a loaded machine may
    // already use it up.
    uint32_t e = request.Send(0);
    if (e == 0) e = request.ReceiveResponse();
    EXPECT_EQ(e, platform::kWinHttpTimeout);
    session_.set_request_total_ms(0);
    session_.SetTimeouts({0, 5000, 5000, 5000});
    peer_->Reset();
  }
  // A header block longer than WinHTTP's bound.
  {
    // The Content-Type value alone is longer than kWinHttpMaxResponseHeaderBytes, so the header
    // block overflows and the headers cannot be queried afterwards.
    peer_->SetFault({{"endpoint", "feedback"},
                     {"kind", "raw"},
                     {"content_type", "text/html; x=" + std::string(platform::kWinHttpMaxResponseHeaderBytes, 'x')},
                     {"count", 1}});
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/product/1");
    ASSERT_EQ(request.Send(0), 0u);
    EXPECT_EQ(request.ReceiveResponse(), platform::kWinHttpHeaderSizeOverflow);
    std::string headers;
    EXPECT_EQ(request.QueryRawHeaders(&headers), platform::kWinHttpIncorrectHandleState);
  }
  // A connection closed without an answer, and one closed in the middle of the body.
  {
    peer_->SetFault({{"endpoint", "feedback"}, {"kind", "close"}, {"count", 1}});
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/product/1");
    uint32_t e = request.Send(0);
    if (e == 0) e = request.ReceiveResponse();
    // A close before any answer can surface as either code, depending on when the connection
    // drops.
    EXPECT_TRUE(e == platform::kWinHttpInvalidServerResponse || e == platform::kWinHttpConnectionError) << e;
  }
  {
    // With this fault the service sends 2048 body bytes and then closes. The read then fails with
    // kWinHttpConnectionError, after those bytes have been returned.
    peer_->SetFault({{"endpoint", "archives"}, {"kind", "close_mid"}, {"count", 1}});
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/archives/any.7z");
    ASSERT_EQ(request.Send(0), 0u);
    ASSERT_EQ(request.ReceiveResponse(), 0u);
    uint32_t error = 0;
    std::string got = ReadAll(request, &error);
    EXPECT_EQ(error, platform::kWinHttpConnectionError);
    EXPECT_EQ(got.size(), 2048u);
  }
}

TEST_F(WinHttpExchangeTest, ACertificateOfAnotherAuthorityIsRefused) {
  testing_support::BackendPeer::Options options;
  options.foreign_cert = true;
  testing_support::BackendPeer foreign(machine_.host() + "/foreign", options);
  ASSERT_TRUE(foreign.ok());
  // Points the test name at loopback, so the request reaches the peer whose certificate comes from
  // another authority. The handshake fails, and the peer records no request.
  platform::SetSetting("/resolver/overrides/foreign.backend.test", "127.0.0.1");
  WinHttpConnection connection;
  WinHttpRequest request;
  Open(connection, request, "GET", "/product/1", "https://foreign.backend.test:" + std::to_string(foreign.port()));
  EXPECT_EQ(request.Send(0), platform::kWinHttpSecureFailure);
  EXPECT_TRUE(foreign.Requests().empty());
}

TEST_F(WinHttpExchangeTest, RedirectsAreFollowedButNeverDownToHttp) {
  // Two 307 redirects on "recall" make three recorded requests, and the last carries "hop=2". Its
  // empty problem list shows the POST reached the final hop as the service expects.
  peer_->SetFault({{"endpoint", "recall"}, {"kind", "redirect"}, {"status", 307}, {"count", 2}});
  {
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "POST", "/pcovkopen/zezuv_recall");
    const std::string body = RecallBody();
    AddRecallHeaders(request, body);
    // Unlike the step-by-step test, the body's full length is passed to `Send` here, and the body
    // is written in a single call.
    ASSERT_EQ(request.Send(body.size()), 0u);
    size_t written = 0;
    ASSERT_EQ(request.WriteData(body, &written), 0u);
    ASSERT_EQ(request.ReceiveResponse(), 0u);
    std::string status;
    request.QueryStatusCode(&status);
    EXPECT_EQ(status, "200");
    uint32_t error = 0;
    EXPECT_TRUE(nlohmann::json::parse(ReadAll(request, &error)).contains("queue"));
    auto recorded = peer_->Requests("recall");
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[2]["query"], "hop=2");
    EXPECT_TRUE(recorded[2]["problems"].empty()) << recorded[2]["problems"];
  }
  // A 302 that points from https down to http ends with kWinHttpRedirectFailed, at `Send` or at
  // `ReceiveResponse`.
  peer_->SetFault({{"endpoint", "feedback"},
                   {"kind", "redirect"},
                   {"status", 302},
                   {"location", "http://127.0.0.1:" + std::to_string(peer_->port()) + "/product/2"}});
  WinHttpConnection connection;
  WinHttpRequest request;
  Open(connection, request, "GET", "/product/1");
  uint32_t e = request.Send(0);
  if (e == 0) e = request.ReceiveResponse();
  EXPECT_EQ(e, platform::kWinHttpRedirectFailed);
}

TEST_F(WinHttpExchangeTest, ARequestWithAProxyGoesThroughItsTunnel) {
  // Only the proxy knows where the service's name points.
  platform::SetSetting("/resolver/overrides", nlohmann::json::object());
  testing_support::ProxyPeer proxy(machine_.host() + "/proxy", {{"api.backend.test", "127.0.0.1"}});
  ASSERT_TRUE(proxy.ok());
  const std::string base = peer_->production_url();
  // Without the proxy the name resolves nowhere.
  {
    WinHttpConnection connection;
    WinHttpRequest request;
    Open(connection, request, "GET", "/product/1", base);
    // The system's name server says so, or does not answer in time on a loaded machine.
    EXPECT_THAT(request.Send(0), testing::AnyOf(platform::kWinHttpNameNotResolved, platform::kWinHttpTimeout));
    session_.SetTimeouts({0, 5000, 5000, 5000});
  }
  WinHttpConnection connection;
  WinHttpRequest request;
  Open(connection, request, "GET", "/product/9", base);
  // The proxy is set on the request itself, together with a "<local>" bypass that does not cover
  // "api.backend.test".
  ASSERT_EQ(request.SetProxy({"127.0.0.1:" + std::to_string(proxy.port()), "<local>"}), 0u);
  ASSERT_EQ(request.Send(0), 0u);
  ASSERT_EQ(request.ReceiveResponse(), 0u);
  std::string status;
  request.QueryStatusCode(&status);
  EXPECT_EQ(status, "200");
  auto tunnels = proxy.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  // The one tunnel was opened with a CONNECT to the service's name and port. The service then saw
  // the request for page 9 through it.
  EXPECT_EQ(tunnels[0]["connect"], "api.backend.test:" + std::to_string(peer_->port()));
  auto recorded = peer_->Requests("feedback");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["page"], "9");
}

}  // namespace
