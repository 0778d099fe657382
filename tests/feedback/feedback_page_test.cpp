// The feedback page: its address with every query value percent-encoded, the shell opening
// it, and the diagnosis key on the clipboard.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/shell.h"
#include "platform/system/clipboard.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/common/feedback/diagnosis/diagnosis_upload.h"
#include "src/global_config/global_config.h"
#include "src/logger/file_logger.h"
#include "src/machine_facts/machine_facts.h"
#include "src/product_env/product_env.h"
#include "src/tool/feedback/feedback.h"
#include "tests/feedback/diagnosis_fixture.h"

namespace {

using diagnosis_test::DiagnosisTest;

// Decodes percent escapes with libcurl; the length it reports sets the string size, so decoded NUL
// bytes are kept, and the buffer libcurl allocates is released through curl_free.
std::string Decode(const std::string& value) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &length);
  std::string out(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return out;
}

// The query's keys in order with their decoded values; the part before "?" in `base`.
std::vector<std::pair<std::string, std::string>> Query(const std::string& url, std::string* base) {
  // Without a '?', q is npos: the whole address becomes the base and the query is empty, so no
  // pairs come back.
  const size_t q = url.find('?');
  *base = url.substr(0, q);
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream rest(q == std::string::npos ? "" : url.substr(q + 1));
  // Splitting on a raw '&' works only because BuildFeedbackUrl encodes each value; an unencoded
  // "Radeon & Co #2" would break into extra pairs and fail the comparison.
  for (std::string pair; std::getline(rest, pair, '&');) {
    const size_t eq = pair.find('=');
    // A pair without '=' gets npos, and npos + 1 wraps to 0, so its key and its value are both the
    // whole pair.
    out.emplace_back(pair.substr(0, eq), Decode(pair.substr(eq + 1)));
  }
  return out;
}

// One recorded address per line; if the file is absent the stream fails at once and the list is
// empty.
std::vector<std::string> OpenedUrls() {
  std::ifstream in(platform::OpenedUrlsFile());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets fixed result codes and hosts for every test and swaps in the uploader's clock and worker
// starter, so keys and worker counts can be predicted.
class FeedbackPageTest : public DiagnosisTest {
 protected:
  void SetUp() override {
    DiagnosisTest::SetUp();
    GConfig& config = GConfig::Instance();
    // These codes are printed as "code-4-d0--1-d1-2-d2-0-d3-7"; the doubled dash comes from
    // detail_code_0 being -1.
    config.error_code = 4;
    config.detail_code_0 = -1;
    config.detail_code_1 = 2;
    config.detail_code_2 = 0;
    config.detail_code_3 = 7;
    platform::SetSetting("/feedback/site_host", "feedback.test");
    platform::SetSetting("/feedback/static_host", "img.feedback.test");
    // Diagnosis requests start no upload here: their workers are only counted.
    diagnosis::DiagnosisUploader::Instance().Reset({[] { return kTick; }, [this](std::function<void()>) {
                                                     ++workers_;
                                                     return true;
                                                   }});
  }
  void TearDown() override {
    // Resetting to an empty set drops the lambda that captured this, so nothing can reach workers_
    // once the fixture is gone.
    ResetResultCodes();
    diagnosis::DiagnosisUploader::Instance().Reset({});
    DiagnosisTest::TearDown();
  }
  // Used as the uploader's clock, and passed through std::to_string to rebuild the expected remote
  // key.
  static constexpr int64_t kTick = 17650000000000000;
  int workers_ = 0;
};

TEST_F(FeedbackPageTest, AddressCarriesEveryKeyInOrderWithItsValue) {
  platform::SetFact("/display_adapters", nlohmann::json::array({{{"description", "Radeon & Co #2"}, {"outputs", 2}},
                                                                 {{"description", "Arc A380"}}}));
  // 15.9 GiB appears as "15" in clientInfo, so whole GiB are truncated, not rounded.
  platform::SetFact("/memory/total_bytes", static_cast<uint64_t>(15.9 * (1ull << 30)));
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  std::string base;
  // Expected clientInfo lists "Arc A380" before "Radeon & Co #2", the reverse of the order they
  // were set in. Both empty fourth argument and, in the next test, empty first two become "null"
  // in customInfo.
  const auto query = Query(feedback::BuildFeedbackUrl(id, "morvane-install", "the key", "", "1.2.0.0"), &base);
  EXPECT_EQ(base, "https://feedback.test/product/440012");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"nickname", "隐士CDEF"},
      {"avatar", "\"https://img.feedback.test/static/desktop/img/products/def-product-logo.png\""},
      {"openid", id},
      {"clientInfo", GetCpuInfo().brand + "|Arc A380;Radeon & Co #2|15"},
      {"clientVersion", "1.2.0.0"},
      {"osVersion", "windows|" + GetOsVersion()},
      {"customInfo", "morvane-install|the key|null|null|null|0"},
  };
  // Comparing whole vectors checks the key order and the count, not only the values.
  EXPECT_EQ(query, expected);
}

TEST_F(FeedbackPageTest, WithoutAdaptersOrVersionTheFallbacksStand) {
  platform::SetFact("/display_adapters", nlohmann::json::array());
  std::string base;
  const auto query = Query(feedback::BuildFeedbackUrl("0123456789ABCDEF0123456789ABCDEF", "", "", "", ""), &base);
  // Asserted first so the indexed reads below stay within the vector.
  ASSERT_EQ(query.size(), 7u);
  // Index 3 is clientInfo; with no adapters its middle field is empty, leaving "||".
  EXPECT_NE(query[3].second.find("||"), std::string::npos) << query[3].second;
  // An empty version falls back to "main|component|Veltrix".
  EXPECT_EQ(query[4].second, fmt::format("{}|{}|Veltrix", ProductEnv::Instance().GetMainVersion(),
                                         ProductEnv::Instance().GetComponentVersion(ComponentType::kMainClient)));
  EXPECT_EQ(query[6].second, "null|null|null|null|null|0");
}

TEST_F(FeedbackPageTest, WithoutDiagnosisThePageCarriesTheCodesAndTheClipboardStays) {
  // False asks for no diagnosis: no worker starts, and customInfo carries the result-code string
  // instead of a key.
  feedback::OpenFeedbackPage(false);
  const auto urls = OpenedUrls();
  ASSERT_EQ(urls.size(), 1u);
  std::string base;
  const auto query = Query(urls[0], &base);
  ASSERT_EQ(query.size(), 7u);
  EXPECT_EQ(query[6].second, "morvane-install|code-4-d0--1-d1-2-d2-0-d3-7|null|null|null|0");
  EXPECT_EQ(query[4].second, GConfig::Instance().install_params.version.value_or(""));
  EXPECT_FALSE(platform::GetClipboardText().has_value());
  EXPECT_EQ(workers_, 0);
}

// True starts one counted worker, puts the key in customInfo in place of the codes, and writes
// three lines to the clipboard.
TEST_F(FeedbackPageTest, WithDiagnosisTheKeyStandsInThePageAndOnTheClipboard) {
  feedback::OpenFeedbackPage(true);
  const std::string key = diagnosis::DiagnosisRemoteKey(std::to_string(kTick));
  EXPECT_EQ(workers_, 1);
  const auto urls = OpenedUrls();
  ASSERT_EQ(urls.size(), 1u);
  std::string base;
  const auto query = Query(urls[0], &base);
  ASSERT_EQ(query.size(), 7u);
  EXPECT_EQ(query[6].second, "morvane-install|" + key + "|null|null|null|0");
  EXPECT_EQ(platform::GetClipboardText().value_or(""),
            "Diagnosis Path: " + key + "\nChannel Id: 2000\ncode-4-d0--1-d1-2-d2-0-d3-7");
}

TEST_F(FeedbackPageTest, ChatLinkOpensAndAFailingClipboardKeepsWhatItHeld) {
  ASSERT_TRUE(platform::OpenClipboard());
  platform::EmptyClipboard();
  // Eight bytes hold the seven letters of "earlier" plus its terminating NUL.
  auto* block = platform::GlobalAlloc(8);
  std::memcpy(platform::GlobalLock(block), "earlier", 8);
  platform::GlobalUnlock(block);
  ASSERT_TRUE(platform::SetClipboardData(platform::kCfText, block));
  platform::CloseClipboard();

  // Each fault makes one clipboard step fail; the link is still opened, and the text placed above
  // must survive.
  for (const char* fault : {"/fail/clipboard", "/fail/global_alloc"}) {
    SCOPED_TRACE(fault);
    platform::SetFact(fault, true);
    feedback::OpenUrlWithDiagnosis("https://chat.test/join?group=1", true);
    // Setting the fact to null clears the fault before the next case.
    platform::SetFact(fault, nullptr);
    EXPECT_EQ(platform::GetClipboardText().value_or(""), "earlier");
  }
  const std::vector<std::string> expected = {"https://chat.test/join?group=1", "https://chat.test/join?group=1"};
  EXPECT_EQ(OpenedUrls(), expected);
  EXPECT_EQ(workers_, 1);  // the second request fell within the minute

  // Without diagnosis the clipboard is not touched.
  feedback::OpenUrlWithDiagnosis("https://chat.test/join?group=1", false);
  EXPECT_EQ(platform::GetClipboardText().value_or(""), "earlier");
}

// A refused link is only not opened: the diagnosis the user ticked still goes up and its key
// still reaches the clipboard.
TEST_F(FeedbackPageTest, OnlyHttpAndHttpsLinksAreOpenedAndTheTickedDiagnosisGoesUpWhicheverTheLink) {
  // Logging to the file lets the refusal lines be searched after the loop.
  FileLogger::Instance().Start("morvane_install", std::ios::app);
  const struct {
    const char* url;
    bool opened;
  } cases[] = {{"file:///C:/Windows/System32/calc.exe", false},
               {"javascript:alert(1)", false},
               {"cmd.exe /c del /q C:\\*", false},
               {"C:\\Windows\\System32\\calc.exe", false},
               {" https://chat.test/leading-space", false},
               {"https://", false},
               {"", false},
               {"http://chat.test/join?group=1", true},
               {"https://chat.test/join?group=2", true},
               {"HTTPS://CHAT.TEST/join?group=3", true}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Emptied each time, so the text read afterwards was written by this call even when the link
    // is refused.
    ASSERT_TRUE(platform::OpenClipboard());
    platform::EmptyClipboard();
    platform::CloseClipboard();
    feedback::OpenUrlWithDiagnosis(c.url, true);
    if (c.opened) expected.push_back(c.url);
    EXPECT_EQ(OpenedUrls(), expected);
    // The first request started the upload; the later ones fall within its minute.
    EXPECT_EQ(workers_, 1);
    EXPECT_EQ(platform::GetClipboardText().value_or(""),
              "Diagnosis Path: " + diagnosis::DiagnosisRemoteKey(std::to_string(kTick)) +
                  "\nChannel Id: 2000\ncode-4-d0--1-d1-2-d2-0-d3-7");
  }
  // The logger is stopped before its file is read.
  FileLogger::Instance().Stop();
  std::string log;
  platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
  // Each refused link must appear in the log after the fixed refusal message.
  for (const auto& c : cases)
    if (!c.opened)
      EXPECT_NE(log.find(std::string("refuse to open a link that is not http or https. ") + c.url), std::string::npos)
          << c.url;
}

}  // namespace
