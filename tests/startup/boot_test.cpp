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

namespace {

using platform::RegHive;

class BootTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
};

TEST_F(BootTest, MessagingTypeFollowsTheInstallAction) {
  GConfig plain({"x"});
  plain.ParseCmd();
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
  WriteSvid("");
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, key, "svid", "absent"), "");
}

TEST_F(BootTest, InstallResourcesFolderIsRemovedWithItsContent) {
  const std::string folder = ProductEnv::Instance().GetTempSubdir(2);
  platform::CreateDirectories(folder + "\\img");
  platform::WriteFileBytes(folder + "\\img\\carousel_0.png", "png");
  RemoveInstallResources();
  EXPECT_FALSE(platform::PathExists(folder));
  RemoveInstallResources();  // nothing there: no error
}

TEST_F(BootTest, EnvStatusCarriesTheMachineFacts) {
  platform::SetFact("/board_vendor", "Board Maker Inc.");
  base::WriteRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane\\Env", "MsSdkDownRet", "-3");
  FileLogger::Instance().Start("morvane_install", std::ios::app);
  EnvStatusThreadMain();
  FileLogger::Instance().Stop();
  std::string log;
  platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
  EXPECT_NE(log.find(R"(report env_status {"base_board_vendor":"BoardMakerInc.","ept_state":")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("exit_code":"-3","hyperv_state":")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("source":"MorvaneInstaller.exe","vt_state":")"), std::string::npos) << log;
}

}  // namespace
