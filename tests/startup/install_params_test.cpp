#include <gtest/gtest.h>

#include "src/global_config/install_params.h"

namespace {

using json = nlohmann::json;

TEST(InstallParams, NumbersBooleansAndTruncation) {
  InstallParams p;
  ASSERT_TRUE(InstallParamsFromJson(
      json::parse(R"({"channel_id": 12.9, "ctrl_code": true, "auto_start_market": false,
                      "client_type": -3.7, "build_id": 77})"),
      p));
  EXPECT_EQ(p.channel_id, 12u);
  EXPECT_EQ(p.ctrl_code, 1);
  EXPECT_EQ(p.auto_start_market, 0);
  EXPECT_EQ(p.client_type, -3);
  EXPECT_EQ(p.build_id, 77u);
}

struct Mismatch {
  const char* name;
  const char* json;
};

class TypeMismatch : public ::testing::TestWithParam<Mismatch> {};

TEST_P(TypeMismatch, StopsTheFillAtThatKey) {
  InstallParams p;
  std::string error;
  EXPECT_FALSE(InstallParamsFromJson(json::parse(GetParam().json), p, &error));
  EXPECT_FALSE(error.empty());
  // "channel_id" comes first in the fill order and was read before the bad key.
  EXPECT_EQ(p.channel_id, 55u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TypeMismatch,
    ::testing::Values(Mismatch{"bool_mode", R"({"channel_id": 55, "install_mode": true})"},
                      Mismatch{"null_app_id", R"({"channel_id": 55, "app_id": null})"},
                      Mismatch{"number_app_id", R"({"channel_id": 55, "app_id": 5})"},
                      Mismatch{"string_number", R"({"channel_id": 55, "build_id": "7"})"},
                      Mismatch{"array_of_numbers", R"({"channel_id": 55, "carousel_image_url": [1]})"},
                      Mismatch{"huge_float", R"({"channel_id": 55, "install_mode": 1e30})"},
                      Mismatch{"negative_float_unsigned", R"({"channel_id": 55, "build_id": -2.5})"},
                      Mismatch{"object_ctrl", R"({"channel_id": 55, "ctrl_code": {}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallParams, FieldsBeforeTheBadKeyKeepTheirNewValues) {
  InstallParams p;
  EXPECT_FALSE(InstallParamsFromJson(
      json::parse(R"({"app_id": "com.x", "display_name": 3, "version": "2.0"})"), p));
  EXPECT_EQ(p.app_id, "com.x");    // read before "display_name"
  EXPECT_EQ(p.version, "2.0");      // "version" precedes "app_id" in the fill order
  EXPECT_EQ(p.display_name, "");    // unchanged
}

TEST(InstallParams, NonObjectsChangeNothing) {
  for (const char* text : {"null", "[1,2]", "\"text\"", "5"}) {
    InstallParams p;
    EXPECT_TRUE(InstallParamsFromJson(json::parse(text), p)) << text;
    EXPECT_EQ(p.channel_id, 2000u);
    EXPECT_FALSE(p.report_info.has_value());
  }
}

TEST(InstallParams, ToJsonOfDefaultsHasEveryKeyButReportInfo) {
  json j = InstallParamsToJson(InstallParams{});
  EXPECT_FALSE(j.contains("report_info"));
  EXPECT_FALSE(j.contains("auto_authorize"));
  EXPECT_EQ(j["carousel_image_url"], json::array());
  EXPECT_EQ(j.size(), 19u);
  EXPECT_EQ(j["channel_id"], 2000);
  EXPECT_EQ(j["pullup_type"], 1);
  // Keys are listed alphabetically in the serialised text.
  EXPECT_EQ(j.dump().rfind("{\"app_id\"", 0), 0u);
}

TEST(InstallParams, ToJsonWritesFlagsAsUnsigned32AndNullWhenEmpty) {
  InstallParams p;
  p.auto_start_market = -1;
  p.report_info = json{{"a", 1}};
  json j = InstallParamsToJson(p);
  EXPECT_EQ(j["auto_start_market"].get<uint64_t>(), 4294967295u);
  EXPECT_EQ(j["report_info"], (json{{"a", 1}}));

  InstallParams none;
  none = InstallParams{};
  none.channel_id.reset(); none.build_id.reset(); none.source_trace.reset(); none.version.reset();
  none.client_type.reset(); none.morvane_main_version.reset(); none.ctrl_code.reset();
  none.app_type.reset(); none.app_id.reset(); none.display_name.reset();
  none.auto_start_market.reset(); none.create_desktop_link.reset();
  none.create_start_menu_link.reset(); none.auto_authorize.reset();
  none.client_pseudo_protocol.reset(); none.carousel_image_url.reset();
  none.install_mode.reset(); none.pullup_type.reset(); none.app_pullup_type.reset();
  none.install_priority.reset();
  EXPECT_TRUE(InstallParamsToJson(none).is_null());
}

TEST(InstallParams, RoundTripKeepsPresenceAndReportInfoAbsence) {
  InstallParams in;
  ASSERT_TRUE(InstallParamsFromJson(json::parse(R"({"app_id":"com.a","install_mode":2})"), in));
  InstallParams back;
  ASSERT_TRUE(InstallParamsFromJson(InstallParamsToJson(in), back));
  EXPECT_EQ(back.app_id, "com.a");
  EXPECT_EQ(back.install_mode, 2);
  EXPECT_FALSE(back.report_info.has_value());
}

}  // namespace
