// The recall request and the feedback chat group against the real back-end service.
#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "src/common/data/feedback_config_fetcher.h"
#include "src/common/data/ovk_recall_fetcher.h"
#include "src/morvane_report/reporter/reporter.h"
#include "tests/backend_requests/backend_fixture.h"

namespace backend_test {
namespace {

class RecallTest : public BackendTest {
 protected:
  // Wraps the given JSON as dumped text under queue, items, fieldS and content, so the fetcher
  // receives a string that it must parse a second time rather than nested JSON.
  void AnswerContent(const nlohmann::json& content) {
    peer_->SetAnswer("recall", {{"queue", {{{"items", {{{"fieldS", {{"content", content.dump()}}}}}}}}}});
  }
};

// Expects the recall request to carry the curl transport, the JSON and business-id headers, the
// bid, the RecallBbsFeedbackCfg command and this device's guid, with the scene placed in the listS
// conditions.
TEST_F(RecallTest, TheFeedbackGroupComesFromTheRecallService) {
  // No answer is set, so the peer's built-in recall answer applies and yields the nine-digit
  // number and a link carrying that number as group_code.
  KvxGroupConfig config = FetchKvxGroupCfg("");
  EXPECT_EQ(config.kvx_number, "123456789");
  EXPECT_EQ(config.kvx_group_link, "http://kvx-group.backend.test/join?group_code=123456789");

  auto requests = peer_->Requests("recall");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["transport"], "curl");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["Ual-Access-Businessid"], "ovkpcclient");
  auto body = requests[0]["body"];
  EXPECT_EQ(body["condition"]["bid"], "ovkpcclient");
  // An empty scene argument goes out as the literal "unkown", spelled as here, next to an
  // error_code of "0".
  EXPECT_EQ(body["condition"]["listS"],
            nlohmann::json::parse(R"({"error_code":{"repStr":["0"]},"scene":{"repStr":["unkown"]}})"));
  EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(body["reqHead"]["userInfo"]["guid"], TolvexClient::TolvexDeviceId());

  // Only the request of this second call is checked, not its result.
  FetchKvxGroupCfg("install_failed");
  requests = peer_->Requests("recall");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"]["condition"]["listS"]["scene"]["repStr"][0], "install_failed");
  // The two calls must carry different requestIds, so the id cannot be a constant.
  EXPECT_NE(requests[0]["body"]["reqHead"]["requestId"], requests[1]["body"]["reqHead"]["requestId"]);
}

// One row of the table below; each null field falls back as its own comment says.
struct GroupCase {
  const char* name;
  nlohmann::json fault;   // null: none
  nlohmann::json answer;  // null: the built-in answer; a string: a "content" text
  const char* number;     // null: the default
  const char* link;       // null: the default
};

TEST_F(RecallTest, AnAnswerThatCannotBeReadLeavesTheDefaults) {
  // Read once before the loop so that every row is compared against the same defaults.
  const KvxGroupConfig defaults = DefaultKvxGroupConfig();
  const nlohmann::json good = nlohmann::json::array({{{"kvx_number", 12345}, {"kvx_group_link", "http://g.test/j"}}});
  // The rows expect a numeric kvx_number to be turned into decimal text, with 12345.9 cut to
  // "12345" and the 64-bit maximum kept whole. Text, a negative number, 1e30, a flag or a
  // non-array answer keep both defaults. A link that is not text drops only the link and keeps the
  // number.
  const GroupCase cases[] = {
      {"a number and a link", nullptr, good, "12345", "http://g.test/j"},
      {"the number as text", nullptr, nlohmann::json::array({{{"kvx_number", "12345"}, {"kvx_group_link", "http://g.test/j"}}}),
       nullptr, nullptr},
      {"a fraction is cut", nullptr, nlohmann::json::array({{{"kvx_number", 12345.9}, {"kvx_group_link", "http://g.test/j"}}}),
       "12345", "http://g.test/j"},
      {"the largest number", nullptr,
       nlohmann::json::array({{{"kvx_number", 18446744073709551615ull}, {"kvx_group_link", "http://g.test/j"}}}),
       "18446744073709551615", "http://g.test/j"},
      {"a negative number", nullptr, nlohmann::json::array({{{"kvx_number", -1}, {"kvx_group_link", "http://g.test/j"}}}),
       nullptr, nullptr},
      {"a number beyond 64 bits", nullptr,
       nlohmann::json::array({{{"kvx_number", 1e30}, {"kvx_group_link", "http://g.test/j"}}}), nullptr, nullptr},
      {"a flag", nullptr, nlohmann::json::array({{{"kvx_number", true}, {"kvx_group_link", "http://g.test/j"}}}),
       nullptr, nullptr},
      {"an object instead of an array", nullptr, {{"kvx_number", 12345}, {"kvx_group_link", "http://g.test/j"}}, nullptr, nullptr},
      {"a valid number with a link that is no text", nullptr,
       nlohmann::json::array({{{"kvx_number", 12345}, {"kvx_group_link", 1}}}), "12345", nullptr},
      {"an empty array", nullptr, nlohmann::json::array(), nullptr, nullptr},
      {"a refused request", {{"kind", "status"}, {"status", 500}}, nullptr, nullptr, nullptr},
      {"no answer", {{"kind", "close"}}, nullptr, nullptr, nullptr},
      {"an answer that is not JSON", {{"kind", "not_json"}}, nullptr, nullptr, nullptr},
      {"an answer of another shape", {{"kind", "wrong_shape"}}, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded requests so that the count checked at the end of the loop covers only
    // this row.
    peer_->Reset();
    // A null fault leaves the recall endpoint answering normally.
    SetFaultOn("recall", c.fault);
    if (!c.answer.is_null()) AnswerContent(c.answer);
    KvxGroupConfig got = FetchKvxGroupCfg("");
    // The number and the link are checked apart, because a row may keep one and fall back on the
    // other.
    EXPECT_EQ(got.kvx_number, c.number ? c.number : defaults.kvx_number);
    EXPECT_EQ(got.kvx_group_link, c.link ? c.link : defaults.kvx_group_link);
    // One libcurl attempt, no retry and no fallback.
    EXPECT_EQ(peer_->Requests("recall").size(), 1u);
  }
}

// Expects FetchOvkRecall to return a present but null value when the queue path is absent, and
// nothing at all when the path cannot be indexed.
TEST_F(RecallTest, TheRecallValueIsNullWhenThePathIsMissing) {
  peer_->SetAnswer("recall", {{"other", 1}});
  auto value = FetchOvkRecall("Cmd", "ovkpcclient", nlohmann::json::object());
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());

  // Here items is a number where an indexable value is expected, so the fetch fails outright
  // instead of yielding null.
  peer_->SetAnswer("recall", {{"queue", {{"items", 1}}}});  // an object indexed by number
  EXPECT_FALSE(FetchOvkRecall("Cmd", "ovkpcclient", nlohmann::json::object()));

  // The fieldS value comes back as a JSON object as it stands, not as a string.
  peer_->SetAnswer("recall", {{"queue", {{{"items", {{{"fieldS", {{"k", "v"}}}}}}}}}});
  EXPECT_EQ(*FetchOvkRecall("Cmd", "ovkpcclient", nlohmann::json::object()), nlohmann::json({{"k", "v"}}));
}

TEST(FeedbackDefaultsTest, TheDeploymentMayReplaceTheDefaultGroup) {
  testing_support::ScopedMachineRoot machine;
  KvxGroupConfig builtin = DefaultKvxGroupConfig();
  // The built-in group has a nine-digit number, and its link contains "group_code=" followed by
  // that number.
  EXPECT_EQ(builtin.kvx_number.size(), 9u);
  EXPECT_NE(builtin.kvx_group_link.find("group_code=" + builtin.kvx_number), std::string::npos);
  // After a "/feedback" setting is written, DefaultKvxGroupConfig returns its values, so the
  // defaults are read on every call rather than kept from the first one.
  platform::SetSetting("/feedback", {{"kvx_number", "42"}, {"kvx_group_link", "http://g.test/42"}});
  KvxGroupConfig set = DefaultKvxGroupConfig();
  EXPECT_EQ(set.kvx_number, "42");
  EXPECT_EQ(set.kvx_group_link, "http://g.test/42");
}

}  // namespace
}  // namespace backend_test
