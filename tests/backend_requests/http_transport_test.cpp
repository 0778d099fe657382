// The transports against the real back-end service: what each sends (checked by the
// service), how each answer and fault comes back in HttpResponse, the "cgi_monitor" event of
// every call, TLS verification, the bounds of a stalled service, and the mended download and
// upload failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/net/curl_setup.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/morvane_report/http/cgi_monitor.h"
#include "src/morvane_report/http/curl_transport.h"
#include "src/morvane_report/http/winhttp_client.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "tests/backend_requests/backend_fixture.h"
#include "tests/support/own_mounts.h"
#include "tests/support/peak_memory.h"

namespace backend_test {
namespace {

using morvane_report::CurlDownloadToFile;
using morvane_report::CurlPost;
using morvane_report::CurlUploadFile;
using morvane_report::HttpResponse;
using morvane_report::kMaxReplyBodyBytes;
using morvane_report::kMaxReplyHeaderBytes;
using morvane_report::WinHttpClient;
using morvane_report::WinHttpGet;
using morvane_report::WinHttpPostJson;

class HttpTransportTest : public BackendTest {
 protected:
  std::string AppDetailUrl() const { return peer_->production_url() + morvane_report::kAppDetailPath; }
  std::string Body() const { return BuildAppDetailRequest("com.example.game"); }
};

TEST_F(HttpTransportTest, APostCarriesTheBusinessIdAndNoContentTypeAndIsReportedAsASuccess) {
  HttpResponse r = CurlPost(AppDetailUrl(), Body(), 0, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_FALSE(morvane_report::PostFailed(r));
  EXPECT_NE(r.headers.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(r.body)["data"]["apps"].contains("com.example.game"));

  auto requests = peer_->Requests("app_detail");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["transport"], "curl");
  EXPECT_EQ(requests[0]["headers"]["Ual-Access-Businessid"], "pc_ovk");
  EXPECT_FALSE(requests[0]["headers"].contains("Content-Type"));

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "cgi_monitor");
  auto& p = events[0].params;
  EXPECT_EQ(p.at("cgi_request_url"), AppDetailUrl());
  EXPECT_EQ(p.at("cgi_request_method"), "Post");
  EXPECT_EQ(p.at("cgi_request_result"), "0");
  EXPECT_EQ(p.at("type"), "1");
  EXPECT_GE(std::stoll(p.at("cgi_request_comsume")), 0);
  EXPECT_EQ(p.count("cgi_request_body"), 0u);
  EXPECT_EQ(p.count("cgi_request_http_code"), 0u);
}

TEST_F(HttpTransportTest, EveryCallCountsOnceWhetherItSucceedsOrFails) {
  CurlPost(AppDetailUrl(), Body(), 0, 0);
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "status"}, {"status", 500}});
  CurlPost(AppDetailUrl(), Body(), 0, 0);
  WinHttpPostJson(AppDetailUrl(), Body(), "");
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  uint64_t first = std::stoull(events[0].params.at("count"));
  EXPECT_GE(first, 1u);
  EXPECT_EQ(events[1].params.at("count"), std::to_string(first + 1));
  EXPECT_EQ(events[2].params.at("count"), std::to_string(first + 2));
}

TEST_F(HttpTransportTest, CallsOnManyThreadsCarryDistinctCounts) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([this] { CurlPost(AppDetailUrl(), Body(), 0, 0); });
  for (auto& t : threads) t.join();
  std::set<std::string> counts;
  for (auto& e : Events()) counts.insert(e.params.at("count"));
  EXPECT_EQ(counts.size(), static_cast<size_t>(kThreads));
}

struct AnswerCase {
  const char* name;
  nlohmann::json fault;
  int http_code;
  bool post_failed;
  const char* event_result;
};

TEST_F(HttpTransportTest, AnswersAndFaultsOfAPostComeBackAsTheCallersSeeThem) {
  const AnswerCase cases[] = {
      {"status 500", {{"kind", "status"}, {"status", 500}}, 500, true, "-1"},
      {"status 404", {{"kind", "status"}, {"status", 404}}, 404, true, "-1"},
      {"status 399 counts as an answer", {{"kind", "raw"}, {"status", 399}, {"body", "{}"}}, 399, false, "0"},
      {"status 400 does not", {{"kind", "raw"}, {"status", 400}, {"body", "{}"}}, 400, true, "-1"},
      {"empty 200 fails the callers but not the monitor", {{"kind", "empty"}}, 200, true, "0"},
      {"not JSON is still a transport success", {{"kind", "not_json"}}, 200, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Reset();
    ClearEvents();
    nlohmann::json fault = c.fault;
    fault["endpoint"] = "app_detail";
    peer_->SetFault(fault);
    HttpResponse r = CurlPost(AppDetailUrl(), Body(), 0, 0);
    EXPECT_EQ(r.http_code, c.http_code);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(morvane_report::PostFailed(r), c.post_failed);
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params.at("cgi_request_result"), c.event_result);
  }
}

TEST_F(HttpTransportTest, AFailedCallReportsWhatWasSentAndWhatCameBack) {
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "status"}, {"status", 503}});
  const std::string body = Body();
  HttpResponse r = CurlPost(AppDetailUrl(), body, 0, 0);
  auto p = Events().at(0).params;
  EXPECT_EQ(p.at("cgi_request_result"), "-1");
  EXPECT_EQ(p.at("cgi_request_body"), body);
  EXPECT_EQ(p.at("cgi_request_http_code"), "503");
  EXPECT_EQ(p.at("cgi_request_error_code"), "0");
  EXPECT_EQ(p.at("cgi_request_response_body"), r.body);
  EXPECT_EQ(p.at("cgi_request_response_header"), r.headers);
  EXPECT_NE(r.headers.find(" 503 "), std::string::npos);

  // No answer at all: libcurl reports status 0 and its error; WinHTTP reports 404.
  ClearEvents();
  const std::string nowhere = "https://nowhere.invalid/pc_ovk_client/zezuv_get_app_detail";
  HttpResponse c = CurlPost(nowhere, body, 0, 0);
  EXPECT_EQ(c.http_code, 0);
  EXPECT_EQ(c.error_code, CURLE_COULDNT_RESOLVE_HOST);
  HttpResponse w = WinHttpPostJson(nowhere, body, "");
  EXPECT_EQ(w.http_code, 404);
  EXPECT_EQ(w.error_code, 0);  // the send's own failure is not recorded
  EXPECT_TRUE(morvane_report::PostFailed(w));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "0");
  EXPECT_EQ(events[0].params.at("cgi_request_error_code"), std::to_string(CURLE_COULDNT_RESOLVE_HOST));
  EXPECT_EQ(events[1].params.at("cgi_request_http_code"), "404");
}

TEST_F(HttpTransportTest, LongValuesOfAnEventAreCutAtACharacterBoundary) {
  EXPECT_EQ(morvane_report::CutToLimit("abc", 3), "abc");
  EXPECT_EQ(morvane_report::CutToLimit("abcd", 3), "abc");
  EXPECT_EQ(morvane_report::CutToLimit("a\xE4\xB8\xAD", 3), "a");         // "a中" cut inside 中
  EXPECT_EQ(morvane_report::CutToLimit("ab\xE4\xB8\xAD", 5), "ab\xE4\xB8\xAD");

  const std::string big = std::string(200000, 'x');
  WriteHostFile(HostFile("big.bin"), big);
  peer_->SetFault({{"endpoint", "upload"}, {"kind", "raw"}, {"status", 500}, {"body", std::string(100000, 'e')}});
  HttpResponse r = CurlUploadFile(peer_->production_url() + "/upload/callback_log?remote_path=a%2Fb.7z",
                                  WindowsPathOf(HostFile("big.bin")));
  EXPECT_EQ(r.http_code, 500);
  auto p = Events().at(0).params;
  EXPECT_EQ(p.at("cgi_request_result"), "-1");
  EXPECT_EQ(p.at("cgi_request_body").size(), morvane_report::kCgiValueLimit);
  EXPECT_LE(p.at("cgi_request_response_header").size(), morvane_report::kCgiValueLimit);
  for (const auto& [key, value] : p) EXPECT_LE(value.size(), morvane_report::kCgiValueLimit) << key;
}

TEST_F(HttpTransportTest, APostFollowsRedirectsADownloadTakesNoRedirectForItsFile) {
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "redirect"}, {"status", 307}, {"count", 1}});
  HttpResponse post = CurlPost(AppDetailUrl(), Body(), 0, 0);
  EXPECT_EQ(post.http_code, 200);
  EXPECT_FALSE(morvane_report::PostFailed(post));
  EXPECT_EQ(peer_->Requests("app_detail").size(), 2u);

  ClearEvents();
  const std::string target = HostFile("drive_file.bin");
  WriteHostFile(target, "old content");
  peer_->SetFault({{"endpoint", "installer"}, {"kind", "redirect"}, {"status", 302}, {"count", 1}});
  HttpResponse get = CurlDownloadToFile(peer_->files_base() + "/installer/MorvaneInstaller.exe", WindowsPathOf(target));
  EXPECT_EQ(get.http_code, 302);
  EXPECT_EQ(get.error_code, 0);
  EXPECT_TRUE(morvane_report::TransferFailed(get));
  EXPECT_EQ(ReadHostFile(target), "");  // the redirect's own body is not the file
  EXPECT_EQ(peer_->Requests("installer").size(), 1u);
  ASSERT_EQ(EventsOf("Download").size(), 1u);
  EXPECT_EQ(EventsOf("Download")[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(EventsOf("Download")[0].params.at("cgi_request_body"), "null");
}

TEST_F(HttpTransportTest, DownloadsWriteTheFileAndReportFilesThatCannotBeWritten) {
  const std::string archives = HostFile("archives");
  ASSERT_EQ(::mkdir(archives.c_str(), 0755), 0);
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
  WriteHostFile(archives + "/engine.7z", content);
  testing_support::BackendPeer::Options options;
  options.archives = archives;
  RestartPeer(options);
  const std::string url = peer_->files_base() + "/archives/engine.7z";

  HttpResponse c = CurlDownloadToFile(url, WindowsPathOf(HostFile("c.7z")));
  EXPECT_EQ(c.http_code, 200);
  EXPECT_FALSE(morvane_report::TransferFailed(c));
  EXPECT_TRUE(c.body.empty());
  EXPECT_EQ(ReadHostFile(HostFile("c.7z")), content);

  std::vector<double> progress;
  HttpResponse w = WinHttpGet(url, WindowsPathOf(HostFile("w.7z")), [&](double p) { progress.push_back(p); });
  EXPECT_EQ(w.http_code, 200);
  EXPECT_EQ(w.error_code, 0);
  EXPECT_EQ(ReadHostFile(HostFile("w.7z")), content);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // An empty path downloads and writes nothing; that is a success.
  HttpResponse none = WinHttpGet(url, "");
  EXPECT_FALSE(morvane_report::TransferFailed(none));

  // A folder that does not exist: libcurl fails before any transfer (errno 2, no event);
  // WinHTTP makes it first, as the segmented downloader does, and downloads into it.
  ClearEvents();
  size_t before = peer_->Requests("archives").size();
  HttpResponse missing = CurlDownloadToFile(url, "C:\\no\\such\\folder\\x.7z");
  EXPECT_EQ(missing.error_code, 2);
  EXPECT_EQ(missing.http_code, 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(peer_->Requests("archives").size(), before);
  HttpResponse made = WinHttpGet(url, "C:\\no\\such\\folder\\x.7z");
  EXPECT_FALSE(morvane_report::TransferFailed(made));
  EXPECT_TRUE(ReadHostFile(platform::HostPath("C:\\no\\such\\folder\\x.7z")) == content);
  // A folder that cannot be made, as a file stands in its place: the download is made but
  // its file cannot be written, which fails the call.
  ClearEvents();
  WriteHostFile(HostFile("not_a_folder"), "file");
  HttpResponse unwritable = WinHttpGet(url, WindowsPathOf(HostFile("not_a_folder")) + "\\x.7z");
  EXPECT_EQ(unwritable.http_code, 200);
  EXPECT_NE(unwritable.error_code, 0);
  EXPECT_TRUE(morvane_report::TransferFailed(unwritable));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("cgi_request_result"), "-1");

  // An empty answer replaces whatever an earlier attempt left in the file.
  WriteHostFile(HostFile("partial.7z"), "partial bytes");
  peer_->SetFault({{"endpoint", "archives"}, {"kind", "empty"}, {"count", 1}});
  HttpResponse empty = WinHttpGet(url, WindowsPathOf(HostFile("partial.7z")));
  EXPECT_FALSE(morvane_report::TransferFailed(empty));
  EXPECT_EQ(ReadHostFile(HostFile("partial.7z")), "");
}

// A download given a byte bound takes a file of exactly that many bytes whole, and ends failed
// once an answer passes it, in either transport: announced by its length (libcurl then takes
// none of the body) or as it arrives, without a length and without an end. The file then
// holds no more than the bound.
TEST_F(HttpTransportTest, ADownloadWithAByteBoundEndsFailedPastItInEitherTransport) {
  constexpr uint64_t kBound = 300000;
  const std::string archives = HostFile("archives");
  ASSERT_EQ(::mkdir(archives.c_str(), 0755), 0);
  std::string content(kBound + 1, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteHostFile(archives + "/within.bin", content.substr(0, kBound));
  WriteHostFile(archives + "/past.bin", content);
  testing_support::BackendPeer::Options options;
  options.archives = archives;
  RestartPeer(options);
  const struct {
    const char* name;
    const char* file;
    bool endless;
    bool fits;
  } cases[] = {
      {"on the bound", "within.bin", false, true},
      {"one byte past it", "past.bin", false, false},
      {"without a length or an end", "within.bin", true, false},
  };
  for (const auto& k : cases) {
    for (const char* transport : {"curl", "winhttp"}) {
      SCOPED_TRACE(fmt::format("{}, {}", k.name, transport));
      if (k.endless) peer_->SetFault({{"endpoint", "archives"}, {"kind", "endless"}, {"count", 1}});
      const std::string url = peer_->files_base() + "/archives/" + k.file;
      const std::string target = HostFile("bounded.bin");
      const bool curl = std::string(transport) == "curl";
      HttpResponse r = curl ? CurlDownloadToFile(url, WindowsPathOf(target), kBound)
                            : WinHttpGet(url, WindowsPathOf(target), {}, kBound);
      EXPECT_EQ(r.http_code, 200);
      const std::string got = ReadHostFile(target);
      if (k.fits) {
        EXPECT_EQ(r.error_code, 0);
        EXPECT_TRUE(got == content.substr(0, kBound));
        continue;
      }
      EXPECT_EQ(r.error_code, curl ? CURLE_FILESIZE_EXCEEDED : 223);
      EXPECT_TRUE(morvane_report::TransferFailed(r));
      EXPECT_LE(got.size(), kBound);
      // An announced length past the bound keeps libcurl from taking any of the body.
      if (!k.endless && curl) EXPECT_EQ(got.size(), 0u);
    }
  }
}

// The WinHTTP download writes each piece as it arrives: an archive many times larger than
// what the call holds at once lands whole, with its progress, in a folder the call makes.
TEST_F(HttpTransportTest, AWinHttpDownloadWritesItsFileAsTheBytesArrive) {
  constexpr size_t kArchiveBytes = 64u << 20;
  const std::string archives = HostFile("archives");
  ASSERT_EQ(::mkdir(archives.c_str(), 0755), 0);
  std::string content(kArchiveBytes, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteHostFile(archives + "/big.7z", content);
  testing_support::BackendPeer::Options options;
  options.archives = archives;
  RestartPeer(options);

  const bool measured = testing_support::ResetPeakResident();
  const uint64_t before = testing_support::PeakResidentBytes();
  std::vector<double> progress;
  HttpResponse r = WinHttpGet(peer_->files_base() + "/archives/big.7z", "C:\\fresh\\download\\big.7z",
                              [&](double p) { progress.push_back(p); });
  const uint64_t grown = testing_support::PeakResidentBytes() - before;
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  if (measured) {
    EXPECT_LT(grown, kArchiveBytes / 4) << "the call held " << grown << " bytes at its peak";
  }
  EXPECT_TRUE(ReadHostFile(platform::HostPath("C:\\fresh\\download\\big.7z")) == content);
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

// Every answer of the service gets `content_type` (and the short body `body`) until the
// next reset.
void AnswerEverythingWith(const testing_support::BackendPeer& peer, const std::string& content_type,
                          const std::string& body) {
  peer.Reset();
  peer.SetFault({{"endpoint", "*"}, {"kind", "raw"}, {"body", body}, {"content_type", content_type}});
}

// The charset and the length that the WinHTTP fallback reads from ordinary header blocks:
// the first "charset=" followed by its characters, the digits after "Content-Length: ", as
// the pattern search over the block gives them.
TEST_F(HttpTransportTest, TheWinHttpFallbackReadsTheCharsetAndLengthOfOrdinaryHeaders) {
  struct Case {
    const char* content_type;
    const char* charset;
  };
  const Case cases[] = {
      {"application/json", "utf-8"},  // none: the default
      {"text/plain; charset=gbk", "gbk"},
      {"text/html; charset=UTF-8", "UTF-8"},
      {"text/plain;charset=iso-8859-1", "iso-8859-1"},
      {"text/plain; charset=x_mac-cyrillic; q=1", "x_mac-cyrillic"},
      {"text/plain; charset=\"utf-8\"", "utf-8"},  // a quoted value is not taken
      {"text/plain; Charset=gbk", "utf-8"},        // the name counts as written
      {"text/plain; charset=; charset=big5", "big5"},
      {"text/plain; charset=big5; x=charset=gbk", "big5"},
  };
  const std::string body = R"({"code":0,"data":{}})";
  const std::regex charset_pattern("charset=([A-Za-z0-9\\-_]+)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    AnswerEverythingWith(*peer_, c.content_type, body);
    WinHttpClient client(AppDetailUrl());
    client.set_data(Body());
    client.set_additional_headers("Content-Length: " + std::to_string(Body().size()) +
                                  "\r\nUal-Access-Businessid: pc_ovk\r\n");
    ASSERT_TRUE(client.SendHttpRequest(false, "POST"));
    EXPECT_EQ(client.GetStatusCode(), "200");
    EXPECT_EQ(client.response_charset(), c.charset);
    EXPECT_EQ(client.content_length(), body.size());
    EXPECT_EQ(client.response_content(), body);
    std::smatch found;
    const std::string& block = client.response_headers();
    EXPECT_EQ(client.response_charset(), std::regex_search(block, found, charset_pattern) ? found[1].str() : "utf-8");
  }
}

// A long charset value in the answer's header block: up to the bound of a header block the
// fallback reads it (on any thread: the scan takes no stack by the value's length); past it,
// every transport ends the call failed, and so does the caller's whole road, libcurl and then
// WinHTTP.
TEST_F(HttpTransportTest, ALongCharsetIsReadUpToTheHeaderBoundAndPastItEveryCallFails) {
  const std::string body = R"({"code":0,"data":{"apps":{}}})";
  AnswerEverythingWith(*peer_, "application/json; charset=x", body);
  // The block with a charset of one letter; each letter more adds one byte.
  const size_t base = CurlPost(AppDetailUrl(), Body(), 0, 0).headers.size();
  ASSERT_LT(base, kMaxReplyHeaderBytes);
  struct Case {
    const char* name;
    size_t letters;
    bool read;
  };
  const Case cases[] = {
      {"a block of exactly the bound", kMaxReplyHeaderBytes - base + 1, true},
      {"a block one byte past the bound", kMaxReplyHeaderBytes - base + 2, false},
      {"a charset of 70,000 letters", 70000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string charset(c.letters, 'x');
    AnswerEverythingWith(*peer_, "application/json; charset=" + charset, body);

    HttpResponse curl = CurlPost(AppDetailUrl(), Body(), 0, 0);
    EXPECT_EQ(curl.error_code, c.read ? CURLE_OK : CURLE_WRITE_ERROR);
    if (c.read) {
      EXPECT_EQ(curl.headers.size(), kMaxReplyHeaderBytes);
    }

    std::string charset_read;
    uint32_t client_error = 0;
    std::thread([&] {
      WinHttpClient client(AppDetailUrl());
      client.set_data(Body());
      client.set_additional_headers("Content-Length: " + std::to_string(Body().size()) +
                                    "\r\nUal-Access-Businessid: pc_ovk\r\n");
      client.SendHttpRequest(false, "POST");
      charset_read = client.response_charset();
      client_error = client.last_error();
    }).join();
    EXPECT_EQ(client_error, c.read ? 0u : platform::kWinHttpHeaderSizeOverflow);
    EXPECT_EQ(charset_read == charset, c.read);

    HttpResponse post = WinHttpPostJson(AppDetailUrl(), Body(), "");
    EXPECT_EQ(morvane_report::PostFailed(post), !c.read);
    EXPECT_EQ(post.http_code, c.read ? 200 : 404);
    EXPECT_EQ(post.body, c.read ? body : "");

    const std::string page = WindowsPathOf(HostFile("page.html"));
    HttpResponse get = WinHttpGet(peer_->production_url() + "/product/1", page);
    EXPECT_EQ(morvane_report::TransferFailed(get), !c.read);
    EXPECT_EQ(get.error_code, c.read ? 0 : static_cast<int32_t>(platform::kWinHttpHeaderSizeOverflow));
    // libcurl's download keeps its header block within the same bound.
    HttpResponse download = CurlDownloadToFile(peer_->production_url() + "/product/1", page);
    EXPECT_EQ(download.error_code, c.read ? CURLE_OK : CURLE_WRITE_ERROR);
    EXPECT_LE(download.headers.size(), kMaxReplyHeaderBytes);

    EXPECT_EQ(RequestAppInfo("com.example.game").second, c.read);
  }
}

// A reply body is read up to its bound; one byte more fails the call by either transport, and
// nothing of it is kept by the fallback.
TEST_F(HttpTransportTest, APostReplyUpToTheBodyBoundIsReadAndOneBytePastItFailsTheCall) {
  for (size_t size : {kMaxReplyBodyBytes, kMaxReplyBodyBytes + 1}) {
    SCOPED_TRACE(size);
    const bool within = size <= kMaxReplyBodyBytes;
    peer_->SetRawAnswer("app_detail", std::string(size, 'a'));
    HttpResponse curl = CurlPost(AppDetailUrl(), Body(), 0, 0);
    EXPECT_EQ(curl.error_code, within ? CURLE_OK : CURLE_WRITE_ERROR);
    EXPECT_EQ(morvane_report::PostFailed(curl), !within);
    EXPECT_EQ(curl.body.size(), within ? size : curl.body.size());
    EXPECT_LE(curl.body.size(), kMaxReplyBodyBytes);
    HttpResponse winhttp = WinHttpPostJson(AppDetailUrl(), Body(), "");
    EXPECT_EQ(winhttp.error_code, within ? 0 : static_cast<int32_t>(platform::kErrorFileTooLarge));
    EXPECT_EQ(morvane_report::PostFailed(winhttp), !within);
    EXPECT_EQ(winhttp.body.size(), within ? size : 0u);
  }
}

// A service that answers a POST with a body that never ends: each transport ends the call,
// failed, once the body passes its bound, long before any time bound, holding little more
// than the bound at its peak.
TEST_F(HttpTransportTest, AnEndlessReplyToAPostEndsTheCallFailedWithItsMemoryBounded) {
  peer_->SetFault({{"endpoint", "app_detail"}, {"kind", "endless"}});
  struct Transport {
    const char* name;
    std::function<HttpResponse()> post;
    int32_t error;
  };
  const Transport transports[] = {
      {"libcurl", [&] { return CurlPost(AppDetailUrl(), Body(), 0, 0); }, CURLE_WRITE_ERROR},
      {"WinHTTP", [&] { return WinHttpPostJson(AppDetailUrl(), Body(), ""); },
       static_cast<int32_t>(platform::kErrorFileTooLarge)},
  };
  for (const auto& t : transports) {
    SCOPED_TRACE(t.name);
    const bool measured = testing_support::ResetPeakResident();
    const uint64_t before = testing_support::PeakResidentBytes();
    HttpResponse r = t.post();
    const uint64_t grown = testing_support::PeakResidentBytes() - before;
    EXPECT_EQ(r.error_code, t.error);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_TRUE(morvane_report::PostFailed(r));
    EXPECT_LE(r.body.size(), kMaxReplyBodyBytes);
    if (measured) {
      EXPECT_LT(grown, 4 * kMaxReplyBodyBytes) << "the call held " << grown << " bytes at its peak";
    }
  }
  peer_->Reset();
}

TEST_F(HttpTransportTest, AnUploadSendsTheWholeFileAsTheFormPartFile) {
  const std::string data = std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(5000, 'd');
  WriteHostFile(HostFile("diag.7z"), data);
  HttpResponse r = CurlUploadFile(peer_->production_url() + "/upload/callback_log?remote_path=morvane%2Fdiagnosis%2Fx.7z",
                                  WindowsPathOf(HostFile("diag.7z")));
  EXPECT_EQ(r.http_code, 200);
  EXPECT_FALSE(morvane_report::TransferFailed(r));
  auto uploads = peer_->Requests("upload");
  ASSERT_EQ(uploads.size(), 1u);
  auto body = uploads[0]["body"];
  EXPECT_EQ(body["remote_path"], "morvane/diagnosis/x.7z");
  EXPECT_EQ(body["parts"], nlohmann::json({"cache-control:", "content-type:", "file"}));
  EXPECT_EQ(body["filename"], "data");
  EXPECT_EQ(body["size"], data.size());
  EXPECT_EQ(ReadHostFile(peer_->dir() + "/uploads/" + body["stored_as"].get<std::string>()), data);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("cgi_request_method"), "Post");

  // A file that cannot be read is no upload: a failure and no request, reported as a
  // failed call with the file's error.
  ClearEvents();
  HttpResponse missing = CurlUploadFile(peer_->production_url() + "/upload/callback_log?remote_path=y",
                                        "C:\\no\\such\\file.7z");
  EXPECT_EQ(missing.error_code, 2);
  EXPECT_TRUE(morvane_report::TransferFailed(missing));
  EXPECT_EQ(peer_->Requests("upload").size(), 1u);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(Events()[0].params.at("cgi_request_error_code"), "2");
  EXPECT_EQ(Events()[0].params.at("cgi_request_http_code"), "0");

  // An upload answered with a redirect is not followed: the file went nowhere, for the
  // caller's rule and the event alike.
  ClearEvents();
  peer_->SetFault({{"endpoint", "upload"}, {"kind", "redirect"}, {"status", 302}});
  HttpResponse moved = CurlUploadFile(peer_->production_url() + "/upload/callback_log?remote_path=z",
                                      WindowsPathOf(HostFile("diag.7z")));
  EXPECT_EQ(moved.http_code, 302);
  EXPECT_TRUE(morvane_report::TransferFailed(moved));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(Events()[0].params.at("cgi_request_http_code"), "302");
}

TEST_F(HttpTransportTest, TheWinHttpPostSendsItsOwnHeadersAndDecodesTheAnswersCharset) {
  HttpResponse r = WinHttpPostJson(AppDetailUrl(), Body(), "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_FALSE(morvane_report::PostFailed(r));
  EXPECT_EQ(r.headers.rfind("HTTP/1.1 200", 0), 0u);
  auto requests = peer_->Requests("app_detail");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["transport"], "winhttp");
  EXPECT_EQ(requests[0]["headers"]["Ual-Access-Businessid"], "pc_ovk");
  EXPECT_EQ(Events().at(0).params.at("cgi_request_method"), "Post");

  // "中文" in the ANSI code page (936) with charset=gbk, and as UTF-8 without a charset.
  peer_->Control("answer", {{"endpoint", "app_detail"}, {"raw_hex", "d6d0cec4"},
                            {"content_type", "text/plain; charset=gbk"}});
  EXPECT_EQ(WinHttpPostJson(AppDetailUrl(), Body(), "").body, "\xE4\xB8\xAD\xE6\x96\x87");
  peer_->Control("answer", {{"endpoint", "app_detail"}, {"raw_hex", "e4b8ade69687"}, {"content_type", "text/plain"}});
  EXPECT_EQ(WinHttpPostJson(AppDetailUrl(), Body(), "").body, "\xE4\xB8\xAD\xE6\x96\x87");
  // Bytes that are no UTF-8 under a UTF-8 charset become U+FFFD, as the system decodes them.
  peer_->Control("answer", {{"endpoint", "app_detail"}, {"raw_hex", "61ff62"},
                            {"content_type", "text/plain; charset=UTF-8"}});
  EXPECT_EQ(WinHttpPostJson(AppDetailUrl(), Body(), "").body, "a\xEF\xBF\xBD" "b");
}

TEST_F(HttpTransportTest, WinHttpTurnsToTheUsersProxyWhenARequestCannotBeSent) {
  // Only the proxy knows where the service's name points.
  platform::SetSetting("/resolver/overrides", nlohmann::json::object());
  testing_support::ProxyPeer proxy(machine_.host() + "/proxy", {{"api.backend.test", "127.0.0.1"}});
  ASSERT_TRUE(proxy.ok());
  const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());

  // No settings: three attempts that cannot be sent, no error of their own, status 404.
  HttpResponse none = WinHttpPostJson(AppDetailUrl(), Body(), "");
  EXPECT_EQ(none.http_code, 404);
  EXPECT_EQ(none.error_code, 0);
  // Settings that cannot be read: their error is what the call reports.
  platform::SetFact("/proxy", {{"read_error", 1168}});
  EXPECT_EQ(WinHttpPostJson(AppDetailUrl(), Body(), "").error_code, 1168);
  // A configuration script that cannot be had.
  platform::SetFact("/proxy", {{"auto_config_url", "http://wpad.test/proxy.pac"}});
  EXPECT_EQ(WinHttpPostJson(AppDetailUrl(), Body(), "").error_code,
            static_cast<int32_t>(platform::kWinHttpUnableToDownloadScript));
  EXPECT_TRUE(proxy.Tunnels().empty());

  // A named proxy server: the next attempt goes through it, with the headers added once.
  platform::SetFact("/proxy", {{"server", proxy_address}, {"bypass", "<local>"}});
  HttpResponse named = WinHttpPostJson(AppDetailUrl(), Body(), "");
  EXPECT_EQ(named.http_code, 200);
  EXPECT_EQ(named.error_code, 0);
  EXPECT_FALSE(morvane_report::PostFailed(named));
  // The script's proxy: the request is sent again at once through it.
  platform::SetFact("/proxy", {{"auto_config_url", "http://wpad.test/proxy.pac"}, {"script_proxy", proxy_address}});
  HttpResponse scripted = WinHttpPostJson(AppDetailUrl(), Body(), "");
  EXPECT_EQ(scripted.http_code, 200);
  EXPECT_EQ(scripted.error_code, 0);
  HttpResponse download = WinHttpGet(peer_->production_url() + "/product/3", WindowsPathOf(HostFile("page.html")));
  EXPECT_EQ(download.http_code, 200);
  EXPECT_NE(ReadHostFile(HostFile("page.html")).find("Feedback 3"), std::string::npos);

  EXPECT_EQ(proxy.Tunnels().size(), 3u);
  auto requests = peer_->Requests("app_detail");
  ASSERT_EQ(requests.size(), 2u);
  for (auto& r : requests) EXPECT_EQ(r["headers"]["Content-Length"], std::to_string(Body().size()));
}

TEST_F(HttpTransportTest, ACertificateFromAnotherAuthorityIsRefusedByEveryTransport) {
  testing_support::BackendPeer::Options options;
  options.foreign_cert = true;
  testing_support::BackendPeer foreign(machine_.host() + "/foreign", options);
  ASSERT_TRUE(foreign.ok());
  const std::string base = "https://api.backend.test:" + std::to_string(foreign.port());
  WriteHostFile(HostFile("up.bin"), "data");

  EXPECT_EQ(CurlPost(base + morvane_report::kAppDetailPath, Body(), 0, 0).error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(CurlDownloadToFile(base + "/installer/x.exe", WindowsPathOf(HostFile("x.exe"))).error_code,
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(CurlUploadFile(base + "/upload/callback_log?remote_path=a", WindowsPathOf(HostFile("up.bin"))).error_code,
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(morvane_report::PostFailed(WinHttpPostJson(base + morvane_report::kAppDetailPath, Body(), "")));
  EXPECT_TRUE(morvane_report::TransferFailed(WinHttpGet(base + "/installer/x.exe", "")));
  EXPECT_TRUE(foreign.Requests().empty());

  // Without the deployment's CA even the right service is refused: nothing turns checks off.
  platform::SetSetting("/tls/ca_file", "");
  EXPECT_EQ(CurlPost(AppDetailUrl(), Body(), 0, 0).error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(morvane_report::PostFailed(WinHttpPostJson(AppDetailUrl(), Body(), "")));
  EXPECT_TRUE(peer_->Requests().empty());
}

// The requests of a run share one store of the system's CAs: its bundle is read once, by the
// first TLS connection of the process, and a request that fails before TLS reads nothing. The
// shared store still follows the settings' CA as it goes and comes back.
TEST_F(HttpTransportTest, TheSystemsCaBundleIsReadOnceForAllRequestsOfTheRun) {
  const size_t before = platform::SystemCaBundleReads();
  ASSERT_LE(before, 1u);
  // A port that is bound but not listening refuses the connection: no TLS starts.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/app_detail";
  EXPECT_EQ(CurlPost(refused, Body(), 0, 0).error_code, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(morvane_report::PostFailed(WinHttpPostJson(refused, Body(), "")));
  ::close(closed);
  EXPECT_EQ(platform::SystemCaBundleReads(), before) << "a request that made no TLS connection read the bundle";

  WriteHostFile(HostFile("up.bin"), "data");
  EXPECT_EQ(CurlPost(AppDetailUrl(), Body(), 0, 0).http_code, 200);
  EXPECT_EQ(WinHttpPostJson(AppDetailUrl(), Body(), "").http_code, 200);
  EXPECT_EQ(CurlUploadFile(peer_->production_url() + "/upload/callback_log?remote_path=a",
                           WindowsPathOf(HostFile("up.bin"))).http_code,
            200);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { answered += CurlPost(AppDetailUrl(), Body(), 0, 0).http_code == 200; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(platform::SystemCaBundleReads(), 1u);

  platform::SetSetting("/tls/ca_file", "");
  EXPECT_EQ(CurlPost(AppDetailUrl(), Body(), 0, 0).error_code, CURLE_PEER_FAILED_VERIFICATION);
  peer_->Configure();
  EXPECT_EQ(CurlPost(AppDetailUrl(), Body(), 0, 0).http_code, 200);
  EXPECT_EQ(platform::SystemCaBundleReads(), 1u);
}

// A POST of `body` through one set-up's own easy handle; the transfer's result.
CURLcode PostThrough(const platform::CurlNetSetup& net, const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  net.Apply(curl, url);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc;
}

// The system's bundle unreadable for the first TLS connections of a process (a file without
// a certificate bound over it, in a mount namespace of the requesting thread's own), then
// readable again: the next connection reads it, from the same set-up or another, and later
// ones use that read. The process is a new one (the death-test child), as the store is the
// process's.
TEST_F(HttpTransportTest, ABundleUnreadableForAMomentIsReadAgainByTheNextConnection) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !info->cainfo) GTEST_SKIP() << "libcurl names no CA bundle of its own";
  if (auto why = testing_support::OwnMountsUnavailable()) GTEST_SKIP() << *why;
  const std::string bundle = info->cainfo;
  const std::string blank = HostFile("blank.crt");
  WriteHostFile(blank, "no certificate here\n");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string seen;
        testing_support::RunWithOwnMounts([&] {
          if (::mount(blank.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            seen = fmt::format("no bound bundle: errno {}", errno);
            return;
          }
          platform::CurlNetSetup net;
          std::vector<std::string> codes;
          std::vector<size_t> reads;
          for (int i = 0; i < 2; ++i) {
            codes.push_back(std::to_string(PostThrough(net, AppDetailUrl(), Body())));
            reads.push_back(platform::SystemCaBundleReads());
          }
          ::umount2(bundle.c_str(), MNT_DETACH);
          codes.push_back(std::to_string(PostThrough(net, AppDetailUrl(), Body())));
          reads.push_back(platform::SystemCaBundleReads());
          for (int i = 0; i < 2; ++i) {
            codes.push_back(std::to_string(CurlPost(AppDetailUrl(), Body(), 0, 0).http_code));
            reads.push_back(platform::SystemCaBundleReads());
          }
          codes.push_back(std::to_string(WinHttpPostJson(AppDetailUrl(), Body(), "").http_code));
          reads.push_back(platform::SystemCaBundleReads());
          seen = fmt::format("codes {}; bundle reads {}", fmt::join(codes, " "), fmt::join(reads, " "));
        });
        std::fprintf(stderr, "%s\n", seen.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "codes 77 77 0 200 200 200; bundle reads 1 2 3 3 3 3");
}

TEST_F(HttpTransportTest, AStalledServiceEndsEveryCallWithinItsBound) {
  morvane_report::SetHttpTimings(ShortTimings());
  peer_->SetFault({{"endpoint", "*"}, {"kind", "stall"}, {"seconds", 30}});
  WriteHostFile(HostFile("up.bin"), "data");
  const std::string files = peer_->files_base();

  HttpResponse post = CurlPost(AppDetailUrl(), Body(), 0, 0);
  EXPECT_EQ(post.error_code, CURLE_OPERATION_TIMEDOUT);
  HttpResponse bounded = CurlPost(AppDetailUrl(), Body(), 2000, 300);
  EXPECT_EQ(bounded.error_code, CURLE_OPERATION_TIMEDOUT);
  HttpResponse download = CurlDownloadToFile(files + "/installer/x.exe", WindowsPathOf(HostFile("x.exe")));
  EXPECT_EQ(download.error_code, CURLE_OPERATION_TIMEDOUT);
  HttpResponse upload = CurlUploadFile(files + "/upload/callback_log?remote_path=a", WindowsPathOf(HostFile("up.bin")));
  EXPECT_EQ(upload.error_code, CURLE_OPERATION_TIMEDOUT);
  HttpResponse winpost = WinHttpPostJson(AppDetailUrl(), Body(), "");
  EXPECT_EQ(winpost.error_code, static_cast<int32_t>(platform::kWinHttpTimeout));
  EXPECT_EQ(winpost.http_code, 404);
  HttpResponse winget = WinHttpGet(files + "/installer/x.exe", "");
  EXPECT_EQ(winget.error_code, static_cast<int32_t>(platform::kWinHttpTimeout));
  // WinHTTP tried three times, each ending at its receive bound (an attempt whose connection
  // is slower than its bound on a loaded machine never reaches the service).
  EXPECT_GE(peer_->Requests("installer").size(), 2u);
  EXPECT_LE(peer_->Requests("installer").size(), 4u);
  peer_->Reset();
}

}  // namespace
}  // namespace backend_test
