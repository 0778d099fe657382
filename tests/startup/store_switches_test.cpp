/*
 * Tests reading and writing the store switches under the product's Settings key. Reads fall back
 * to 1 when a value is missing, and each switch is read from one hive only, HKLM or HKCU.
 * WriteAppStoreAutoStartSwitch maps the state it is given to 0 or 1 in HKLM and sets a
 * RegistryMark once, leaving it as is on later calls.
 */
#include <gtest/gtest.h>

#include "src/base/process/registry_mark.h"
#include "src/base/registry/registry.h"
#include "src/global_config/store_switches.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::RegHive;
constexpr const char* kSettings = "SOFTWARE\\Veltrix\\Morvane\\Settings\\MorvaneStore";

class StoreSwitchesTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
};

TEST_F(StoreSwitchesTest, AbsentSwitchesReadAsOne) {
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1u);
  EXPECT_EQ(GetPreDownloadSwitch(), 1u);
}

TEST_F(StoreSwitchesTest, AutoStartFromHklmPreDownloadFromHkcu) {
  base::WriteRegDword(RegHive::kLocalMachine, kSettings, "AppStoreAutoStartSwitch", 0);
  base::WriteRegDword(RegHive::kLocalMachine, kSettings, "PreDownloadSwitch", 0);
  base::WriteRegDword(RegHive::kCurrentUser, kSettings, "AppStoreAutoStartSwitch", 5);
  // The HKCU value 5 is ignored: the auto-start switch is read from HKLM only.
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 0u);
  // The HKLM 0 does not count for pre-download, which is read from HKCU and defaults to 1 there.
  EXPECT_EQ(GetPreDownloadSwitch(), 1u);
  base::WriteRegDword(RegHive::kCurrentUser, kSettings, "PreDownloadSwitch", 0);
  EXPECT_EQ(GetPreDownloadSwitch(), 0u);
}

TEST_F(StoreSwitchesTest, OnlyStateOneWritesOneAndTheMarkIsSetOnce) {
  base::RegistryMark mark("bugfix.switch.autostart.mark");
  EXPECT_FALSE(mark.IsSet());
  // State 2 stores 0. The 9 is the read's default, so reading 0 proves a value was written.
  WriteAppStoreAutoStartSwitch(2);
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kSettings, "AppStoreAutoStartSwitch", 9), 0u);
  EXPECT_TRUE(mark.IsSet());
  // The mark is set to 7 by hand, so any rewrite by the next call would show.
  base::WriteRegDword(RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane\\Mark",
                      "bugfix.switch.autostart.mark", 7);
  WriteAppStoreAutoStartSwitch(1);
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kSettings, "AppStoreAutoStartSwitch", 9), 1u);
  EXPECT_EQ(base::ReadRegDword(RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane\\Mark",
                               "bugfix.switch.autostart.mark"),
            7u);  // not touched once set
}

// The test program carries no version record, so the function falls back to 1.0.0.0.
TEST_F(StoreSwitchesTest, TestProgramWithoutVersionRecordReads1000) {
  EXPECT_EQ(GetOwnFileVersion(), "1.0.0.0");
}

}  // namespace
