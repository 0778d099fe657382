// Client types, the packet's JSON form and the query request.
#include <gtest/gtest.h>

#include "src/ipc/client_type.h"
#include "src/ipc/ipc_packet.h"

namespace {

using nlohmann::json;

// Each case checks ClientTypeName on one number. Numbers lying between named ones (10007, 10012),
// zero and a negative all give "UNKNOWN", so a name is found only for its exact value, not for a
// range.
TEST(ClientTypeTest, NamesAndUnknowns) {
  struct Case {
    int32_t type;
    const char* name;
  } cases[] = {{10001, "AppStore"},   {10008, "Installer"}, {10011, "InstallerDownloader"},
               {10015, "zEvOvodezozi"}, {20001, "VovavOdi"}, {80001, "AppletSdkAdapter"},
               {10012, "UNKNOWN"},     {10007, "UNKNOWN"},   {-5, "UNKNOWN"},
               {0, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_EQ(ipc::ClientTypeName(c.type), c.name) << c.type;
}

// Only the four required keys are given. The checks show which optional fields the reader fills
// with a default (uac true, handle_self_ipc false, both process ids 0) and which it leaves empty
// (send time, unique id, answer channel).
TEST(PacketTest, ReadingMinimalTextGivesDefaults) {
  auto p = ipc::PacketFromJson(json::parse(R"({"from":20001,"to":10008,"msg_id":50002,"data":{}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->from, 20001);
  EXPECT_EQ(p->to, 10008);
  EXPECT_EQ(p->msg_id, 50002);
  EXPECT_EQ(p->data, json::object());
  EXPECT_EQ(p->uac, std::optional<bool>(true));
  EXPECT_EQ(p->handle_self_ipc, std::optional<bool>(false));
  EXPECT_EQ(p->from_process_id, std::optional<uint64_t>(0));
  EXPECT_EQ(p->to_process_id, std::optional<uint64_t>(0));
  EXPECT_FALSE(p->send_time_us);
  EXPECT_FALSE(p->unique_id);
  EXPECT_FALSE(p->response_channel);
}

// Each text breaks one rule: a non-object top level, a wrong type for a required or optional key,
// a missing or null data, a negative or fractional number, a from of 2^32 + 1 that does not fit 32
// bits, or an integral value written as a float. Any single failure gives an empty result, never a
// partly filled packet.
TEST(PacketTest, MalformedTextsFailTheWholeRead) {
  const char* bad[] = {
      R"([1,2])",
      R"("text")",
      R"({"from":1,"to":2,"msg_id":"3","data":{}})",
      R"({"from":1,"to":2,"msg_id":3})",
      R"({"to":2,"msg_id":3,"data":null})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"uac":"yes"})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"handle_self_ipc":1})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"send_time_us":-4})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"from_process_id":1.5})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"unique_id":7})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"response_channel":null})",
      R"({"from":4294967297,"to":2,"msg_id":3,"data":{}})",
      R"({"from":1.0,"to":2,"msg_id":3,"data":{}})",
  };
  for (const char* text : bad) EXPECT_FALSE(ipc::PacketFromJson(json::parse(text))) << text;
}

// The writer emits keys in alphabetical order. It includes the optionals that a default-built
// packet already holds (process ids 0, handle_self_ipc false, uac true). It writes a
// response_channel that is set but empty, and leaves out an optional that has been reset.
TEST(PacketTest, WriterListsPresentFieldsInKeyOrder) {
  ipc::IpcPacket p;
  p.from = 10008;
  p.to = 20001;
  p.msg_id = 80005;
  // data holds JSON text as a string, so it is written as an escaped string rather than as a
  // nested object.
  p.data = "{\"state\":\"cancel_install\"}";  // a bare string payload
  p.send_time_us = 5;
  std::string text = ipc::PacketWireText(p);
  // The wire text ends with a NUL, which is cut off before the comparison.
  ASSERT_EQ(text.back(), '\0');
  EXPECT_EQ(text.substr(0, text.size() - 1),
            R"({"data":"{\"state\":\"cancel_install\"}","from":10008,"from_process_id":0,"handle_self_ipc":false,)"
            R"("msg_id":80005,"send_time_us":5,"to":20001,"to_process_id":0,"uac":true})");
  p.response_channel = "";
  EXPECT_NE(ipc::PacketWireText(p).find(R"("response_channel":"")"), std::string::npos);
  p.uac.reset();
  EXPECT_EQ(ipc::PacketWireText(p).find("uac"), std::string::npos);
}

// PacketFromWire reads only up to the first NUL, so bytes after it are ignored. MakeIpcPacket
// fills a 36-character unique id and this process's id. A text cut short and a null buffer of
// length 0 both give nothing.
TEST(PacketTest, WireRoundTripStopsAtTheFirstNul) {
  auto p = ipc::MakeIpcPacket(10008, 10001, 10003, json{{"content", "morvane://app/install?pkgname=x"}}, true);
  std::string wire = ipc::PacketWireText(*p) + "garbage after the NUL";
  auto back = ipc::PacketFromWire(wire.data(), wire.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(ipc::PacketToJson(*back), ipc::PacketToJson(*p));
  EXPECT_EQ(back->unique_id->size(), 36u);
  EXPECT_EQ(back->from_process_id, std::optional<uint64_t>(static_cast<uint64_t>(::getpid())));
  EXPECT_FALSE(ipc::PacketFromWire("{\"from\":", 8));
  EXPECT_FALSE(ipc::PacketFromWire(nullptr, 0));
}

// Both query_id and data are required to read a request back. A default QueryStopDownload writes
// as JSON null, and one holding a channel id writes an object with that single key.
TEST(PacketTest, QueryRequestAndStopDownloadForms) {
  ipc::IpcQueryRequest r{50001, json{{"channel_id", 7}}};
  auto back = ipc::QueryRequestFromJson(ipc::QueryRequestToJson(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->query_id, 50001);
  EXPECT_EQ(back->data, r.data);
  EXPECT_FALSE(ipc::QueryRequestFromJson(json{{"query_id", 1}}));
  EXPECT_FALSE(ipc::QueryRequestFromJson(json{{"data", 1}}));
  EXPECT_EQ(QueryStopDownloadToJson(QueryStopDownload{}), json(nullptr));
  EXPECT_EQ(QueryStopDownloadToJson(QueryStopDownload{42}), json::parse(R"({"channel_id":42})"));
}

}  // namespace
