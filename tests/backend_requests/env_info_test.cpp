// The client environment record and the choice of the back-end service.
#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "src/base/registry/registry.h"
#include "src/morvane_report/http/backend_endpoints.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/machine_facts/machine_facts.h"
#include "src/morvane_report/http/env_info.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"

namespace {

using morvane_report::EnvInfoToJson;
using morvane_report::GetEnvInfo;

// Sets up the product environment as "Morvane" before each test, so base_key, the install path and
// the registry values the tests write all belong to that product.
class EnvInfoTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
};

TEST_F(EnvInfoTest, TheRecordHasThirtyKeysOfFixedTypes) {
  // Converts the freshly gathered record to JSON and checks its key count and value types.
  nlohmann::json j = EnvInfoToJson(GetEnvInfo());
  EXPECT_EQ(j.size(), 30u);
  for (const char* k : {"client_type", "oem_type", "cpu_core_number", "physical_memory", "is_auto_pre_download",
                        "is_open_market", "vt_state", "hyperv_state", "is_support_hyperv"})
    EXPECT_TRUE(j[k].is_number_integer()) << k;
  // These three must come out as JSON unsigned numbers, not merely as integers.
  for (const char* k : {"max_disk_size", "ovk_install_time", "ovk_open_time"}) EXPECT_TRUE(j[k].is_number_unsigned()) << k;
  EXPECT_TRUE(j["region"].is_string());
  // The keys come out in ascending order, as every request body.
  EXPECT_EQ(j.dump().rfind(R"({"architecture":)", 0), 0u);
}

TEST_F(EnvInfoTest, AMachineWithoutTheProductGivesTheDefaults) {
  auto info = GetEnvInfo();
  // With no ClientType value written, the client type is -1, not 0.
  EXPECT_EQ(info.client_type, -1);
  EXPECT_EQ(info.oem_type, 0);
  EXPECT_EQ(info.is_support_hyperv, 1);
  EXPECT_EQ(info.main_version, "1.0.0.0");
  // The channel is reported as text; the later test writes ChannelId 777 as a DWORD and reads back
  // "777".
  EXPECT_EQ(info.media_channel, "2000");
  EXPECT_EQ(info.ovk_install_time, 0u);
  EXPECT_EQ(info.ovk_open_time, 0u);
  EXPECT_EQ(info.is_open_market, 0);
  EXPECT_TRUE(info.login_openid.empty());
  EXPECT_TRUE(info.login_type.empty());
  // The device identifier is there; the Sarvo identifier needs sarvo.dll beside the program
  // and no graphics facts were stored.
  EXPECT_EQ(info.guid, GetGuidIfNotTesk());
  EXPECT_FALSE(info.guid.empty());
  EXPECT_TRUE(info.sarvo.empty());
  EXPECT_TRUE(info.graphics_model.empty());
}

TEST_F(EnvInfoTest, OnWindows7TheVirtualizationStateComesFromTheDriver) {
  // Version 6.1 build 7601 is the Windows 7 case.
  platform::SetFact("/os", {{"major", 6}, {"minor", 1}, {"build", 7601}});
  // The driver file is not there, so a capable processor's state stays undetermined.
  EXPECT_EQ(GetEnvInfo().vt_state, IsCpuVirtualizationCapable() == 1 ? -1 : 0);
}

TEST_F(EnvInfoTest, PerRequestFactsAreReadAnewEachTime) {
  const std::string key = ProductEnv::Instance().base_key();
  platform::SetFact("/locale", "en-us");
  // ClientType is read from the current-user hive and ChannelId from the local-machine hive.
  ASSERT_TRUE(base::WriteRegDword(platform::RegHive::kCurrentUser, key, "ClientType", 3));
  ASSERT_TRUE(base::WriteRegDword(platform::RegHive::kLocalMachine, key, "ChannelId", 777));
  auto info = GetEnvInfo();
  // The locale "en-us" gives the region "US".
  EXPECT_EQ(info.region, "US");
  EXPECT_EQ(info.client_type, 3);
  EXPECT_EQ(info.media_channel, "777");

  ASSERT_TRUE(ProductEnv::Instance().SetInstallPath("C:\\Program Files\\Veltrix\\Morvane"));
  // Reads the install root again from the path just set (the true argument); only then does an
  // install time show up in the record.
  ProductEnv::Instance().GetInstallRoot(true);
  EXPECT_GT(GetEnvInfo().ovk_install_time, 1600000000u);
  // Clears the install path so later tests see none.
  ProductEnv::Instance().SetInstallPath("");
}

struct DebugCase {
  const char* name;
  // The local-machine value uses the same -1 convention.
  int64_t hkcu;  // -1: absent (written as 0)
  int64_t hklm;
  // An empty string stands for a setting with no test URL.
  const char* test_url;  // null: the default
  bool test;
};

TEST_F(EnvInfoTest, TheTestServiceIsChosenInApiDebugModeOnly) {
  // The production base ends in "/" but the expected URLs have a single slash, so a trailing slash
  // on the base must not be doubled.
  platform::SetSetting("/backend", {{"production_url", "https://prod.test:1/"}, {"test_url", "https://dev.test:2"}});
  const DebugCase cases[] = {
      {"none", -1, -1, nullptr, false},
      {"HKCU 1", 1, -1, nullptr, true},
      {"HKLM 1", -1, 1, nullptr, true},
      {"HKCU 2 and HKLM 1", 2, 1, nullptr, true},
      {"HKCU 0", 0, -1, nullptr, false},
      {"HKLM 2", -1, 2, nullptr, false},
      {"HKCU 1 without a test URL", 1, -1, "", false},
  };
  const std::string key = ProductEnv::Instance().base_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hives are written for every case, so values from the previous case never carry over.
    for (auto [hive, value] : {std::pair{platform::RegHive::kCurrentUser, c.hkcu},
                               std::pair{platform::RegHive::kLocalMachine, c.hklm}}) {
      // An absent value and 0 read alike.
      base::WriteRegDword(hive, key, "api_debug_mode", static_cast<uint64_t>(value < 0 ? 0 : value));
    }
    // Reset for every case, because only the last case blanks it.
    platform::SetSetting("/backend/test_url", c.test_url ? c.test_url : "https://dev.test:2");
    // In these cases, a value of 1 in either hive selects the test service (HKCU 2 with HKLM 1
    // still does), 2 alone does not, and an empty test URL overrides the mode.
    EXPECT_EQ(morvane_report::UsesTestBackend(), c.test);
    EXPECT_EQ(morvane_report::BackendUrl(morvane_report::kClientUpdatePath),
              std::string(c.test ? "https://dev.test:2" : "https://prod.test:1") + "/v3/zezuv_client_update");
    // App detail uses a different path on each service, so the second argument is its test path.
    EXPECT_EQ(morvane_report::BackendUrl(morvane_report::kAppDetailPath, morvane_report::kAppDetailTestPath),
              c.test ? "https://dev.test:2/pc_ovk/zezuv_get_app_detail"
                     : "https://prod.test:1/pc_ovk_client/zezuv_get_app_detail");
  }
}

TEST(BackendDefaultsTest, TheCompiledInServicesAreOurOwnHosts) {
  // No fixture settings here, only a fresh machine root, so the compiled-in base URLs come out.
  testing_support::ScopedMachineRoot machine;
  EXPECT_EQ(morvane_report::ProductionBaseUrl(), morvane_report::kDefaultProductionBaseUrl);
  EXPECT_EQ(morvane_report::TestBaseUrl(), morvane_report::kDefaultTestBaseUrl);
  EXPECT_NE(morvane_report::ProductionBaseUrl().find(".example"), std::string::npos);
}

}  // namespace
