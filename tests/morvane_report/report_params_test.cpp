// The report parameters: the values of the probes on a machine that answers, and the
// default text of each when its probe fails or its fact is absent.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core/machine.h"
#include "src/base/registry/registry.h"
#include "src/morvane_report/params/report_params.h"
#include "src/morvane_report/params/report_setup.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"

namespace {

using morvane_report::ParamGetters;
using morvane_report::ReportParams;
using platform::RegHive;
namespace param = morvane_report::param;

// The machine-wide key where the tests plant ChannelId, InstallSource, HyperVState, VtState and
// DEV_enable_tolvex_debug.
constexpr const char* kProductKey = "SOFTWARE\\Veltrix\\Morvane";

class ReportParamsTest : public testing_support::MachineTest {
 protected:
  // Initialising the product first lets GetRegKey and GetEnvKey give the keys the probes read.
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
  // The current-user key where CurrentDpi and is_system_tray_mode are planted.
  static std::string MainClientKey() { return ProductEnv::Instance().GetRegKey(ComponentType::kMainClient); }
};

// Every probe fails or finds nothing: each parameter takes its default text.
TEST_F(ReportParamsTest, FailedProbesGiveEachParameterItsDefault) {
  // No display, and the memory and power status queries fail, so every dependent probe must fall
  // back.
  platform::SetFact("/display", nlohmann::json{{"present", false}});
  platform::SetFact("/fail/memory_status", true);
  platform::SetFact("/fail/power_status", true);
  ParamGetters getters;
  param::InitVolatileParams(getters);
  // The getters hold 40 parameters; the map below checks the defaults of a subset.
  EXPECT_EQ(getters.size(), 40u);
  const std::map<std::string, std::string> defaults = {
      {"dpi", "0.00"},          {"screen_inch", "-1"},         {"memory_avail_phys", "DEFAULT_VALUE"},
      {"client_type", ""},      {"hyperv_enable", ""},         {"vt_enable", ""},
      {"media_channel", "2000"}, {"is_system_tray_mode", "-1"}, {"image_boot_count", "0"},
      {"virtual_engine_type", "0"}, {"imei", ""},              {"login_openid", ""},
      {"login_type", ""},       {"region", "CN"},              {"tesk40", ""},
      {"tesk32", ""},           {"s36", ""},  // no device-identifier library beside the program
  };
  for (const auto& [key, value] : defaults) {
    // ASSERT stops the loop before at() would throw on an absent key.
    ASSERT_TRUE(getters.count(key)) << key;
    EXPECT_EQ(getters.at(key)(), value) << key;
  }

  ReportParams statics;
  morvane_report::InitStaticParams(statics);
  EXPECT_EQ(statics.size(), 23u);
  const std::map<std::string, std::string> static_defaults = {
      {"laptop", "0"},       {"ac_status", "255"}, {"power_strategy", "0"}, {"install_source", ""},
      {"windows_manufacturer", ""}, {"win_oaid", ""}, {"mobile_oaid", ""}, {"pc_oaid", ""},
      {"pc_old_oaid", ""},   {"biz_id", "Morvane"}, {"system_type", "windows"},
  };
  for (const auto& [key, value] : static_defaults) EXPECT_EQ(statics.at(key), value) << key;
  // Neither the installed amount nor the memory status can be read.
  EXPECT_EQ(statics.at("physical_memory"), "0");
}

// Until the run has recorded its channel and install source, its own values stand in for
// whatever the product key holds; afterwards the registry is read again.
TEST_F(ReportParamsTest, TheRunsOwnChannelAndSourceStandInForTheRegistryUntilRecorded) {
  // These recorded values must show only once the run's own attribution is cleared with nullopt.
  ASSERT_TRUE(base::WriteRegDword(RegHive::kLocalMachine, kProductKey, "ChannelId", 31));
  ASSERT_TRUE(base::WriteRegString(RegHive::kLocalMachine, kProductKey, "InstallSource", "earlier"));
  ParamGetters getters;
  param::InitVolatileParams(getters);
  struct Case {
    const char* label;
    std::optional<param::RunAttribution> own;
    const char* channel;
    const char* source;
  };
  // 4294967295 is the largest 32-bit value and must print unsigned; an empty source stays empty
  // rather than falling back to "earlier".
  const Case cases[] = {
      {"not yet recorded", param::RunAttribution{4242, R"({"app_id":"com.game"})"}, "4242", R"({"app_id":"com.game"})"},
      {"an empty source and the top channel", param::RunAttribution{4294967295u, ""}, "4294967295", ""},
      {"recorded", std::nullopt, "31", "earlier"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // The getters were built once before the loop, yet each case sees its own attribution, so
    // media_channel is read on each call.
    param::SetUnrecordedAttribution(k.own);
    EXPECT_EQ(getters.at("media_channel")(), k.channel);
    ReportParams statics;
    morvane_report::InitStaticParams(statics);
    EXPECT_EQ(statics.at("install_source"), k.source);
  }
}

TEST_F(ReportParamsTest, ScreenParameters) {
  struct Case {
    const char* stored_dpi;  // the main client's "CurrentDpi", nullptr when absent
    int ppi, width_mm, height_mm;
    const char* dpi;
    const char* inch;
  };
  // The expected texts fit ppi / 96 for the scale (120 gives 1.25) and the diagonal in inches to
  // one decimal: sqrt(344² + 194²) ≈ 394.9 mm ≈ 15.55 in, shown as "15.5"; a zero size gives
  // "0.0".
  const Case cases[] = {
      {nullptr, 120, 344, 194, "1.25", "15.5"},
      {nullptr, 96, 0, 0, "1.00", "0.0"},
      {"150", 96, 477, 268, "150", "21.5"},  // a stored scale is given as it is
  };
  for (const auto& c : cases) {
    platform::SetFact("/display", nlohmann::json{{"present", true}, {"width", 2560}, {"height", 1440},
                                                  {"dpi", c.ppi}, {"width_mm", c.width_mm}, {"height_mm", c.height_mm}});
    // The stored case comes last because the written value stays for the later iterations.
    if (c.stored_dpi) base::WriteRegString(RegHive::kCurrentUser, MainClientKey(), "CurrentDpi", c.stored_dpi);
    EXPECT_EQ(param::GetDpiParam(), c.dpi) << c.ppi;
    EXPECT_EQ(param::GetScreenInch(), c.inch) << c.width_mm;
    EXPECT_EQ(param::GetResolution(), "2560x1440");
  }
}

TEST_F(ReportParamsTest, RegistryNumbersAreReadBackSigned) {
  base::WriteRegDword(RegHive::kLocalMachine, kProductKey, "HyperVState", 1);
  // -1 goes in as a DWORD and must come back as "-1", read signed.
  base::WriteRegDword(RegHive::kLocalMachine, kProductKey, "VtState", static_cast<uint64_t>(int64_t{-1}));
  base::WriteRegDword(RegHive::kCurrentUser, MainClientKey(), "is_system_tray_mode", 1);
  EXPECT_EQ(param::GetHyperVEnable(), "1");
  EXPECT_EQ(param::GetVtEnable(), "-1");
  EXPECT_EQ(param::GetSystemTrayMode(), "1");
}

TEST_F(ReportParamsTest, ComputedValues) {
  // AVX (leaf 1 ECX bit 28), AVX2 (leaf 7 EBX bit 5), AES (bit 25), MOVBE (bit 22).
  EXPECT_EQ(param::CpuInstructionFlags((1u << 28) | (1u << 25) | (1u << 22), 1u << 5), 1111u);
  // Each feature takes its own decimal digit, so two of the four give 101, not a bit mask.
  EXPECT_EQ(param::CpuInstructionFlags((1u << 28) | (1u << 25), 0), 101u);
  EXPECT_EQ(param::CpuInstructionFlags(0, 0), 0u);
  EXPECT_EQ(param::CpuVendorName(1), "Intel");
  EXPECT_EQ(param::CpuVendorName(2), "AMD");
  EXPECT_EQ(param::CpuVendorName(3), "Other");
  EXPECT_EQ(param::CpuVendorName(4), "Qualcomm");
  EXPECT_EQ(param::CpuVendorName(0), "Unknown");

  platform::SetFact("/memory/installed_kib", 16777216);  // 16 GiB
  EXPECT_EQ(param::InstalledMemoryGib(), 16u);
  // Without installed_kib the size comes from total_bytes: 17072495001 / 2^30 ≈ 15.9, rounded up
  // to 16.
  platform::SetFact("/memory/installed_kib", nullptr);
  platform::SetFact("/memory/total_bytes", 17072495001ull);  // 15.9 GiB, rounded up
  EXPECT_EQ(param::InstalledMemoryGib(), 16u);
  // 3 << 30 bytes is 3 GiB, given as 3072 MB.
  platform::SetFact("/memory/available_bytes", 3ull << 30);
  EXPECT_EQ(param::GetAvailPhysMemory(), "3072MB");
}

TEST_F(ReportParamsTest, OaidNeedsBothTheStoredValueAndTheDeviceIdentifier) {
  EXPECT_EQ(param::GetOaid(1, "0123456789ABCDEF0123456789ABCDEF"), "");  // nothing stored
  // A value stored under both hives still gives nothing while the device identifier is empty.
  base::WriteRegString(RegHive::kCurrentUser, ProductEnv::Instance().GetEnvKey(), "VWiDioa", "c3RvcmVk");
  base::WriteRegString(RegHive::kLocalMachine, ProductEnv::Instance().GetEnvKey(), "VWiDioa", "c3RvcmVk");
  EXPECT_EQ(param::GetOaid(1, ""), "");  // stored, but no device identifier
}

TEST_F(ReportParamsTest, DebugModeOnlyForTheValueOne) {
  // Only 1 turns debug on; 2 does not, so the value is not read as a nonzero flag, and the app key
  // is 16 characters in every case.
  for (auto [stored, debug] : {std::pair<int, bool>{0, false}, {1, true}, {2, false}}) {
    base::WriteRegDword(RegHive::kLocalMachine, kProductKey, "DEV_enable_tolvex_debug", stored);
    TolvexConfig config;
    morvane_report::BuildReportConfig(config);
    EXPECT_EQ(config.debug, debug) << stored;
    EXPECT_EQ(config.app_key.size(), 16u);
  }
}

TEST_F(ReportParamsTest, SessionIdIsOneNewGuidPerRun) {
  ReportParams a, b;
  morvane_report::InitStaticParams(a);
  morvane_report::InitStaticParams(b);
  // 36 characters is a GUID's text with hyphens; the two calls must give different ones.
  EXPECT_EQ(a.at("session_id").size(), 36u);
  EXPECT_NE(a.at("session_id"), b.at("session_id"));  // each run makes its own
}

}  // namespace
