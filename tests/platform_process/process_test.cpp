#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/mutex/held_mutex.h"
#include "platform/process/command_line.h"
#include "tests/platform_process/test_programs.h"
#include "tests/support/machine_fixture.h"

namespace {

using process_tests::InstallHelper;
using process_tests::OutputFile;
using process_tests::WaitForFile;

class ProcessTest : public testing_support::MachineTest {
 protected:
  // Image names carry our process id: tests run in parallel, and the process list is shared.
  void SetUp() override {
    suffix_ = std::to_string(platform::CurrentProcessId());
    helper_ = InstallHelper("C:\\Program Files\\Veltrix Test\\Helper" + suffix_ + ".exe");
  }

  // Starts the helper with `args` quoted after its path and `env` added.
  platform::Process Start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::string line = "\"" + helper_ + "\"";
    for (const auto& a : args) line += " " + platform::QuoteCommandLineArgument(a);
    platform::StartOptions opts;
    opts.environment = std::move(env);
    platform::Process p;
    EXPECT_EQ(platform::StartProcess(line, opts, &p), 0u);
    return p;
  }

  std::string helper_, suffix_;
};

TEST_F(ProcessTest, ChildGetsTheArgvItsParentBuilt) {
  const std::vector<std::string> args = {"--from", "13", "",          "C:\\Program Files\\x\\",
                                         "a\"b",   "{\"k\":\"v\\\\\"}", "ü 中文", "two  blanks"};
  std::string out = OutputFile("argv.json");
  auto p = Start(args, {"HELPER_OUT=" + out});
  ASSERT_EQ(p.Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(p.ExitCode(), 0u);
  auto argv = nlohmann::json::parse(WaitForFile(out).substr(0, WaitForFile(out).find('\n')));
  std::vector<std::string> expected = {helper_};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(argv.get<std::vector<std::string>>(), expected);
}

TEST_F(ProcessTest, ChildGetsTheMachineRoot) {
  // The child reports "exists" only when it sees our objects folder, where the name is held.
  platform::HeldMutex held;
  ASSERT_EQ(held.Create("Local\\root-probe"), 0u);
  std::string out = OutputFile("root.txt");
  auto p = Start({}, {"HELPER_OUT=" + out, "HELPER_MUTEX=root-probe", "MORVANE_MACHINE_ROOT=/nonexistent"});
  ASSERT_EQ(p.Wait(30000), platform::kWaitObject0);
  std::string text = WaitForFile(out);
  EXPECT_EQ(text.substr(text.find('\n') + 1), "exists\n");
}

TEST_F(ProcessTest, WaitTimesOutWhileRunningAndExitCodeIsStillActive) {
  auto p = Start({}, {"HELPER_SLEEP_MS=30000"});
  EXPECT_EQ(p.Wait(50), platform::kWaitTimeout);
  EXPECT_EQ(p.ExitCode(), platform::kErrorStillActive);
  EXPECT_TRUE(p.Terminate(7));
  EXPECT_EQ(p.Wait(platform::kInfinite), platform::kWaitObject0);
  EXPECT_EQ(p.ExitCode(), 7u);
  EXPECT_FALSE(p.Terminate(8));
}

TEST_F(ProcessTest, ExitCodeOfAnEndedChildIsKeptForEveryHandle) {
  auto p = Start({}, {"HELPER_EXIT=42"});
  auto other = platform::OpenProcess(p.Id());
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(p.Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(p.ExitCode(), 42u);
  EXPECT_EQ(other->Wait(0), platform::kWaitObject0);
  EXPECT_EQ(other->ExitCode(), 42u);
}

TEST_F(ProcessTest, StartFailuresGiveWindowsCodes) {
  platform::Process p;
  platform::StartOptions opts;
  EXPECT_EQ(platform::StartProcess("", opts, &p), platform::kErrorInvalidParameter);
  // Bare names are never searched for.
  EXPECT_EQ(platform::StartProcess("sleep 1", opts, &p), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::StartProcess("\"C:\\Program Files\\Veltrix Test\\Missing.exe\"", opts, &p),
            platform::kErrorFileNotFound);
  EXPECT_EQ(platform::StartProcess("\"C:\\No Such Folder\\x.exe\"", opts, &p), platform::kErrorPathNotFound);
  platform::WriteFileBytes("C:\\Program Files\\Veltrix Test\\data.exe", "not a program");
  EXPECT_EQ(platform::StartProcess("\"C:\\Program Files\\Veltrix Test\\data.exe\"", opts, &p),
            platform::kErrorBadExeFormat);
  opts.working_directory = "C:\\No Such Folder";
  EXPECT_EQ(platform::StartProcess("\"" + helper_ + "\"", opts, &p), 267u);
  EXPECT_FALSE(p.IsValid());
}

// A program started from its open file runs the bytes of that file, though its name now
// names another program; it keeps the name it was started as and inherits no descriptor.
TEST_F(ProcessTest, AProgramStartedFromItsOpenFileIsThatFileWhateverItsNameNamesNow) {
  const std::string folder = "C:\\Program Files\\Veltrix Test\\Open" + suffix_;
  ASSERT_EQ(platform::CreateDirectories(folder), 0u);
  const std::string program = folder + "\\Checked.exe";
  ASSERT_EQ(platform::CopyFileTo(helper_, program, false), 0u);
  platform::File file;
  platform::File::Options options;
  options.no_follow = true;
  ASSERT_EQ(file.Open(program, platform::File::Mode::kRead, options), 0u);
  EXPECT_TRUE(file.NamesFile(program));
  // The name is given to another file after the open.
  const std::string other = folder + "\\Other.exe";
  ASSERT_EQ(platform::WriteFileBytes(other, "#!/bin/sh\nexit 99\n"), 0u);
  ASSERT_EQ(platform::MoveFileTo(other, program, true), 0u);
  EXPECT_FALSE(file.NamesFile(program));

  const std::string out = OutputFile("from_file.json");
  const std::string fds_out = OutputFile("from_file_fds.json");
  platform::StartOptions opts;
  opts.environment = {"HELPER_OUT=" + out, "HELPER_EXIT=5", "HELPER_FDS_OUT=" + fds_out};
  platform::Process p;
  // A descriptor of ours that exec would pass on: only the start's own closing keeps it here.
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);
  const uint32_t started = platform::StartProcessFromFile(file, "\"" + program + "\" --a \"b c\"", opts, &p);
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  ASSERT_EQ(started, 0u);
  ASSERT_EQ(p.Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(p.ExitCode(), 5u);
  const std::string text = WaitForFile(out);
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.find('\n'))),
            nlohmann::json({program, "--a", "b c"}));
  EXPECT_EQ(nlohmann::json::parse(WaitForFile(fds_out)), nlohmann::json::array())
      << "descriptors open in the started program besides stdio";

  // A script has no program file the kernel can run from a close-on-exec descriptor; a file
  // not open is no handle.
  platform::File script;
  ASSERT_EQ(script.Open(program, platform::File::Mode::kRead, options), 0u);
  EXPECT_EQ(platform::StartProcessFromFile(script, "\"" + program + "\"", {}, &p), platform::kErrorBadExeFormat);
  EXPECT_FALSE(p.IsValid());
  EXPECT_EQ(platform::StartProcessFromFile(platform::File(), "\"" + program + "\"", {}, &p),
            platform::kErrorInvalidHandle);
}

// With no descriptor to spare, the start from an open file cannot even set the child up:
// that is a failed start with its error, not a program that ran and ended at once.
TEST_F(ProcessTest, AStartFromAFileWithoutDescriptorsToSpareFailsWithAnError) {
  platform::File file;
  ASSERT_EQ(file.Open(helper_, platform::File::Mode::kRead), 0u);
  // Ten descriptors: room below for the start's report pipe in this process, none at 10 and
  // above, where the child moves its descriptors before placing them.
  int probe[2];
  ASSERT_EQ(::pipe(probe), 0);
  ::close(probe[0]);
  ::close(probe[1]);
  ASSERT_LT(std::max(probe[0], probe[1]), 10) << "this process holds too many descriptors for the check";
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit low = before;
  low.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  platform::Process p;
  const uint32_t error = platform::StartProcessFromFile(file, "\"" + helper_ + "\"", {}, &p);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(error, 4u);  // ERROR_TOO_MANY_OPEN_FILES
  EXPECT_FALSE(p.IsValid());
}

TEST_F(ProcessTest, FindsLongImageNamesIgnoringCaseAndScriptsByTheirFileName) {
  const std::string long_file = "MorvaneLongProcessName" + suffix_ + ".exe";
  const std::string script_file = "ScriptedStandIn" + suffix_ + ".exe";
  std::string long_name = InstallHelper("C:\\Program Files\\Veltrix Test\\" + long_file);
  process_tests::WriteScript("C:\\Program Files\\Veltrix Test\\" + script_file, "#!/bin/sh\nsleep 30\n");
  auto a = Start({}, {"HELPER_SLEEP_MS=30000"});
  platform::Process b, c;
  ASSERT_EQ(platform::StartProcess("\"" + long_name + "\"", {{}, {"HELPER_SLEEP_MS=30000"}}, &b), 0u);
  ASSERT_EQ(platform::StartProcess("\"C:\\Program Files\\Veltrix Test\\" + script_file + "\" x", {}, &c), 0u);

  EXPECT_EQ(platform::ProcessImageName(b.Id()), long_file);
  EXPECT_EQ(platform::ProcessImageName(c.Id()), script_file);
  auto found = platform::FindProcessesByName("morvanelongprocessname" + suffix_ + ".EXE");
  EXPECT_EQ(found, std::vector<uint32_t>{b.Id()});
  EXPECT_EQ(platform::FindProcessesByName("scriptedstandin" + suffix_ + ".exe"), std::vector<uint32_t>{c.Id()});
  EXPECT_EQ(platform::FindProcessesByName("Helper" + suffix_ + ".exe"), std::vector<uint32_t>{a.Id()});

  auto list = platform::ListProcesses();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].pid, 0u);
  bool seen = false;
  for (const auto& e : list)
    if (e.pid == b.Id()) {
      seen = true;
      EXPECT_EQ(e.parent_pid, platform::CurrentProcessId());
    }
  EXPECT_TRUE(seen);

  for (auto* p : {&a, &b, &c}) {
    p->Terminate(1);
    p->Wait(30000);
  }
  // An ended process is no longer found, though its handle is still open.
  EXPECT_TRUE(platform::FindProcessesByName(long_file).empty());
}

TEST_F(ProcessTest, ProcessesOfAnotherMachineRootAreNotListed) {
  // The same program, started by the host with three environments: another machine's root,
  // this machine's root spelled with a trailing slash, and no root at all (a host process).
  const std::string name = "MachineScoped" + suffix_ + ".exe";
  const std::string host = platform::HostPath(InstallHelper("C:\\Program Files\\Veltrix Test\\" + name));
  struct Case {
    const char* what;
    std::string root_entry;
    bool listed;
  } cases[] = {
      {"another machine", "MORVANE_MACHINE_ROOT=" + platform::MachineRoot() + "-other", false},
      {"this machine", "MORVANE_MACHINE_ROOT=" + platform::MachineRoot() + "/", true},
      {"the host", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env_text = {"HELPER_SLEEP_MS=30000"};
    if (!c.root_entry.empty()) env_text.push_back(c.root_entry);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = host;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // posix_spawn returns while the kernel may still be laying out the child's new stack,
    // when its environment reads empty as a host process's would: list it once it has one.
    const std::string environ_path = "/proc/" + std::to_string(pid) + "/environ";
    for (int i = 0; i < 1000 && std::ifstream(environ_path).peek() == std::char_traits<char>::eof(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto found = platform::FindProcessesByName(name);
    bool in_list = false;
    for (const auto& e : platform::ListProcesses()) in_list = in_list || e.pid == static_cast<uint32_t>(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(found, c.listed ? std::vector<uint32_t>{static_cast<uint32_t>(pid)} : std::vector<uint32_t>{});
    EXPECT_EQ(in_list, c.listed);
  }
}

TEST_F(ProcessTest, TimesAndMemoryOfOwnProcess) {
  auto t = platform::GetProcessTimes(platform::CurrentProcessId());
  ASSERT_TRUE(t.has_value());
  auto s = platform::GetSystemTimes();
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(s->kernel, s->idle);
  auto m = platform::GetProcessMemory(platform::CurrentProcessId());
  ASSERT_TRUE(m.has_value());
  EXPECT_GT(m->working_set, 0u);
  EXPECT_GT(m->private_bytes, 0u);
  EXPECT_FALSE(platform::GetProcessTimes(0x7FFFFFF0).has_value());
  EXPECT_FALSE(platform::OpenProcess(0x7FFFFFF0).has_value());
}

// The count follows the processors this process may run on (taskset, a container's cpuset),
// whatever else keeps the machine busy. Each case narrows the mask of a thread of its own.
TEST_F(ProcessTest, ProcessorCountIsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(platform::AffinityProcessorCount(), allowed.size());
  for (size_t keep : {size_t{1}, size_t{2}, allowed.size()}) {
    if (keep > allowed.size()) continue;
    SCOPED_TRACE("processors kept: " + std::to_string(keep));
    uint32_t seen = 0;
    std::thread narrowed([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t k = 0; k < keep; ++k) CPU_SET(allowed[k], &set);
      if (::sched_setaffinity(0, sizeof set, &set) == 0) seen = platform::AffinityProcessorCount();
    });
    narrowed.join();
    EXPECT_EQ(seen, keep);
  }
}

TEST_F(ProcessTest, ThreadIdsAreNoProcessIds) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    tid = ::gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto by_thread = platform::OpenProcess(static_cast<uint32_t>(tid.load()));
  auto own = platform::OpenProcess(platform::CurrentProcessId());
  stop = true;
  worker.join();
  EXPECT_FALSE(by_thread.has_value());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->Id(), platform::CurrentProcessId());
}

TEST_F(ProcessTest, ClosingAHandleLeavesTheChildRunningAndReapsIt) {
  uint32_t pid;
  {
    auto p = Start({}, {"HELPER_SLEEP_MS=1500"});
    pid = p.Id();
  }
  EXPECT_FALSE(platform::ProcessImageName(pid).empty());
  // Once it ends it is reaped: no zombie stays behind.
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
