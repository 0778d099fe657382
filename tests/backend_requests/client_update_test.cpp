// The component-list request against the real back-end service: the request body as the
// service checks it, the retry schedule (15 libcurl posts 2 s apart through an injected
// sleeper, then one WinHTTP post), and every failure row with its result and detail codes.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "src/global_config/global_config.h"
#include "src/morvane_report/reporter/reporter.h"
#include "src/tool/client_update_fetcher/client_update_fetcher.h"
#include "tests/backend_requests/backend_fixture.h"

namespace backend_test {
namespace {

class ClientUpdateTest : public BackendTest {
 protected:
  // Passes a sleeper that only appends each requested wait, in milliseconds, to sleeps_ and never
  // sleeps, so the retry schedule runs at once and can be compared afterwards.
  std::optional<data::ClientUpdateInfo> Request() {
    return RequestClientUpdateInfo([this](std::chrono::milliseconds wait) { sleeps_.push_back(wait.count()); });
  }
  // Counts the "client_update" requests the peer recorded whose "transport" field equals the given
  // name; each comparison adds 0 or 1.
  size_t CountBy(const std::string& transport) const {
    size_t n = 0;
    for (auto& r : peer_->Requests("client_update")) n += r["transport"] == transport;
    return n;
  }

  // Waits in call order; nothing here clears it between requests, so the table test clears it for
  // each row.
  std::vector<int64_t> sleeps_;
};

// A valid answer's data: component 0 is "engine" (type 2, 1024 bytes) and component 1 is "store"
// (type 1, 2048 bytes); the failure rows copy it and change one field.
const nlohmann::json kComponents = {
    {"version", "2.0.0.0"},
    {"exp_id", "exp-7"},
    {"components",
     {{{"size", 1024}, {"type", 2}, {"name", "engine"}, {"url", "https://cdn.test/engine.7z"},
       {"md5", "0123456789abcdef0123456789abcdef"}, {"version", "5.1"}},
      {{"size", 2048}, {"type", 1}, {"name", "store"}, {"url", "https://cdn.test/store.7z"},
       {"md5", "fedcba9876543210fedcba9876543210"}, {"version", "3.2"}}}}};

TEST_F(ClientUpdateTest, TheFirstAnswerIsTakenAtOnceAndTheBodyIsTheOneTheServiceExpects) {
  // Bit 32 is set so the request must drop it: 0x1'0000'07D5 has low 32 bits 0x7D5, which is what
  // the body check at the end expects.
  GConfig::Instance().install_params.channel_id = 0x1'0000'07D5ull;  // only the low 32 bits are sent
  peer_->SetAnswer("client_update", {{"code", 0}, {"data", kComponents}});
  auto info = Request();
  // Restored right after the request and before the first ASSERT, which returns early and would
  // otherwise leave the changed channel behind.
  GConfig::Instance().install_params.channel_id = 2000;
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "2.0.0.0");
  EXPECT_EQ(info->exp_id, "exp-7");
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[0].name.text(), "engine");
  EXPECT_EQ(info->components[0].type, 2);
  EXPECT_EQ(info->components[1].size, 2048u);
  // The first answer is taken, so the sleeper is never asked to wait.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(GConfig::Instance().error_code, 0);

  auto requests = peer_->Requests("client_update");
  ASSERT_EQ(requests.size(), 1u);
  auto body = requests[0]["body"];
  EXPECT_EQ(body["guid"], TolvexClient::TolvexDeviceId());
  EXPECT_EQ(body["scene"], 2);
  EXPECT_EQ(body["oem_type"], 0);
  EXPECT_EQ(body["supply_channel"], 0x7D5);
  // The body's environment record has the same 30 keys that the record test counts.
  EXPECT_EQ(body["env_info"].size(), 30u);
}

// One row of the request's failure table: what the service does, and what the request
// writes and returns.
struct FailureRow {
  const char* name;
  // Each element is passed to SetFault in order, so a later fault can cover a transport an earlier
  // one left alone.
  nlohmann::json faults;  // control calls "fault"
  nlohmann::json answer;  // control call "answer" (null: the built-in answer)
  // Whether the returned optional holds a list.
  bool returns_list;
  // The expected GConfig error_code. In the rows, 0 means success, 1 means neither transport gave
  // a usable answer, and 6 means an answer was refused.
  int32_t result;
  int32_t detail0, detail1, detail2, detail3;  // -1: any non-zero value
  // Expected posts per transport, counted by CountBy; the libcurl count also fixes how many 2000
  // ms waits are expected.
  size_t curl_posts;
  size_t winhttp_posts;
};

// -1 accepts any non-zero value, for error numbers the rows do not pin down; `which` labels the
// failed expectation.
void ExpectDetail(int32_t actual, int32_t expected, const char* which) {
  if (expected == -1)
    EXPECT_NE(actual, 0) << which;
  else
    EXPECT_EQ(actual, expected) << which;
}

TEST_F(ClientUpdateTest, EveryFailureWritesItsResultAndDetailCodes) {
  // The answer used by rows whose faults alone decide the outcome.
  const nlohmann::json ok = {{"code", 0}, {"data", kComponents}};
  nlohmann::json size_as_text = kComponents;
  size_as_text["components"][0]["size"] = "1024";
  nlohmann::json exp_id_null = kComponents;
  exp_id_null["exp_id"] = nullptr;
  nlohmann::json no_exp_id = kComponents;
  no_exp_id.erase("exp_id");
  // Only an array is a list: an object's values are not components.
  nlohmann::json list_as_object = kComponents;
  // Same two components, but held in an object keyed by their names instead of an array.
  list_as_object["components"] = {{"engine", kComponents["components"][0]}, {"store", kComponents["components"][1]}};
  // A name that would lead the archive or the unpack folder out of its folder refuses the
  // whole list, wherever it stands.
  const auto with_name = [](const std::string& name) {
    // The bad name goes into the second component, after a valid first one, so refusing only the
    // bad entry would not pass.
    nlohmann::json data = kComponents;
    data["components"][1]["name"] = name;
    return nlohmann::json{{"code", 0}, {"data", data}};
  };
  // A size or type that is no integer in its range refuses the whole list too.
  const auto with_number = [](const char* key, const nlohmann::json& value) {
    // Like with_name, this changes only the second component.
    nlohmann::json data = kComponents;
    data["components"][1][key] = value;
    return nlohmann::json{{"code", 0}, {"data", data}};
  };
  // Limited to libcurl, so the WinHTTP post afterwards gets the normal answer.
  const nlohmann::json curl_500 = {{"endpoint", "client_update"}, {"kind", "status"}, {"status", 500}, {"transport", "curl"}};
  // No transport key, so it hits both transports, as the "both transports fail" row expects.
  const nlohmann::json any_503 = {{"endpoint", "client_update"}, {"kind", "status"}, {"status", 503}};
  const nlohmann::json curl_close = {{"endpoint", "client_update"}, {"kind", "close"}, {"transport", "curl"}};

  // In these rows, details 0 and 1 follow libcurl (status, error) and details 2 and 3 follow
  // WinHTTP. For example, status 503 on both gives 503, 0, 503, 0. A closed libcurl connection
  // with a WinHTTP 503 gives 0, non-zero, 503, 0. If neither transport answers, WinHTTP reports
  // 404 after 3 posts.
  const FailureRow rows[] = {
      {"the first three posts fail, the fourth is answered", {{{"endpoint", "client_update"}, {"kind", "status"}, {"status", 500}, {"count", 3}}},
       ok, true, 0, 0, 0, 0, 0, 4, 0},
      {"libcurl gets no answer 15 times, WinHTTP answers: success, no codes left behind", {curl_close},
       ok, true, 0, 0, 0, 0, 0, 15, 1},
      {"libcurl fails 15 times with a status, WinHTTP answers", {curl_500}, ok, true, 0, 0, 0, 0, 0, 15, 1},
      {"both transports fail with a status", {any_503}, ok, false, 1, 503, 0, 503, 0, 15, 1},
      {"an empty answer on both transports", {{{"endpoint", "client_update"}, {"kind", "empty"}}}, ok, false, 1, 200, 0, 200, 0, 15, 1},
      {"libcurl gets no answer, WinHTTP a status", {curl_close, any_503}, ok, false, 1, 0, -1, 503, 0, 15, 1},
      {"neither transport gets an answer",
       {{{"endpoint", "client_update"}, {"kind", "close"}}}, ok, false, 1, 0, -1, 404, -1, 15, 3},
      {"code 0 with no components", {}, {{"code", 0}, {"data", {{"version", "1"}, {"components", nlohmann::json::array()}}}},
       false, 6, 0, 0, 0, 0, 1, 0},
      {"code 1", {}, {{"code", 1}, {"data", kComponents}}, false, 6, 0, 0, 0, 0, 1, 0},
      {"code \"0\" as text", {}, {{"code", "0"}, {"data", kComponents}}, false, 6, 0, 0, 0, 0, 1, 0},
      {"no code", {}, {{"data", kComponents}}, false, 6, 0, 0, 0, 0, 1, 0},
      {"an answer that is not JSON", {{{"endpoint", "client_update"}, {"kind", "not_json"}}}, ok, false, 6, 0, 0, 0, 0, 1, 0},
      {"data of the wrong shape", {{{"endpoint", "client_update"}, {"kind", "wrong_shape"}}}, ok, false, 6, 0, 0, 0, 0, 1, 0},
      {"a size given as text", {}, {{"code", 0}, {"data", size_as_text}}, false, 6, 0, 0, 0, 0, 1, 0},
      {"exp_id null", {}, {{"code", 0}, {"data", exp_id_null}}, false, 6, 0, 0, 0, 0, 1, 0},
      {"exp_id absent", {}, {{"code", 0}, {"data", no_exp_id}}, true, 0, 0, 0, 0, 0, 1, 0},
      {"components as an object", {}, {{"code", 0}, {"data", list_as_object}}, false, 6, 0, 0, 0, 0, 1, 0},
      {"components as text", {}, {{"code", 0}, {"data", {{"version", "1"}, {"components", "store"}}}}, false, 6, 0, 0, 0, 0, 1, 0},
      {"a name climbing out of the folder", {}, with_name("..\\..\\..\\Users\\user\\Documents\\victim"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a name with a drive", {}, with_name("C:\\Windows\\evil"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a name with the long-path prefix", {}, with_name("\\\\?\\C:\\victim"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a name on the host's drive", {}, with_name("Z:\\tmp\\victim"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a name with a slash", {}, with_name("sub/victim"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a name of two dots", {}, with_name(".."), false, 6, 0, 0, 0, 0, 1, 0},
      {"an empty name", {}, with_name(""), false, 6, 0, 0, 0, 0, 1, 0},
      {"a device name", {}, with_name("CON"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a port name with a superscript digit", {}, with_name("COM\xC2\xB9"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a device name with blanks before the extension", {}, with_name("NUL .txt"), false, 6, 0, 0, 0, 0, 1, 0},
      {"a size of -1", {}, with_number("size", -1), false, 6, 0, 0, 0, 0, 1, 0},
      {"a size of 1e30", {}, with_number("size", 1e30), false, 6, 0, 0, 0, 0, 1, 0},
      {"a size of 2^64", {}, with_number("size", 18446744073709551616.0), false, 6, 0, 0, 0, 0, 1, 0},
      {"a type of 2^32 + 2", {}, with_number("type", 4294967298ull), false, 6, 0, 0, 0, 0, 1, 0},
      {"a type of true", {}, with_number("type", true), false, 6, 0, 0, 0, 0, 1, 0},
      // A file has at most 2^63 - 1 bytes, and so have the list's sizes together (the other
      // component has 1024).
      {"a size of 2^63", {}, with_number("size", 9223372036854775808ull), false, 6, 0, 0, 0, 0, 1, 0},
      {"a size of 2^64 - 1", {}, with_number("size", 18446744073709551615ull), false, 6, 0, 0, 0, 0, 1, 0},
      {"sizes of 2^63 together", {}, with_number("size", 9223372036854775808ull - 1024), false, 6, 0, 0, 0, 0, 1, 0},
      {"sizes of 2^63 - 1 together are sizes", {}, with_number("size", 9223372036854775807ull - 1024), true, 0, 0, 0, 0, 0, 1, 0},
  };
  // Each row starts from a reset peer, cleared result codes and an empty wait list, so no row sees
  // another's faults or counts.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->Reset();
    ResetResultCodes();
    sleeps_.clear();
    for (const auto& f : row.faults) peer_->SetFault(f);
    // A null answer leaves whatever answer the peer has built in.
    if (!row.answer.is_null()) peer_->SetAnswer("client_update", row.answer);

    auto info = Request();
    EXPECT_EQ(info.has_value(), row.returns_list);
    const GConfig& c = GConfig::Instance();
    EXPECT_EQ(c.error_code, row.result);
    ExpectDetail(c.detail_code_0, row.detail0, "detail 0");
    ExpectDetail(c.detail_code_1, row.detail1, "detail 1");
    ExpectDetail(c.detail_code_2, row.detail2, "detail 2");
    ExpectDetail(c.detail_code_3, row.detail3, "detail 3");
    // These counts also fix the expected waits: 4 libcurl posts give min(3, 15) = 3 waits, 15 give
    // 15 (one after the last failure too), and 1 gives none.
    EXPECT_EQ(CountBy("curl"), row.curl_posts);
    EXPECT_EQ(CountBy("winhttp"), row.winhttp_posts);
    // The schedule: 2 s after every failed libcurl post, the last one included.
    EXPECT_EQ(sleeps_, std::vector<int64_t>(std::min<size_t>(row.curl_posts - (row.curl_posts < 15 ? 1 : 0), 15), 2000));
    // The absent-exp_id row also checks that the field stays empty rather than holding some value.
    if (info && row.name == std::string("exp_id absent")) {
      EXPECT_FALSE(info->exp_id.has_value());
    }
  }
  // Leaves the peer without the last row's faults and answer.
  peer_->Reset();
}

}  // namespace
}  // namespace backend_test
