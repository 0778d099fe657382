// The once-per-process answers are forgotten before each case, which starts from a machine
// of its own.
#include <gtest/gtest.h>

#include "platform/core/files.h"
#include "src/base/registry/registry.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/product_env/product_env.h"
#include "tests/startup/startup_fixture.h"

namespace {

using platform::RegHive;

class InstallStateTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    ResetInstallStateForTesting();
  }
};

TEST_F(InstallStateTest, NothingInstalled) {
  EXPECT_FALSE(IsInstalled());
  EXPECT_FALSE(IsFullyInstalled());
  EXPECT_FALSE(NeedRepair());
}

TEST_F(InstallStateTest, OldVersionWithoutStoreUiIsComplete) {
  startup_test::InstallProduct("3.0.86.9", false);
  EXPECT_TRUE(IsInstalled());
  EXPECT_TRUE(IsFullyInstalled());
  EXPECT_FALSE(NeedRepair());
}

// A product whose install stage did not finish counts as not installed, whatever its files
// and versions say, so that the next run installs it again; the old-version rule is left to
// products that were finished.
TEST_F(InstallStateTest, AnUnfinishedInstallStageCountsAsNotInstalled) {
  startup_test::InstallProduct("3.0.91.0", false);
  ASSERT_TRUE(SetInstallInProgress());
  // Killed before the main version was recorded: the old-version rule alone would call it whole.
  platform::RegDeleteValue(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane", "Version");
  EXPECT_TRUE(IsInstallInProgress());
  EXPECT_FALSE(IsInstalled());
  EXPECT_FALSE(IsFullyInstalled());
  EXPECT_FALSE(NeedRepair());
  ClearInstallInProgress();
  EXPECT_FALSE(IsInstallInProgress());
}

TEST_F(InstallStateTest, TheMarkInEitherHiveIsAnUnfinishedInstall) {
  for (RegHive hive : {RegHive::kLocalMachine, RegHive::kCurrentUser}) {
    base::WriteRegDword(hive, "SOFTWARE\\Veltrix\\Morvane", "InstallInProgress", 1);
    EXPECT_TRUE(IsInstallInProgress());
    ClearInstallInProgress();
    EXPECT_FALSE(IsInstallInProgress());
  }
}

TEST_F(InstallStateTest, NewVersionWithoutStoreUiNeedsRepair) {
  startup_test::InstallProduct("3.0.87.0", false);
  EXPECT_TRUE(IsInstalled());
  EXPECT_FALSE(IsFullyInstalled());
  EXPECT_TRUE(NeedRepair());
}

TEST_F(InstallStateTest, BrandTenWithoutStoreUiNeedsRepair) {
  startup_test::InstallProduct("2.0.0.0", false);
  base::WriteRegDword(RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane\\Morvane", "BrandCode", 10);
  EXPECT_TRUE(NeedRepair());
}

TEST_F(InstallStateTest, BrandTenWithAFolderNamedLikeTheLibraryIsComplete) {
  startup_test::InstallProduct("2.0.0.0", false);
  base::WriteRegDword(RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane\\Morvane", "BrandCode", 10);
  platform::CreateDirectories(GetStoreUiDllPath());
  EXPECT_TRUE(IsFullyInstalled());
}

TEST_F(InstallStateTest, AnswersStayFixedForTheProcess) {
  EXPECT_FALSE(IsInstalled());
  startup_test::InstallProduct("3.0.90.0", true);  // as a first install of this run would
  EXPECT_FALSE(IsInstalled());
  EXPECT_FALSE(IsFullyInstalled());
}

TEST(ConfigQueries, AppToInstallSilentAndStoreSdk) {
  GConfig c({"x"});
  EXPECT_FALSE(HasAppToInstall(c));
  c.install_params.app_id = "com.vovavodi.install.";
  EXPECT_FALSE(HasAppToInstall(c));
  c.install_params.app_id = "com.vovavodi.install";
  EXPECT_TRUE(HasAppToInstall(c));
  c.install_params.app_pullup_type = 2;
  EXPECT_FALSE(HasAppToInstall(c));
  c.install_params.app_pullup_type.reset();
  EXPECT_TRUE(HasAppToInstall(c));

  EXPECT_FALSE(IsSilentMode(c));
  c.install_params.install_mode = 2;
  EXPECT_TRUE(IsSilentMode(c));

  c.install_params.source_trace = "vovavodi";
  EXPECT_FALSE(IsFromStoreSdk(c));
  c.install_params.source_trace = "VovavOdi";
  EXPECT_TRUE(IsFromStoreSdk(c));
}

TEST(ConfigQueries, AppIdServesAsANameOnlyWhenPlain) {
  GConfig c({"x"});
  const struct {
    const char* app_id;
    const char* name;
  } cases[] = {{"com.game.x", "com.game.x"}, {"", ""},         {"..", ""},
               {"..\\..\\Windows", ""},     {"a/b", ""},      {"C:evil", ""},
               {".", ""},                  {"com.a\\", ""}};
  for (const auto& t : cases) {
    c.install_params.app_id = t.app_id;
    EXPECT_EQ(AppIdAsName(c), t.name) << t.app_id;
  }
}

}  // namespace
