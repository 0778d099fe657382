/*
 * Tests InstallParamsFromJson and InstallParamsToJson: how JSON values become the record's
 * optional fields, which ranges each numeric kind accepts, and where a type mismatch stops the
 * fill. Fields are filled in a fixed key order, not the text's order, so fields read before the
 * bad key keep their new values and later ones stay as they were. The write side is checked for
 * its key set, the unsigned 32-bit form of flags, a null result when every field is empty, and
 * round trips back through the reader.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "src/global_config/install_params.h"

namespace {

using json = nlohmann::json;

// Integer fields truncate floats toward zero (12.9 reads as 12, -3.7 as -3), and flag fields take
// booleans as 1 and 0.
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

// One table row: the suffix of the generated test's name and the JSON that must be refused.
struct Mismatch {
  const char* name;
  const char* json;
};

class TypeMismatch : public ::testing::TestWithParam<Mismatch> {};

TEST_P(TypeMismatch, StopsTheFillAtThatKey) {
  InstallParams p;
  std::string error;
  // The error text must be set whenever the call returns false.
  EXPECT_FALSE(InstallParamsFromJson(json::parse(GetParam().json), p, &error));
  EXPECT_FALSE(error.empty());
  // "channel_id" comes first in the fill order and was read before the bad key.
  EXPECT_EQ(p.channel_id, 55u);
}

// The last argument names each instance after its row, for example
// Table/TypeMismatch.StopsTheFillAtThatKey/bool_mode.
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

// Every numeric field over the edges of outside integers: each value reads as the number it
// says or is a mismatch, never a wrapped number. Flag fields also take booleans and the
// unsigned 32-bit form the record writes them in.
TEST(InstallParams, IntegersOutsideTheFieldsRangeAreMismatches) {
  // Three reading rules. The first is unsigned 64-bit and the second is signed 32-bit. The third
  // is for flags: signed 32-bit, but they also accept booleans and unsigned 32-bit values.
  enum Kind { kU64, kI32, kFlag };
  struct Field {
    const char* key;
    Kind kind;
    // Dereferences the optional, so every listed field must hold a value in a default record;
    // turning it into JSON lets one comparison serve all kinds.
    json (*get)(const InstallParams&);
  };
  const Field fields[] = {
      {"channel_id", kU64, [](const InstallParams& p) { return json(*p.channel_id); }},
      {"build_id", kU64, [](const InstallParams& p) { return json(*p.build_id); }},
      {"client_type", kI32, [](const InstallParams& p) { return json(*p.client_type); }},
      {"app_type", kI32, [](const InstallParams& p) { return json(*p.app_type); }},
      {"install_mode", kI32, [](const InstallParams& p) { return json(*p.install_mode); }},
      {"pullup_type", kI32, [](const InstallParams& p) { return json(*p.pullup_type); }},
      {"app_pullup_type", kI32, [](const InstallParams& p) { return json(*p.app_pullup_type); }},
      {"install_priority", kI32, [](const InstallParams& p) { return json(*p.install_priority); }},
      {"auto_start_market", kFlag, [](const InstallParams& p) { return json(*p.auto_start_market); }},
      {"create_desktop_link", kFlag, [](const InstallParams& p) { return json(*p.create_desktop_link); }},
      {"create_start_menu_link", kFlag, [](const InstallParams& p) { return json(*p.create_start_menu_link); }},
      {"ctrl_code", kFlag, [](const InstallParams& p) { return json(*p.ctrl_code); }},
  };
  // The value read for each kind of field; null: a mismatch.
  struct Edge {
    const char* text;
    json u64, i32, flag;
  };
  // A default-constructed json is null, which the table uses to mark a mismatch.
  const json no;
  // For flags, 2147483648 reads as INT32_MIN and 4294967295 as -1, the unsigned 32-bit pattern
  // taken as signed. 4294967298 is past that width and refused. -0.5 truncates to 0 in every kind.
  const Edge edges[] = {
      {"2147483647", 2147483647u, 2147483647, 2147483647},
      {"2147483648", 2147483648u, no, INT32_MIN},
      {"4294967295", 4294967295u, no, -1},
      {"4294967298", 4294967298u, no, no},
      {"-1", no, -1, -1},
      {"-2147483648", no, INT32_MIN, INT32_MIN},
      {"-2147483649", no, no, no},
      {"-4294967294", no, no, no},
      {"9223372036854775808", 9223372036854775808u, no, no},
      {"18446744073709551615", 18446744073709551615u, no, no},
      {"18446744073709551616", no, no, no},
      {"1e30", no, no, no},
      {"-0.5", 0u, 0, 0},
      {"true", no, no, 1},
      {"\"1\"", no, no, no},
  };
  for (const auto& f : fields) {
    for (const auto& e : edges) {
      SCOPED_TRACE(std::string(f.key) + " = " + e.text);
      const json& want = f.kind == kU64 ? e.u64 : f.kind == kI32 ? e.i32 : e.flag;
      InstallParams p;
      // The field's default, which a refused read must leave unchanged.
      const json before = f.get(p);
      // Builds a one-key object, for example {"channel_id":-1}.
      const bool read = InstallParamsFromJson(json::parse(std::string("{\"") + f.key + "\":" + e.text + "}"), p);
      EXPECT_EQ(read, !want.is_null());
      EXPECT_EQ(f.get(p), read ? want : before);
    }
  }
}

// A record written out reads back the same, flags of every 32-bit value included.
TEST(InstallParams, FlagsWrittenAsUnsigned32ReadBackAsTheirValue) {
  // Negative flags are written in unsigned form, so -1 goes out as 4294967295 and must read back
  // as -1.
  for (int32_t v : {-1, INT32_MIN, INT32_MAX, 0, 8}) {
    InstallParams in;
    in.ctrl_code = v;
    in.auto_start_market = v;
    InstallParams back;
    ASSERT_TRUE(InstallParamsFromJson(InstallParamsToJson(in), back)) << v;
    EXPECT_EQ(back.ctrl_code, v);
    EXPECT_EQ(back.auto_start_market, v);
  }
}

TEST(InstallParams, FieldsBeforeTheBadKeyKeepTheirNewValues) {
  InstallParams p;
  // version follows the bad key in the text yet is still set, because the fill follows its own key
  // order.
  EXPECT_FALSE(InstallParamsFromJson(
      json::parse(R"({"app_id": "com.x", "display_name": 3, "version": "2.0"})"), p));
  EXPECT_EQ(p.app_id, "com.x");    // read before "display_name"
  EXPECT_EQ(p.version, "2.0");      // "version" precedes "app_id" in the fill order
  EXPECT_EQ(p.display_name, "");    // unchanged
}

TEST(InstallParams, NonObjectsChangeNothing) {
  // A top-level value that is not an object counts as no parameters: the call succeeds and the
  // record keeps its defaults.
  for (const char* text : {"null", "[1,2]", "\"text\"", "5"}) {
    InstallParams p;
    EXPECT_TRUE(InstallParamsFromJson(json::parse(text), p)) << text;
    EXPECT_EQ(p.channel_id, 2000u);
    EXPECT_FALSE(p.report_info.has_value());
  }
}

TEST(InstallParams, ToJsonOfDefaultsHasEveryKeyButReportInfo) {
  // A default record writes 19 keys, with carousel_image_url as an empty array rather than left
  // out.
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
  // -1 is written as its unsigned 32-bit form, 4294967295.
  p.auto_start_market = -1;
  p.report_info = json{{"a", 1}};
  json j = InstallParamsToJson(p);
  EXPECT_EQ(j["auto_start_market"].get<uint64_t>(), 4294967295u);
  EXPECT_EQ(j["report_info"], (json{{"a", 1}}));

  InstallParams none;
  none = InstallParams{};
  // With every optional field emptied, the output is null rather than an empty object.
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

// A field absent on input stays absent after a write and a read back.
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
