// The builders of the installer's events, seen from a recording report SDK: which events a
// card, box or click makes, in which order, with which keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/global_config/global_config.h"
#include "src/morvane_report/events/events.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/report_recorder.h"

namespace {

namespace mr = morvane_report;
using mr::ReportParams;

class EventBuildersTest : public testing_support::MachineTest {
 protected:
  // GConfig is a singleton that outlives each test, so the fields these tests change (install_ui,
  // ctrl_flags, error_code, install_elapsed) go back to zero here; without this a value such as
  // error_code 100 from one test would reach the events of the next.
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    GConfig& c = GConfig::Instance();
    c.install_ui = 0;
    c.ctrl_flags = 0;
    c.error_code = 0;
    c.install_elapsed = 0;
  }
  // "event card/element" for each event, in order.
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    for (const auto& e : recorder_.Events()) {
      // A key the event lacks shows as "-", so an event with a card but no element reads as
      // "dt_imp installing_card/-" and still compares as one string.
      auto get = [&](const char* k) { return e.params.count(k) ? e.params.at(k) : std::string("-"); };
      out.push_back(e.name + " " + get("card_id") + "/" + get("element_id"));
    }
    return out;
  }
  // Collects every event the builders hand to the report SDK during the test, in the order
  // reported; Seen, Events and Of all read from it.
  testing_support::ReportRecorder recorder_;
};

// The six calls make 25 events: 6 for the start card, 4 for the custom card, 4 for the installing
// card, 3 for the complete card, 3 for the tip box and 5 for the quit box; a true first argument
// gives "dt_imp" and false gives "dt_imp_end".
TEST_F(EventBuildersTest, CardReportersReportEachElementInTheCardsOrder) {
  mr::ReportStartCardExposure(true, true);
  mr::ReportCustomCardExposure(false);
  mr::ReportInstallingCardExposure(true);
  mr::ReportCompleteCardExposure(true, false);
  mr::ReportFeedbackBoxExposure(true, "install_feedback_tip_card", "installing_card");
  mr::ReportFeedbackBoxExposure(false, "quit_install_card", "installing_card");
  EXPECT_EQ(Seen(), (std::vector<std::string>{
                        "dt_imp install_start_card/close_btn", "dt_imp install_start_card/mini_btn",
                        "dt_imp install_start_card/install_btn", "dt_imp install_start_card/authorize_option",
                        "dt_imp install_start_card/terms_label", "dt_imp install_start_card/expand_btn",
                        "dt_imp_end custom_install_card/browse_btn", "dt_imp_end custom_install_card/start_menu_option",
                        "dt_imp_end custom_install_card/desktop_link_option",
                        "dt_imp_end custom_install_card/auto_start_option",
                        "dt_imp installing_card/close_btn", "dt_imp installing_card/mini_btn",
                        "dt_imp installing_card/feedback_icon", "dt_imp installing_card/feedback_label",
                        "dt_imp install_complete_card/close_btn", "dt_imp install_complete_card/mini_btn",
                        "dt_imp install_complete_card/complete_btn",
                        "dt_imp install_feedback_tip_card/close_btn", "dt_imp install_feedback_tip_card/joinkvx_btn",
                        "dt_imp install_feedback_tip_card/forum_btn",
                        "dt_imp_end quit_install_card/close_btn", "dt_imp_end quit_install_card/confirm_btn",
                        "dt_imp_end quit_install_card/cancel_btn", "dt_imp_end quit_install_card/feedback_label",
                        "dt_imp_end quit_install_card/feedback_icon"}));
  // The indices point into the list above: 3 is authorize_option, 7 is start_menu_option, 10 and
  // 12 are the installing card's close_btn and feedback_icon, and 20 is the quit box's close_btn.
  auto events = recorder_.Events();
  EXPECT_EQ(events[0].params.at("legacy"), "1");
  EXPECT_EQ(events[3].params.at("setup"), "disable");  // the authorization box is not ticked
  EXPECT_EQ(events[7].params.at("setup"), "enable");   // start-menu link by default
  EXPECT_EQ(events[10].params.at("legacy"), "0");      // the installing card's window buttons
  EXPECT_FALSE(events[12].params.count("legacy"));
  EXPECT_EQ(events[20].params.at("source_card_id"), "installing_card");
  EXPECT_EQ(events[20].params.at("error_code"), "0");
}

TEST_F(EventBuildersTest, HidingTheInstallingCardAddsTheResultAndDuration) {
  // 25,000,000 in 100-ns units is 25,000,000 / 10,000 = 2500 ms, the duration_time the hidden
  // installing card must carry.
  GConfig::Instance().error_code = 100;
  GConfig::Instance().install_elapsed = 25'000'000;  // 2.5 s in 100-ns units
  mr::ReportCardExposure(true, "installing_card", "feedback_icon", {});
  mr::ReportCardExposure(false, "installing_card", "feedback_icon", {});
  // Hiding any other card adds neither key, even with error_code and install_elapsed set.
  mr::ReportCardExposure(false, "install_start_card", "install_btn", {});
  auto e = recorder_.Events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_FALSE(e[0].params.count("error_code"));
  EXPECT_EQ(e[1].params.at("error_code"), "100");
  EXPECT_EQ(e[1].params.at("duration_time"), "2500");
  EXPECT_FALSE(e[2].params.count("error_code"));
  EXPECT_FALSE(e[2].params.count("duration_time"));
}

TEST_F(EventBuildersTest, CardHiddenFollowsThePage) {
  // With install_ui 0 the custom card's hiding makes four events, while the quit box makes none.
  mr::ReportCardHidden({"custom_install_card"});
  EXPECT_EQ(recorder_.Events().size(), 4u);
  mr::ReportCardHidden({"quit_install_card"});
  EXPECT_EQ(recorder_.Events().size(), 4u);  // no card reporter: nothing

  // install_ui 1 selects the SDK page: its events carry page_id "popup_sdk_install", and the
  // custom card makes nothing there.
  GConfig::Instance().install_ui = 1;
  mr::ReportCardHidden({"custom_install_card"});
  EXPECT_EQ(recorder_.Events().size(), 4u);  // the SDK page has no custom card
  mr::ReportCardHidden({"installing_card"});
  mr::ReportCardHidden({"install_start_card", true});
  auto seen = Seen();
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()),
            (std::vector<std::string>{"dt_imp_end installing_card/none_element", "dt_imp_end installing_card/close_btn",
                                      "dt_imp_end install_start_card/install_btn",
                                      "dt_imp_end install_start_card/cancel_btn",
                                      "dt_imp_end install_start_card/authorize_option",
                                      "dt_imp_end install_start_card/terms_label",
                                      "dt_imp_end install_start_card/close_btn"}));
  auto events = recorder_.Events();
  for (size_t i = 4; i < events.size(); ++i) EXPECT_EQ(events[i].params.at("page_id"), "popup_sdk_install");
}

TEST_F(EventBuildersTest, OnlyTheQuitBoxsConfirmCarriesTheDuration) {
  // 30,000 in 100-ns units is 3 ms, so only the first click, the quit box's confirm_btn, carries
  // "3".
  GConfig::Instance().install_elapsed = 30'000;
  mr::ReportFeedbackClick("quit_install_card", "installing_card", "confirm_btn", {});
  mr::ReportFeedbackClick("quit_install_card", "installing_card", "cancel_btn", {});
  mr::ReportFeedbackClick("error_card", "installing_card", "confirm_btn", {});
  auto e = recorder_.Of("dt_clck");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].at("duration_time"), "3");
  EXPECT_FALSE(e[1].count("duration_time"));
  EXPECT_FALSE(e[2].count("duration_time"));
  EXPECT_EQ(e[2].at("source_card_id"), "installing_card");
}

TEST_F(EventBuildersTest, CommonParametersReadTheControlFlagsAsBits) {
  // 5 is binary 101; the three flag parameters must read 1, 0 and 1 from it.
  GConfig::Instance().ctrl_flags = 5;
  mr::ReportClick("install_start_card", "install_btn", {{"brand_code", "9"}});
  auto e = recorder_.Of("dt_clck");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].at("is_request_envtest"), "1");
  EXPECT_EQ(e[0].at("is_relate_engine"), "0");
  EXPECT_EQ(e[0].at("is_show_progress"), "1");
  // The caller passes brand_code "9", yet the common value "0" replaces it, so common parameters
  // are merged over the caller's.
  EXPECT_EQ(e[0].at("brand_code"), "0");  // the common value wins over the caller's
  EXPECT_EQ(e[0].at("disk_strategy"), "-1");
}

TEST_F(EventBuildersTest, FailureAndCancelEventsFollowTheJobsState) {
  struct Case {
    int state;
    bool cancelled;
    const char* event;
    const char* result;
  };
  const Case cases[] = {{2, false, "installer_download_complete", "-1"}, {4, true, "installer_download_complete", "-2"},
                        {1, false, "installer_install_complete", "-1"}, {5, true, "installer_install_complete", "-2"},
                        {7, false, "installer_install_complete", "-1"}};
  // Each call reports one event, and back() checks only that newest one; states 2 and 4 give the
  // download event, states 1, 5 and 7 the install event, a cancel gives result -2 and a failure
  // -1, neither with a duration.
  for (const auto& c : cases) {
    c.cancelled ? mr::ReportCanceled(c.state) : mr::ReportFailed(c.state);
    auto e = recorder_.Events().back();
    EXPECT_EQ(e.name, c.event) << c.state;
    EXPECT_EQ(e.params.at("result"), c.result) << c.state;
    EXPECT_FALSE(e.params.count("duration")) << c.state;
  }
  EXPECT_EQ(mr::InstallingMutexName(), "MorvaneInstaller.exe_is_installing");
}

}  // namespace
