#include <gtest/gtest.h>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "tests/support/machine_fixture.h"

namespace {

namespace aci = auto_continue_install;
using platform::RegHive;
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class ContinueTaskTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
  std::string ReadTask() {
    std::string text;
    platform::ReadFileBytes(aci::ContinueInstallTaskPath(), text);
    return text;
  }
};

TEST_F(ContinueTaskTest, SavesCompactSortedJsonUpToCountTwo) {
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({2, R"({"app_id":"com.a"})", "", 0}));
  EXPECT_EQ(ReadTask(),
            R"({"count":2,"display_name":"","installer_param":"{\"app_id\":\"com.a\"}","timestamp":0})");
  auto task = aci::TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->count, 2);
  EXPECT_EQ(task->installer_param, R"({"app_id":"com.a"})");
}

TEST_F(ContinueTaskTest, ThirdSaveIsRefusedAndWritesNothing) {
  EXPECT_FALSE(aci::SaveContinueInstallTaskInfo({3, "{}", "", 0}));
  EXPECT_FALSE(aci::SaveContinueInstallTaskInfo({7, "{}", "", 0}));
  EXPECT_FALSE(platform::PathExists(aci::ContinueInstallTaskPath()));
}

// The events go to the log through the reporter stand-in; the log is started once per
// process, and CTest runs each case in a process of its own.
TEST_F(ContinueTaskTest, EventsTellWrittenFromRefused) {
  FileLogger::Instance().Start("morvane_install", std::ios::app);
  EXPECT_TRUE(aci::SaveContinueInstallTaskInfo({2, R"({"app_id":"com.a"})", "", 0}));
  EXPECT_FALSE(aci::SaveContinueInstallTaskInfo({3, R"({"app_id":"com.a"})", "", 0}));
  aci::report(aci::kActionRead, 1, "", 0, 0);
  FileLogger::Instance().Stop();
  std::string log;
  platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
  EXPECT_NE(log.find(R"(report auto_continue_install {"action":"2","count":"2","extra_code":"0",)"
                     R"("from_source":"{\"app_id\":\"com.a\"}","pkgname":"com.a","proc_name":")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("pkgname":"com.a","proc_name":"startup_test","result":"1"})"), std::string::npos) << log;
  EXPECT_NE(log.find("save continue install task limit! 3 3"), std::string::npos);
  EXPECT_NE(log.find(R"("count":"3","extra_code":"0")"), std::string::npos);
  EXPECT_NE(log.find(R"("result":"3"})"), std::string::npos) << log;  // refused, not "written"
  // An empty parameter text: the parse failure is logged and the event still goes out.
  EXPECT_NE(log.find("auto continue install. report. parse json failed e:"), std::string::npos);
  EXPECT_NE(log.find(R"({"action":"3","count":"0","extra_code":"0","from_source":"","pkgname":"")"),
            std::string::npos);
}

TEST_F(ContinueTaskTest, DamagedTaskFilesAreNotReadNorDeleted) {
  platform::CreateDirectories(platform::ParentPath(aci::ContinueInstallTaskPath()));
  for (const char* text : {R"({"count":1,"display_name":"","installer_param":"{}"})",
                           R"({"count":"1","display_name":"","installer_param":"{}","timestamp":0})",
                           "not json", ""}) {
    platform::WriteFileBytes(aci::ContinueInstallTaskPath(), text);
    EXPECT_FALSE(aci::TryGetContinueInstallTaskInfo().has_value()) << text;
    EXPECT_TRUE(platform::PathExists(aci::ContinueInstallTaskPath()));
  }
}

TEST_F(ContinueTaskTest, RunValueStartsTheQuotedLauncherAndIsRemovedWithTheTask) {
  ASSERT_TRUE(aci::RegisterAutoContinueRun());
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kRunKey, "MorvaneInstaller"),
            "\"C:\\Program Files\\Veltrix\\Morvane\\Application\\MorvaneLauncher.exe\" "
            "--auto-continue-install \"1\" --from \"9\" --launch-proc-name \"MorvaneInstaller.exe\" ");
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  aci::RemoveContinueInstallTask("{}", 1, 0);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kRunKey, "MorvaneInstaller", "gone"), "gone");
  EXPECT_FALSE(platform::PathExists(aci::ContinueInstallTaskPath()));
  aci::RemoveContinueInstallTask("{}", 1, 0);  // nothing left: still fine
}

TEST_F(ContinueTaskTest, NoTaskReadsAsNone) {
  EXPECT_FALSE(aci::TryGetContinueInstallTaskInfo().has_value());
}

}  // namespace
