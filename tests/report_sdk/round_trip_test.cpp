// End to end with the collector's own, independent codec: installer encode -> collector
// decode, and collector encode -> installer decode.
#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "report_sdk/src/report/protect/gzip.h"
#include "report_sdk/src/report/protect/protection.h"
#include "report_sdk/src/report/protect/session_key.h"
#include "report_sdk/src/report/uploader/resolver.h"
#include "report_sdk/src/report/uploader/tcp_uploader.h"
#include "tests/report_sdk/collector_fixture.h"
#include "tests/report_sdk/hex.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace Tolvex;

class RoundTripTest : public report_test::CollectorTest {
 protected:
  // Send builds the body with a fixed app key and uploads it to the report service's host and
  // port. If BuildReportRequest fails it returns false before uploading and leaves answer
  // untouched. Otherwise the reply is copied to answer whether or not the upload succeeded.
  bool Send(const std::string& code, const ParamMap& params, std::string* answer = nullptr) {
    std::string body, reply;
    if (!BuildReportRequest("APPKEY0123456789", code, params, &body)) return false;
    TcpUploader uploader;
    bool ok = uploader.Upload(ReportServiceHost(), ReportServicePort(), body, reply);
    if (answer) *answer = reply;
    return ok;
  }

};

// Keys run from param_1000 to param_1149. All have four digits, so string order matches numeric
// order.
std::string fmt_key(int i) { return "param_" + std::to_string(1000 + i); }

// Parameters that exercise the escaping, long lengths and non-ASCII text.
ParamMap ManyParams() {
  ParamMap p;
  // Values grow as squares, so for example i = 12 gives "value 144", which varies the value
  // lengths.
  for (int i = 0; i < 150; ++i) p[fmt_key(i)] = "value " + std::to_string(i * i);
  p["event_time"] = "1765432109876";
  p["zh"] = "\xE5\xAE\x89\xE8\xA3\x85\xE7\xA8\x8B\xE5\xBA\x8F";  // 安装程序
  p["emoji"] = "\xF0\x9F\x98\x80 ok";
  p["escaped"] = "a=b&c|d+e\r\nnext";
  p["key=with&marks"] = "plain";
  // The value is 7000 copies of 'L'.
  p["long"] = std::string(70000 / 10, 'L');
  p["\xC3\xA9t\xC3\xA9"] = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC";
  p["empty"] = "";
  return p;
}

// The installer encodes a many-parameter event and sends it; the collector's own decoder must
// recover every field, the session key and the header order, and hand back an answer judged as
// accepted.
TEST_F(RoundTripTest, InstallerEncodeCollectorDecode) {
  ASSERT_TRUE(collector_->Start());
  ParamMap params = ManyParams();
  std::string answer;
  ASSERT_TRUE(Send("installer_stage", params, &answer));
  EXPECT_EQ(JudgeReply(answer), ReplyVerdict::kAccepted);
  auto events = collector_->WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_EQ(ev["event_code"], "installer_stage");
  EXPECT_EQ(ev["event_time"], 1765432109876);
  EXPECT_EQ(ev["attempt"], 1);
  EXPECT_TRUE(ev["frame_ok"].get<bool>());
  EXPECT_TRUE(ev["padding_ok"].get<bool>());
  EXPECT_EQ(ev["key_text"], std::string(ReportSessionKey().key));
  EXPECT_EQ(ev["package"]["app_key"], "APPKEY0123456789");
  EXPECT_EQ(ev["package"]["version"], 2);
  EXPECT_EQ(ev["package"]["sdk_version"], "1.1.2.3");
  EXPECT_EQ(ev["package"]["platform"], "win");
  EXPECT_EQ(ev["field8"], 1);
  EXPECT_EQ(ev["field9"], 1);
  // The installer writes exactly these seven header keys in this order. The fifth entry, tol_key,
  // carries the wrapped session key, which the reverse test also checks at index 4.
  EXPECT_EQ(ev["header_order"], (nlohmann::json{"sdk_platform", "encr_type", "version", "cmd", "tol_key",
                                                "vrp_version", "TYPE_COMPRESS"}));
  EXPECT_EQ(ev["header"]["tol_key"], std::string(ReportSessionKey().wrapped));
  // Each value arrives in its wire-escaped form, not as given, so it is compared against
  // WireEscaped(v).
  ASSERT_EQ(ev["params"].size(), params.size());
  std::vector<std::string> order;
  // The expected param_order is the iteration order of the ParamMap itself.
  for (const auto& [k, v] : params) {
    order.push_back(k);
    EXPECT_EQ(ev["params"][k], report_test::WireEscaped(v)) << k;
  }
  EXPECT_EQ(ev["param_order"], nlohmann::json(order));
}

// The collector script encodes the same event on its own, reading JSON on stdin and printing JSON
// with hex frame and package fields. The installer must build the identical package and read the
// collector's frame back down to the parameters.
TEST_F(RoundTripTest, CollectorEncodeInstallerDecode) {
  ParamMap params = ManyParams();
  nlohmann::json in = {{"app_key", "APPKEY0123456789"}, {"event_code", "dt_clck"}, {"event_time", 1765432109876}};
  for (const auto& [k, v] : params) in["params"][k] = v;
  const auto& keys = collector_->key_settings();
  std::string out;
  // The script gets the collector's default key text and default wrapped key, so the installer can
  // decrypt the body with the same default key text.
  ASSERT_EQ(report_test::RunProgram({"/usr/bin/python3", report_test::CollectorScript(), "encode", "--key-text",
                                     keys["default_key_text"], "--wrapped", keys["default_wrapped_key"]},
                                    in.dump(), &out),
            0);
  auto j = nlohmann::json::parse(out);
  std::string frame = report_test::Unhex(j["frame_hex"].get<std::string>());
  std::string package = report_test::Unhex(j["package_hex"].get<std::string>());

  // The collector's package is byte for byte what the installer builds for the same event.
  auto mine = BuildRequestPackage("APPKEY0123456789", "dt_clck", params);
  auto mine_bytes = SerializeRequestPackage(*mine);
  EXPECT_EQ(report_test::Hex(mine_bytes->view()), report_test::Hex(package));

  // And the installer reads the collector's frame all the way down.
  ASSERT_GE(frame.size(), 4u);
  // The first two bytes hold the whole frame's length, big-endian, with the prefix counted. For
  // example, a 300-byte frame starts 0x01 0x2C.
  EXPECT_EQ((static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]), static_cast<int>(frame.size()));
  common::SocketRequestPackage outer;
  TaggedStream s;
  // substr(2, size - 4) skips the two-byte length prefix and leaves out the frame's last two
  // bytes.
  s.SetInput(frame.substr(2, frame.size() - 4));
  ASSERT_EQ(outer.ReadFrom(s), 0) << s.ErrorText();
  std::vector<std::pair<std::string, std::string>> header;
  ASSERT_EQ(DecodeMapEntries(outer.header, &header), 0);
  ASSERT_EQ(header.size(), 7u);
  EXPECT_EQ(header[4].first, "tol_key");
  EXPECT_EQ(header[4].second, keys["default_wrapped_key"]);
  // Decrypting with the default key text and then decompressing must give back the collector's
  // package bytes exactly.
  auto plain = DecryptAndDecompress(outer.body.view(), keys["default_key_text"].get<std::string>());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->str(), package);
  common::RequestPackage pkg;
  TaggedStream ps;
  ps.SetInput(plain->view());
  ASSERT_EQ(pkg.ReadFrom(ps), 0) << ps.ErrorText();
  event::EventRecord ev;
  TaggedStream es;
  es.SetInput(pkg.events.Item(0));
  ASSERT_EQ(es.ReadStruct(&ev, 0, true), 0);
  EXPECT_EQ(ev.event_code.str(), "dt_clck");
  EXPECT_EQ(ev.event_time, 1765432109876);
  std::vector<std::pair<std::string, std::string>> entries;
  ASSERT_EQ(DecodeMapEntries(ev.params, &entries), 0);
  ASSERT_EQ(entries.size(), params.size());
  // Entries are compared by position, so the decoded map must keep the ParamMap's iteration order.
  size_t i = 0;
  for (const auto& [k, v] : params) {
    EXPECT_EQ(entries[i].first, k);
    EXPECT_EQ(entries[i].second, report_test::WireEscaped(v)) << k;
    ++i;
  }
}

// With random generation made to fail, every event falls back to the collector's default key text
// and wrapped key, and both events still arrive.
TEST_F(RoundTripTest, WithoutTheRandomSourceTheDefaultKeyCarriesTheEvent) {
  platform::SetFact("/crypto/gen_random_fails", true);
  ASSERT_TRUE(collector_->Start());
  ASSERT_TRUE(Send("env_status", {{"x", "1"}}));
  ASSERT_TRUE(Send("env_status", {{"x", "2"}}));
  auto events = collector_->WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev["key_text"], collector_->key_settings()["default_key_text"]);
    EXPECT_EQ(ev["header"]["tol_key"], collector_->key_settings()["default_wrapped_key"]);
  }
}

// The collector refuses every event. Send still returns true because the upload itself completed,
// while JudgeReply reports the refusal. The three sends of the same log_id are numbered as
// attempts 1 to 3, each carrying its own report_count.
TEST_F(RoundTripTest, RetriedEventsAreCountedAsFurtherAttempts) {
  ASSERT_TRUE(collector_->Start("refuse"));
  ParamMap params = {{"log_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}, {"report_count", "0"}};
  for (int i = 0; i < 3; ++i) {
    params["report_count"] = std::to_string(i);
    std::string answer;
    ASSERT_TRUE(Send("dt_error", params, &answer));
    EXPECT_EQ(JudgeReply(answer), ReplyVerdict::kRefused);
  }
  auto events = collector_->WaitEvents(3);
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["attempt"], i + 1);
    EXPECT_EQ(events[i]["params"]["report_count"], std::to_string(i));
  }
}

// For each case, a separate Collector started with --result gives a reply whose result code
// decides the verdict. Results 0, 1 and 5 are judged accepted, and -1 is judged refused.
TEST_F(RoundTripTest, ResultCodesOfTheServiceAreJudged) {
  struct Case {
    int result;
    ReplyVerdict verdict;
  };
  const Case cases[] = {{0, ReplyVerdict::kAccepted}, {1, ReplyVerdict::kAccepted}, {5, ReplyVerdict::kAccepted},
                        {-1, ReplyVerdict::kRefused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    report_test::Collector col(dir_);
    ASSERT_TRUE(col.Start("normal", {"--result", std::to_string(c.result)}));
    std::string answer;
    ASSERT_TRUE(Send("e", {}, &answer));
    EXPECT_EQ(JudgeReply(answer), c.verdict);
  }
}

}  // namespace
