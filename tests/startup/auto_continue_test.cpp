#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/report_recorder.h"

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

TEST_F(ContinueTaskTest, EventsTellWrittenFromRefused) {
  testing_support::ReportRecorder recorder;
  FileLogger::Instance().Start("morvane_install", std::ios::app);
  EXPECT_TRUE(aci::SaveContinueInstallTaskInfo({2, R"({"app_id":"com.a"})", "", 0}));
  EXPECT_FALSE(aci::SaveContinueInstallTaskInfo({3, R"({"app_id":"com.a"})", "", 0}));
  aci::report(aci::kActionRead, 1, "", 0, 0);
  FileLogger::Instance().Stop();
  std::string log;
  platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
  using Params = morvane_report::ReportParams;
  const auto events = recorder.Of("auto_continue_install");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Params{{"action", "2"}, {"app_id", "com.a"}, {"count", "2"}, {"extra_code", "0"},
                               {"from_source", R"({"app_id":"com.a"})"}, {"pkgname", "com.a"},
                               {"proc_name", "startup_test"}, {"result", "1"}}));
  EXPECT_NE(log.find("save continue install task limit! 3 3"), std::string::npos);
  EXPECT_EQ(events[1].at("count"), "3");
  EXPECT_EQ(events[1].at("result"), "3");  // refused, not "written"
  // An empty parameter text: the parse failure is logged and the event still goes out.
  EXPECT_NE(log.find("auto continue install. report. parse json failed e:"), std::string::npos);
  EXPECT_EQ(events[2], (Params{{"action", "3"}, {"app_id", ""}, {"count", "0"}, {"extra_code", "0"},
                               {"from_source", ""}, {"pkgname", ""}, {"proc_name", "startup_test"},
                               {"result", "1"}}));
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

// Continue-install task: what the reader accepts, and the event and log of each outcome of
// saving and removing a task.

using nlohmann::json;
constexpr const char* kBaseKey = "SOFTWARE\\Veltrix\\Morvane";

class ContinueTaskFileTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }

  static void WriteTask(const std::string& text) {
    platform::CreateDirectories(platform::ParentPath(aci::ContinueInstallTaskPath()));
    ASSERT_EQ(platform::WriteFileBytes(aci::ContinueInstallTaskPath(), text), 0u);
  }

  // The process log, started afresh in this case's machine root.
  static void StartLog() {
    FileLogger::Instance().ResetForTesting();
    FileLogger::Instance().Start("morvane_install", std::ios::app);
  }
  void TearDown() override { FileLogger::Instance().Stop(); }
  static std::string StopAndReadLog() {
    FileLogger::Instance().Stop();
    std::string log;
    platform::ReadFileBytes(FileLogger::Instance().log_path(), log);
    return log;
  }

  static std::vector<morvane_report::ReportParams> EventsOf(const testing_support::ReportRecorder& recorder,
                                                            const std::string& pkg) {
    std::vector<morvane_report::ReportParams> out;
    for (const auto& e : recorder.Of("auto_continue_install"))
      if (e.count("pkgname") && e.at("pkgname") == pkg) out.push_back(e);
    return out;
  }
};

// Numbers the JSON library would convert silently (wrapping, truncating) must not turn a
// damaged task into one that start-up accepts: a count of 2^32 + 1 is not a count of 1.
TEST_F(ContinueTaskFileTest, TaskNumbersAreReadOnlyAsIntegersInTheirRange) {
  struct Case {
    const char* count;
    const char* timestamp;
    bool read;
    int32_t expected_count;
  };
  const Case cases[] = {
      {"1", "0", true, 1},
      {"2", "4294967295", true, 2},
      {"-1", "7", true, -1},  // a count start-up then refuses
      {"2147483647", "0", true, 2147483647},
      {"4294967297", "0", false, 0},   // 2^32 + 1 would wrap to 1
      {"-4294967294", "0", false, 0},  // would wrap to 2
      {"2147483648", "0", false, 0},
      {"1.5", "0", false, 0},
      {"1.0", "0", false, 0},
      {"true", "0", false, 0},
      {"null", "0", false, 0},
      {"1", "-1", false, 0},
      {"1", "4294967296", false, 0},
      {"1", "2.5", false, 0},
      {"1", "\"0\"", false, 0},
  };
  StartLog();
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"count":)") + c.count +
                             R"(,"display_name":"","installer_param":"{}","timestamp":)" +
                             c.timestamp + "}";
    WriteTask(text);
    auto task = aci::TryGetContinueInstallTaskInfo();
    EXPECT_EQ(task.has_value(), c.read) << text;
    if (task && c.read) {
      EXPECT_EQ(task->count, c.expected_count) << text;
    }
    EXPECT_TRUE(platform::PathExists(aci::ContinueInstallTaskPath())) << text;  // never deleted
  }
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("try get task info. parse json failed e:"), std::string::npos) << log;
  EXPECT_NE(log.find("\"count\" is not a 32-bit integer: 4294967297"), std::string::npos) << log;
}

TEST_F(ContinueTaskFileTest, ReaderIgnoresOtherKeysAndRequiresTheFourTyped) {
  struct Case {
    const char* text;
    bool read;
  };
  const Case cases[] = {
      {R"({"count":1,"display_name":"n","installer_param":"{}","timestamp":3,"more":[1]})", true},
      {R"([{"count":1,"display_name":"","installer_param":"{}","timestamp":0}])", false},
      {R"({"count":1,"display_name":null,"installer_param":"{}","timestamp":0})", false},
      {R"({"count":1,"display_name":"","installer_param":{"app_id":"a"},"timestamp":0})", false},
      {R"({"display_name":"","installer_param":"{}","timestamp":0})", false},
  };
  for (const auto& c : cases) {
    WriteTask(c.text);
    EXPECT_EQ(aci::TryGetContinueInstallTaskInfo().has_value(), c.read) << c.text;
  }
  WriteTask(cases[0].text);
  auto task = aci::TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->display_name, "n");
  EXPECT_EQ(task->timestamp, 3u);
}

// One run through the outcomes of saving and removing, each with its own package name so
// its events can be told apart in the log.
TEST_F(ContinueTaskFileTest, EachOutcomeReportsWhatHappened) {
  auto param = [](const char* pkg) { return json{{"app_id", pkg}}.dump(); };
  const std::string task_dir = platform::ParentPath(aci::ContinueInstallTaskPath());
  testing_support::ReportRecorder recorder;
  StartLog();

  // Removing a task that is there, and again when it is gone: result 0 both times, with the
  // caller's count and extra code.
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({1, param("com.saved"), "", 0}));
  ASSERT_TRUE(aci::RegisterAutoContinueRun());
  aci::RemoveContinueInstallTask(param("com.removed"), 2, 1);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kRunKey, "MorvaneInstaller", "gone"), "gone");
  EXPECT_FALSE(platform::PathExists(aci::ContinueInstallTaskPath()));
  aci::RemoveContinueInstallTask(param("com.removed.again"), 1, 0);

  // A task file that cannot be deleted (a folder holding a file): the Windows error is the
  // result.
  ASSERT_EQ(platform::CreateDirectories(aci::ContinueInstallTaskPath()), 0u);
  ASSERT_EQ(platform::WriteFileBytes(aci::ContinueInstallTaskPath() + "\\kept", "x"), 0u);
  aci::RemoveContinueInstallTask(param("com.undeletable"), 1, 0);
  // ...and cannot be opened for writing either: logged, no event, not written.
  EXPECT_FALSE(aci::SaveContinueInstallTaskInfo({1, param("com.unopenable"), "", 0}));
  platform::RemoveTree(task_dir);

  // The task folder cannot be created (a file stands in its place): result 0.
  ASSERT_EQ(platform::WriteFileBytes(task_dir, "x"), 0u);
  EXPECT_FALSE(aci::SaveContinueInstallTaskInfo({1, param("com.nofolder"), "", 0}));
  platform::DeleteFileAt(task_dir);

  // The data folder is missing and cannot be made (a file stands in its place): the save
  // reports result 2; the removal deletes only the Run value and reports nothing.
  base::WriteRegString(RegHive::kLocalMachine, kBaseKey, "MorvaneData", "C:\\Blocked");
  ASSERT_EQ(platform::WriteFileBytes("C:\\Blocked", "x"), 0u);
  EXPECT_FALSE(aci::SaveContinueInstallTaskInfo({2, param("com.nodata"), "", 0}));
  ASSERT_TRUE(aci::RegisterAutoContinueRun());
  aci::RemoveContinueInstallTask(param("com.nodata.removed"), 2, 1);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kRunKey, "MorvaneInstaller", "gone"), "gone");
  EXPECT_FALSE(aci::TryGetContinueInstallTaskInfo().has_value());

  const std::string log = StopAndReadLog();
  struct Expected {
    const char* pkg;
    const char* action;  // nullptr: no event at all
    const char* result;
    const char* count;
    const char* extra_code;
  };
  const Expected expected[] = {
      {"com.saved", "2", "1", "1", "0"},
      {"com.removed", "1", "0", "2", "1"},
      {"com.removed.again", "1", "0", "1", "0"},
      {"com.undeletable", "1", "5", "1", "0"},
      {"com.unopenable", nullptr, nullptr, nullptr, nullptr},
      {"com.nofolder", "2", "0", "1", "0"},
      {"com.nodata", "2", "2", "2", "0"},
      {"com.nodata.removed", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& e : expected) {
    auto found = EventsOf(recorder, e.pkg);
    if (!e.action) {
      EXPECT_TRUE(found.empty()) << e.pkg << "\n" << log;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << e.pkg << "\n" << log;
    EXPECT_EQ(found[0]["action"], e.action) << e.pkg;
    EXPECT_EQ(found[0]["result"], e.result) << e.pkg;
    EXPECT_EQ(found[0]["count"], e.count) << e.pkg;
    EXPECT_EQ(found[0]["extra_code"], e.extra_code) << e.pkg;
    EXPECT_EQ(found[0]["from_source"], param(e.pkg)) << e.pkg;
    EXPECT_EQ(found[0]["app_id"], e.pkg) << e.pkg;
    EXPECT_EQ(found[0].size(), 8u) << e.pkg;  // exactly the eight parameters
  }
  EXPECT_NE(log.find("file save fail "), std::string::npos) << log;
  EXPECT_NE(log.find("data dir not exist"), std::string::npos) << log;
  EXPECT_NE(log.find("remove continue install task file. path "), std::string::npos) << log;
}

// What stands at the task's name in the data folder: a link is replaced by the saved task,
// never written through; a named pipe is no task and does not hold the reader.
TEST_F(ContinueTaskFileTest, LinksAndPipesAtTheTasksName) {
  namespace fs = std::filesystem;
  const std::string host = platform::HostPath(aci::ContinueInstallTaskPath());
  platform::CreateDirectories(platform::ParentPath(aci::ContinueInstallTaskPath()));
  ASSERT_EQ(platform::WriteFileBytes("C:\\outside.txt", "keep"), 0u);
  fs::create_symlink(platform::HostPath("C:\\outside.txt"), host);
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({1, "{}", "", 0}));
  std::string text;
  platform::ReadFileBytes("C:\\outside.txt", text);
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(fs::is_symlink(host));
  ASSERT_TRUE(aci::TryGetContinueInstallTaskInfo());

  platform::DeleteFileAt(aci::ContinueInstallTaskPath());
  ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [] { return aci::TryGetContinueInstallTaskInfo(); });
  if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    int fd = ::open(host.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked reader go
    read.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "the reader waited on the pipe";
  }
  EXPECT_FALSE(read.get().has_value());

  // A link to a device that never ends, and a file beyond the bound, are no task either,
  // and neither is read through.
  platform::DeleteFileAt(aci::ContinueInstallTaskPath());
  ASSERT_EQ(::symlink("/dev/zero", host.c_str()), 0);
  EXPECT_FALSE(aci::TryGetContinueInstallTaskInfo().has_value());
  platform::DeleteFileAt(aci::ContinueInstallTaskPath());
  const std::string huge = R"({"count":1,"display_name":")" + std::string(aci::kMaxTaskFileBytes, 'n') +
                           R"(","installer_param":"{}","timestamp":0})";
  ASSERT_EQ(platform::WriteFileBytes(aci::ContinueInstallTaskPath(), huge), 0u);
  StartLog();
  EXPECT_FALSE(aci::TryGetContinueInstallTaskInfo().has_value());
  EXPECT_NE(StopAndReadLog().find("try get task info. file larger than 1048576 bytes"), std::string::npos);
  EXPECT_TRUE(platform::PathExists(aci::ContinueInstallTaskPath()));  // the reader deletes nothing

  // Removing takes away what stands at the name, never what a link points to; an empty
  // folder goes too.
  fs::remove(host);
  ASSERT_EQ(::symlink(platform::HostPath("C:\\outside.txt").c_str(), host.c_str()), 0);
  aci::RemoveContinueInstallTask("{}", 1, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
  EXPECT_TRUE(platform::PathExists("C:\\outside.txt"));
  ASSERT_EQ(platform::CreateDirectories(aci::ContinueInstallTaskPath()), 0u);
  aci::RemoveContinueInstallTask("{}", 1, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
}

}  // namespace
