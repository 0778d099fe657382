/*
 * Checks startup steps on the fixture machine of MachineTest. It covers the IPC client type chosen
 * from the parsed install action, where the svid lands in the registry, removal of the install
 * resources folder, and the parameters of the env_status report. Each test starts by initialising
 * the product environment under the product name, so registry keys and temp folders resolve
 * beneath it.
 */
#include <gtest/gtest.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "src/base/registry/registry.h"
#include "src/boot/initialize.h"
#include "src/global_config/global_config.h"
#include "src/ipc/client_type.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/report_recorder.h"

namespace {

using platform::RegHive;

class BootTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
};

TEST_F(BootTest, MessagingTypeFollowsTheInstallAction) {
  GConfig plain({"x"});
  plain.ParseCmd();
  // Both a missing --install-action and an action of 2 give Installer; only 1 selects
  // InstallerDownloader.
  EXPECT_EQ(OwnIpcClientType(plain), ipc::Installer);
  GConfig downloader({"x", "--install-action", "1"});
  downloader.ParseCmd();
  EXPECT_EQ(OwnIpcClientType(downloader), ipc::InstallerDownloader);
  GConfig other({"x", "--install-action", "2"});
  other.ParseCmd();
  EXPECT_EQ(OwnIpcClientType(other), ipc::Installer);
}

TEST_F(BootTest, SvidGoesToBothHives) {
  WriteSvid("0123456789abcdef0123456789abcdef");
  const std::string key = "SOFTWARE\\Veltrix\\Morvane\\Env";
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, key, "svid"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, key, "svid"), "0123456789abcdef0123456789abcdef");
  // An empty svid is still written. The read returns the empty string, not the given default
  // "absent".
  WriteSvid("");
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, key, "svid", "absent"), "");
}

TEST_F(BootTest, InstallResourcesFolderIsRemovedWithItsContent) {
  const std::string folder = ProductEnv::Instance().GetTempSubdir(2);
  platform::CreateDirectories(folder + "\\img");
  platform::WriteFileBytes(folder + "\\img\\carousel_0.png", "png");
  // The second call below finds nothing to remove and must not fail.
  RemoveInstallResources();
  EXPECT_FALSE(platform::PathExists(folder));
  RemoveInstallResources();  // nothing there: no error
}

TEST_F(BootTest, EnvStatusCarriesTheMachineFactsAndNoCommonParameters) {
  testing_support::ReportRecorder recorder;
  platform::SetFact("/board_vendor", "Board Maker Inc.");
  base::WriteRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane\\Env", "MsSdkDownRet", "-3");
  EnvStatusThreadMain();
  auto events = recorder.Of("env_status");
  ASSERT_EQ(events.size(), 1u);
  const auto& p = events[0];
  std::vector<std::string> keys;
  // The names are collected in the event's iteration order and compared with an alphabetical list,
  // so any extra parameter, such as a common one, fails the comparison.
  for (const auto& [key, value] : p) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"base_board_vendor", "ept_state", "exit_code", "hyperv_state", "source",
                                            "vt_state", "vt_support"}));
  // The vendor fact is reported with its spaces removed: "Board Maker Inc." becomes
  // "BoardMakerInc.".
  EXPECT_EQ(p.at("base_board_vendor"), "BoardMakerInc.");
  // exit_code passes through the MsSdkDownRet registry value written above, as text.
  EXPECT_EQ(p.at("exit_code"), "-3");
  EXPECT_EQ(p.at("source"), "MorvaneInstaller.exe");
  // These flags depend on the machine, so only their 0 or 1 form is checked.
  for (const char* flag : {"ept_state", "hyperv_state", "vt_state", "vt_support"})
    EXPECT_TRUE(p.at(flag) == "0" || p.at(flag) == "1") << flag;
}

}  // namespace
