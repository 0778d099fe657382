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

  ShowToast("维创拾光盒开始下载", "维创拾光盒将为您在电脑上启动手机软件，请稍候");
  ShowToast("second", "line");
  ASSERT_TRUE(testing_support::WaitFor([&] { return Records(record).size() == 2; }));
  auto shown = Records(record);
  EXPECT_EQ(shown[0]["app_name"], "维创拾光盒安装器");
  EXPECT_EQ(shown[0]["summary"], "维创拾光盒开始下载");
  EXPECT_EQ(shown[0]["body"], "维创拾光盒将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(shown[0]["hints"]["sound-name"], "ms-winsoundevent:Notification.Default");
  EXPECT_EQ(shown[1]["summary"], "second");
  Stop(service);
  Stop(daemon);
}

// In a child of its own: the set-up is once per process.
TEST_F(ToastTest, WithoutANotificationServiceEveryCallGivesUpAtOnce) {
  const std::string bus = "unix:path=" + machine_.host() + "/no-bus";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ShowToast("a", "b");
    ShowToast("c", "d");
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
