// The report's records: the request package's bytes, parameter escaping, the event time,
// the outer request's header, framing, and how a reply is read and judged.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "report_sdk/src/report/wire/records.h"
#include "tests/report_sdk/hex.h"

namespace {

using namespace Tolvex;
using report_test::Hex;
using report_test::Unhex;

// Serialises a request package and turns a failed serialisation into a non-fatal test failure; it
// then returns an empty string, so any byte comparison that follows also fails and shows the
// difference.
std::string Encode(const common::RequestPackage& p) {
  auto b = SerializeRequestPackage(p);
  EXPECT_TRUE(b);
  return b ? b->str() : std::string();
}

// Milliseconds since the Unix epoch on the wall clock, the same scale as the event times such as
// 1765432109876 used below; it brackets EventTimeOf's fallback to the current time.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(ReportRecords, RequestPackageMatchesTheBytePicture) {
  // The parameters are given out of order; the expected bytes below list them as a, b, event_time.
  ParamMap params = {{"event_time", "1765432109876"}, {"b", "2"}, {"a", "1"}};
  auto pkg = BuildRequestPackage("APPKEY0123456789", "dt_imp", params);
  ASSERT_TRUE(pkg);
  std::string expected = Unhex("00 02 16 10") + "APPKEY0123456789" + Unhex("26 00 36 07") + "1.1.2.3" +
                         Unhex("49 00 01") +
                         // the event as a struct
                         Unhex("0A 06 00 16 00 26 00 36 06") + "dt_imp" + Unhex("4C 58 00 03") +
                         Unhex("06 01") + "a" + Unhex("16 01") + "1" + Unhex("06 01") + "b" + Unhex("16 01") + "2" +
                         Unhex("06 0A") + "event_time" + Unhex("16 0D") + "1765432109876" +
                         Unhex("6D 00 0C 73 00 00 01 9B 0B F4 2B 34 80 01 90 01 A6 00 0B") +
                         Unhex("56 00 68 0C 76 00 86 00 96 00 A6 03") + "win";
  // Both sides go through Hex, so a mismatch is reported as readable byte pairs rather than raw
  // bytes.
  EXPECT_EQ(Hex(Encode(*pkg)), Hex(expected));
}

TEST(ReportRecords, EventWithoutParametersWritesAnEmptyMap) {
  auto pkg = BuildRequestPackage("K", "e", {});
  ASSERT_TRUE(pkg);
  ASSERT_EQ(pkg->events.count(), 1u);
  auto ev = std::string(pkg->events.Item(0));
  // Only this substring is searched for, so the check holds whatever the event's other fields
  // contain.
  EXPECT_NE(ev.find(Unhex("4C 58 0C 6D 00 0C 73")), std::string::npos) << Hex(ev);
}

TEST(ReportRecords, ParameterValuesAreEscapedAndKeysAreNot) {
  struct Case {
    std::string value;
    std::string sent;
  };
  // The percent-escaped characters are '=', '&', '|' and '+'. CR and LF each become one space. The
  // multi-byte UTF-8 text passes unchanged, an embedded NUL ends the value at "cut", and an empty
  // value stays empty.
  const Case cases[] = {{"a=b&c|d+e", "a%3Db%26c%7Cd%2Be"},
                        {"line\r\nbreak", "line  break"},
                        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
                        {std::string("cut\0here", 8), "cut"},
                        {"", ""}};
  for (const auto& c : cases) {
    // The key "x=y" holds '=' yet must arrive unescaped. Because "event_time" is decoded first,
    // "x=y" is entry 1.
    auto pkg = BuildRequestPackage("K", "e", {{"x=y", c.value}, {"event_time", "5"}});
    ASSERT_TRUE(pkg);
    event::EventRecord ev;
    TaggedStream s;
    s.SetInput(pkg->events.Item(0));
    ASSERT_EQ(s.ReadStruct(&ev, 0, true), 0);
    std::vector<std::pair<std::string, std::string>> entries;
    ASSERT_EQ(DecodeMapEntries(ev.params, &entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].first, "x=y");
    EXPECT_EQ(entries[1].second, c.sent) << Hex(c.value);
  }
  char out[16];
  // A null source or a zero length yields 0 written characters.
  EXPECT_EQ(EscapeParamValue(nullptr, 3, out, sizeof out), 0);
  EXPECT_EQ(EscapeParamValue("abc", 0, out, sizeof out), 0);
  // Each '&' becomes three characters, so 5 inputs give 15. The 16-byte buffer then holds those 15
  // plus the terminator that EXPECT_STREQ relies on.
  EXPECT_EQ(EscapeParamValue("&&&&&", 5, out, sizeof out), 15);
  EXPECT_STREQ(out, "%26%26%26%26%26");
}

TEST(ReportRecords, LongKeysAndValuesUseTheFourByteLength) {
  // A key of 256 and a value of 300 are too long for a one-byte length. The expected four-byte
  // lengths are 256 = 00 00 01 00 and 300 = 00 00 01 2C, high byte first.
  std::string k(256, 'k'), v(300, 'v');
  auto pkg = BuildRequestPackage("K", "e", {{k, v}});
  auto ev = std::string(pkg->events.Item(0));
  EXPECT_NE(ev.find(Unhex("07 00 00 01 00") + k + Unhex("17 00 00 01 2C") + v), std::string::npos);
}

TEST(ReportRecords, EventTimeComesFromTheParameterWhenItHoldsANumber) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;  // none: the current time
  };
  // Leading spaces and a sign are accepted, and digits stop at the first non-digit ("42abc" gives
  // 42). No digits at all, or a number too large for int64, falls back to the current time.
  const Case cases[] = {{"1765432109876", 1765432109876},
                        {"  -17", -17},
                        {"+8", 8},
                        {"42abc", 42},
                        {"0", 0},
                        {"abc", std::nullopt},
                        {"", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    // The time is taken before the call and again after it, so a fallback time must lie between
    // the two readings.
    int64_t before = NowMs();
    int64_t t = EventTimeOf({{"event_time", c.text}});
    if (c.expected) {
      EXPECT_EQ(t, c.expected) << c.text;
    } else {
      EXPECT_GE(t, before) << c.text;
      EXPECT_LE(t, NowMs()) << c.text;
    }
  }
  // With no event_time parameter the current time is used; the check allows up to a minute of
  // slack.
  EXPECT_GE(EventTimeOf({}), NowMs() - 60000);
}

TEST(ReportRecords, OuterRequestHeaderIsInFixedInsertionOrder) {
  // A 172-byte key, so its length byte in the expected map is AC (172).
  std::string wrapped(172, 'W');
  auto req = BuildSocketRequest("0123456789abcdef", wrapped);
  ASSERT_TRUE(req);
  TaggedStream s;
  ASSERT_EQ(req->WriteTo(s), 0);
  // The map entries appear in a fixed order rather than sorted by key (sdk_platform comes before
  // encr_type). The first argument of BuildSocketRequest follows the map as the 16-character byte
  // list.
  std::string expected = Unhex("08 00 07 06 0C") + "sdk_platform" + Unhex("16 01") + "2" + Unhex("06 09") +
                         "encr_type" + Unhex("16 07") + "rsapost" + Unhex("06 07") + "version" + Unhex("16 02") +
                         "v2" + Unhex("06 03") + "cmd" + Unhex("16 0A") + "request_v2" + Unhex("06 07") + "tol_key" +
                         Unhex("16 AC") + wrapped + Unhex("06 0B") + "vrp_version" + Unhex("16 03") + "3.0" +
                         Unhex("06 0D") + "TYPE_COMPRESS" + Unhex("16 01") + "2" + Unhex("1D 00 00 10") +
                         "0123456789abcdef";
  EXPECT_EQ(Hex(s.Output()), Hex(expected));
}

TEST(ReportRecords, FrameOfA300BytePayload) {
  std::string wrapped(172, 'W');
  // Find the body length that makes the encoded outer request exactly 300 bytes.
  for (size_t body = 0; body < 200; ++body) {
    auto req = BuildSocketRequest(std::string(body, 'b'), wrapped);
    TaggedStream s;
    req->WriteTo(s);
    if (s.OutputLength() != 300) continue;
    auto frame = FrameSocketRequest(*req);
    ASSERT_TRUE(frame);
    // 304 = 2-byte length prefix + 300-byte payload + 2-byte CRLF.
    EXPECT_EQ(frame->length(), 304u);
    // 01 30 is 304 high byte first, so the prefix counts the whole frame, including itself and the
    // trailing CRLF.
    EXPECT_EQ(Hex(frame->view().substr(0, 2)), "01 30");
    EXPECT_EQ(Hex(frame->view().substr(302)), "0D 0A");
    // The payload sits in the frame unchanged, between the prefix and the CRLF.
    EXPECT_EQ(frame->view().substr(2, 300), s.Output());
    return;
  }
  FAIL() << "no body length gives a 300-byte payload";
}

TEST(ReportRecords, PayloadAboveTheFrameLimitIsRefused) {
  std::string wrapped(172, 'W');
  uint32_t payload = 0;
  // Header 240 bytes + byte list head 5 + body: find the largest body that still fits.
  auto fits = BuildSocketRequest(std::string(65531 - 252, 'b'), wrapped);
  TaggedStream s;
  fits->WriteTo(s);
  // Once the body is this long, each extra body byte adds exactly one output byte. The shortfall
  // from 65531 is therefore added to the body to hit the limit exactly.
  size_t body = 65531 - 252 + (65531 - s.OutputLength());
  auto at_limit = BuildSocketRequest(std::string(body, 'b'), wrapped);
  auto frame = FrameSocketRequest(*at_limit, &payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(payload, 65531u);
  // FF FF = 65535 = 65531 + 4, the largest frame a two-byte prefix can state, so 65531 is the
  // largest payload that can be framed.
  EXPECT_EQ(Hex(frame->view().substr(0, 2)), "FF FF");
  auto over = BuildSocketRequest(std::string(body + 1, 'b'), wrapped);
  // One more byte makes the frame 65536, which the prefix cannot state, so no frame is returned.
  EXPECT_FALSE(FrameSocketRequest(*over, &payload));
  EXPECT_EQ(payload, 65532u);
}

// A reply body the way the service builds it, with `result` in its "detail".
std::string ReplyBody(int result, bool with_detail = true, bool attributes_hold_map = true) {
  // The response is written as the "detail" value. An "other" entry always comes before it, so the
  // reader must look the key up rather than take the first entry. That map becomes the envelope's
  // attributes.
  common::ResponsePackage resp;
  resp.result = result;
  TaggedStream detail;
  detail.WriteStruct(resp, 0);
  ReplyAttributes attrs;
  attrs.map.Append("other", "x");
  if (with_detail) attrs.map.Append("detail", detail.Output());
  TaggedStream attr_bytes;
  if (attributes_hold_map) attrs.WriteTo(attr_bytes);
  ReplyEnvelope env;
  env.attributes.Assign(attr_bytes.OutputData(), attr_bytes.OutputLength());
  ByteBuf out;
  env.Encode(&out);
  return out.str();
}

TEST(ReportRecords, ReplyBodyResultCodes) {
  for (int code : {0, 1, 5, -1, 127, -128}) {
    auto resp = ParseReplyBody(ReplyBody(code));
    ASSERT_TRUE(resp) << code;
    EXPECT_EQ(resp->result, code);
  }
  // Without a "detail" entry, or when the attributes hold no map at all, no response comes back.
  EXPECT_FALSE(ParseReplyBody(ReplyBody(0, false)));
  EXPECT_FALSE(ParseReplyBody(ReplyBody(0, true, false)));
  EXPECT_FALSE(ParseReplyBody("abc"));
  EXPECT_FALSE(ParseReplyBody(""));
}

// Reply bodies written out by hand from the record tables, not by this program's writers,
// so that a tag, width or byte-order slip shared by the writer and the reader shows here.
std::string ByteListField(int tag, const std::string& bytes) {
  // The head byte keeps the tag in its high four bits, so tag must be below 16.
  EXPECT_TRUE(!bytes.empty() && bytes.size() < 128);  // count written as one int8 field
  return std::string(1, static_cast<char>((tag << 4) | 0x0D)) + Unhex("00 00") +
         static_cast<char>(bytes.size()) + bytes;
}

std::string AttributeMap(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The entry count and each key length are written as a single byte, so both must stay below 256.
  std::string out = Unhex("08 00") + static_cast<char>(entries.size());
  for (const auto& [k, v] : entries) out += Unhex("06") + static_cast<char>(k.size()) + k + ByteListField(1, v);
  return out;
}

// ResponsePackage: tag 0 result (hex as given), tag 1 "", tag 2 int64 0, tag 3 "".
std::string Answer(const char* result_hex) { return Unhex(result_hex) + Unhex("16 00 2C 36 00"); }
// Wraps the answer in the bytes that open and close a nested struct; the "detail without its
// struct" case leaves them out.
std::string Detail(const std::string& answer) { return Unhex("0A") + answer + Unhex("0B"); }

std::string EnvelopeOf(const std::string& record) {
  // The record's length as four bytes, high byte first; a 300-byte record gets 00 00 01 2C.
  uint32_t n = static_cast<uint32_t>(record.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         record;
}

// Every field of the envelope: 1 int16 2, 2..4 zero, 5 and 6 empty, 7 attributes, 8 zero,
// 9 and 10 empty maps.
std::string FullRecord(const std::string& attributes) {
  return Unhex("10 02 2C 3C 4C 56 00 66 00") + ByteListField(7, attributes) + Unhex("8C 98 0C A8 0C");
}

TEST(ReportRecords, ReplyBodyWrittenByHandFromTheRecordTables) {
  struct Case {
    const char* name;
    std::string plain;
    std::optional<int> result;  // none: the body cannot be parsed
  };
  const std::string detail5 = Detail(Answer("00 05"));
  // The result is read whatever width it was written in: one, two or four bytes, or as the zero
  // type. Tag 4 and tag 7 of the envelope and tag 3 of the answer are required, the key match is
  // case-sensitive, and the four-byte length prefix is required.
  const Case cases[] = {
      {"every field, result 5", EnvelopeOf(FullRecord(AttributeMap({{"detail", detail5}}))), 5},
      {"result -1 in one byte", EnvelopeOf(FullRecord(AttributeMap({{"detail", Detail(Answer("00 FF"))}}))), -1},
      {"result -1 in four bytes", EnvelopeOf(FullRecord(AttributeMap({{"detail", Detail(Answer("02 FF FF FF FF"))}}))),
       -1},
      {"result 0 as type 12", EnvelopeOf(FullRecord(AttributeMap({{"detail", Detail(Answer("0C"))}}))), 0},
      {"result 300 in two bytes", EnvelopeOf(FullRecord(AttributeMap({{"detail", Detail(Answer("01 01 2C"))}}))), 300},
      {"only the required envelope fields",
       EnvelopeOf(Unhex("10 02 4C 56 00 66 00") + ByteListField(7, AttributeMap({{"detail", detail5}}))), 5},
      {"another attribute before detail",
       EnvelopeOf(FullRecord(AttributeMap({{"trace", "abc"}, {"detail", detail5}}))), 5},
      {"key differs in case", EnvelopeOf(FullRecord(AttributeMap({{"Detail", detail5}}))), std::nullopt},
      {"attributes hold no map", EnvelopeOf(FullRecord(Unhex("16 00"))), std::nullopt},
      {"attributes at tag 6", EnvelopeOf(Unhex("10 02 4C 56 00") + ByteListField(6, AttributeMap({{"detail", detail5}}))),
       std::nullopt},
      {"envelope without tag 4",
       EnvelopeOf(Unhex("10 02 56 00 66 00") + ByteListField(7, AttributeMap({{"detail", detail5}}))), std::nullopt},
      {"detail without its struct", EnvelopeOf(FullRecord(AttributeMap({{"detail", Answer("00 05")}}))), std::nullopt},
      {"answer without tag 3",
       EnvelopeOf(FullRecord(AttributeMap({{"detail", Detail(Unhex("00 05 16 00 2C"))}}))), std::nullopt},
      {"no length prefix", FullRecord(AttributeMap({{"detail", detail5}})), std::nullopt},
  };
  for (const auto& c : cases) {
    auto resp = ParseReplyBody(c.plain);
    // Compares only whether a response came back with whether one was expected; on a mismatch the
    // case name and the input bytes are printed.
    ASSERT_EQ(resp != nullptr, c.result.has_value()) << c.name << ": " << Hex(c.plain);
    if (resp) {
      EXPECT_EQ(resp->result, *c.result) << c.name;
    }
  }
}

// Even though the reader accepts wider results, -1 is written as the single byte FF.
TEST(ReportRecords, ResultCodeIsWrittenThroughTheEightBitWriter) {
  common::ResponsePackage resp;
  resp.result = -1;
  TaggedStream s;
  resp.WriteTo(s);
  EXPECT_EQ(Hex(s.Output()), "00 FF 16 00 2C 36 00");
}

TEST(ReportRecords, SocketResponseFromShortOrBrokenFramesHasAnEmptyBody) {
  // Frames of one to three bytes, and an 11-byte frame whose prefix says 8 with no record inside,
  // still yield a response object, but with an empty body.
  for (const std::string& bytes : {std::string("\x01"), std::string("\x01\x02"), std::string("\x01\x02\x03"),
                                   std::string("\x00\x08garbage\r\n", 11)}) {
    auto r = ParseSocketResponse(bytes.data(), bytes.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.length(), 0u);
  }
  common::SocketResponsePackage out;
  out.field0 = 7;
  out.body.Assign("abc", 3);
  TaggedStream s;
  out.WriteTo(s);
  EXPECT_EQ(Hex(s.Output()), "00 07 18 0C 2D 00 00 03 61 62 63");  // no tag 3 when empty
  // The length prefix is 15 = 2 prefix bytes + 11 record bytes + 2 CRLF bytes, the same counting
  // as in FrameOfA300BytePayload.
  std::string frame = Unhex("00 0F") + std::string(s.Output()) + "\r\n";
  auto r = ParseSocketResponse(frame.data(), frame.size());
  EXPECT_EQ(r->field0, 7);
  EXPECT_EQ(r->body.str(), "abc");
}

TEST(ReportRecords, RequestRecordsReadBackWhatWasWritten) {
  ParamMap params;
  // Values are i*7 characters long, from 0 up to 413. From i = 37 (259 characters) on they need
  // the four-byte length, so both length widths are read back.
  for (int i = 0; i < 60; ++i) params["key_" + std::to_string(i)] = std::string(i * 7, static_cast<char>('a' + i % 26));
  params["event_time"] = "1765432109876";
  auto pkg = BuildRequestPackage("APP", "code", params);
  std::string bytes = Encode(*pkg);
  common::RequestPackage back;
  TaggedStream s;
  s.SetInput(bytes);
  // On failure the stream's error text is printed alongside.
  ASSERT_EQ(back.ReadFrom(s), 0) << s.ErrorText();
  EXPECT_EQ(back.version, 2);
  EXPECT_EQ(back.app_key.str(), "APP");
  EXPECT_EQ(back.sdk_version.str(), "1.1.2.3");
  EXPECT_EQ(back.platform.str(), "win");
  ASSERT_EQ(back.events.count(), 1u);
  event::EventRecord ev;
  TaggedStream es;
  es.SetInput(back.events.Item(0));
  ASSERT_EQ(es.ReadStruct(&ev, 0, true), 0) << es.ErrorText();
  EXPECT_EQ(ev.event_code.str(), "code");
  EXPECT_EQ(ev.event_time, 1765432109876);
  EXPECT_TRUE(ev.field8);
  EXPECT_EQ(ev.field9, 1);
  std::vector<std::pair<std::string, std::string>> entries;
  ASSERT_EQ(DecodeMapEntries(ev.params, &entries), 0);
  ASSERT_EQ(entries.size(), params.size());
  size_t i = 0;
  // The decoded entries must come back in the same order that params is iterated in.
  for (const auto& [k, v] : params) {
    EXPECT_EQ(entries[i].first, k);
    EXPECT_EQ(entries[i].second, v);
    ++i;
  }
}

}  // namespace
