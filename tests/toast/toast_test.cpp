// The toast through libnotify: on a private session bus with the project's notification
// service (peers/notify_service), which records what it is shown; and without any service,
// where the set-up fails once and every call gives up at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/resources/resources.h"
#include "platform/shell/shell_link.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "src/toast/toast.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

class ToastTest : public testing_support::MachineTest {};

// The set-up's Start-menu shortcut: to this program, with the installer's application id.
void ExpectToastShortcut() {
  platform::ShellLink link;
  ASSERT_EQ(platform::LoadShellLink(ToastShortcutPath(), &link), 0u) << ToastShortcutPath();
  EXPECT_EQ(link.app_id, "维创拾光盒安装器");
  EXPECT_EQ(link.target, platform::ModuleFilePath());
  EXPECT_EQ(link.working_directory, platform::ParentPath(platform::ModuleFilePath()));
}


TEST_F(ToastTest, TwoToastsReachTheNotificationServiceWithTheInstallersName) {
  const std::string dir = machine_.host();
  const std::string bus = "unix:path=" + dir + "/bus";
  pid_t daemon = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return access((dir + "/bus").c_str(), F_OK) == 0; }));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  const std::string record = dir + "/toasts.jsonl";
  pid_t service = Spawn({"/usr/bin/python3", testing_support::SourceDir() + "/peers/notify_service/notify_service.py",
                         "--record", record, "--ready", dir + "/ready"});
  ASSERT_GT(service, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return access((dir + "/ready").c_str(), F_OK) == 0; }));

  // In a child, as every case here: the set-up is once per process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ShowToast("维创拾光盒开始下载", "维创拾光盒将为您在电脑上启动手机软件，请稍候");
    ShowToast("second", "line");
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(testing_support::WaitFor([&] { return Records(record).size() == 2; }));
  auto shown = Records(record);
  EXPECT_EQ(shown[0]["app_name"], "维创拾光盒安装器");
  EXPECT_EQ(shown[0]["summary"], "维创拾光盒开始下载");
  EXPECT_EQ(shown[0]["body"], "维创拾光盒将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(shown[0]["hints"]["sound-name"], "ms-winsoundevent:Notification.Default");
  EXPECT_EQ(shown[1]["summary"], "second");
  ExpectToastShortcut();
  Stop(service);
  Stop(daemon);
}

// In a child of its own: the set-up is once per process. The shortcut is made all the same,
// and each call leaves one log line.
TEST_F(ToastTest, WithoutANotificationServiceEveryCallGivesUpAtOnce) {
  const std::string bus = "unix:path=" + machine_.host() + "/no-bus";
  EXPECT_EQ(ToastShortcutPath(),
            platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kPrograms), "维创拾光盒安装器.lnk"));
  ProductEnv::Instance().Init("Morvane");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    FileLogger::Instance().Start("morvane_install", std::ios::trunc);
    ShowToast("a", "b");
    ShowToast("c", "d");
    FileLogger::Instance().Stop();
    std::ofstream(machine_.host() + "/log_path") << FileLogger::Instance().log_path();
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectToastShortcut();
  std::string log_path, log;
  std::getline(std::ifstream(machine_.host() + "/log_path"), log_path);
  ASSERT_FALSE(log_path.empty());
  platform::ReadFileBytes(log_path, log);
  size_t lines = 0;
  for (size_t pos = 0; (pos = log.find("WinToast::initialize fail", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

// A shortcut of that name that carries another id gets the installer's; its other fields stay.
TEST_F(ToastTest, AShortcutWithAnotherIdIsGivenTheInstallersId) {
  platform::ShellLink other;
  other.target = "C:\\Other\\other.exe";
  other.app_id = "Other.App";
  ASSERT_EQ(platform::CreateDirectories(platform::ParentPath(ToastShortcutPath())), 0u);
  ASSERT_EQ(platform::SaveShellLink(ToastShortcutPath(), other), 0u);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + machine_.host() + "/no-bus").c_str(), 1);
    ShowToast("a", "b");
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  platform::ShellLink link;
  ASSERT_EQ(platform::LoadShellLink(ToastShortcutPath(), &link), 0u);
  EXPECT_EQ(link.app_id, "维创拾光盒安装器");
  EXPECT_EQ(link.target, "C:\\Other\\other.exe");
}

}  // namespace
