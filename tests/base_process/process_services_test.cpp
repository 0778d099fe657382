/*
 * Tests the process services: finding, opening and ending processes by image name, running
 * programs through the shell and waiting for their exit code, silent DLL registration through
 * regsvr32, per-process CPU sampling, named mutexes, registry marks and the machine locale. Each
 * test copies the platform process helper program to a chosen path and steers it through HELPER_*
 * environment variables, which the started copies inherit: HELPER_SLEEP_MS keeps it running,
 * HELPER_EXIT sets its exit code, HELPER_OUT names a file it writes and HELPER_MUTEX a mutex it
 * creates. Output files appear at an unknown time after start, so they are polled.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/mutex/held_mutex.h"
#include "platform/mutex/object_lifetime.h"
#include "src/base/process/named_mutex.h"
#include "src/base/process/process.h"
#include "src/base/process/registry_mark.h"
#include "src/base/registry/registry.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"

namespace {

// TearDown unsets every HELPER_* variable because setenv changes the whole test process's
// environment, and a value left behind would reach the helpers started by later tests.
class ProcessServicesTest : public testing_support::MachineTest {
 protected:
  // The process tests' helper program, copied into the machine under `windows_path`.
  std::string Install(const std::string& windows_path) {
    // Parent folders are made first, so the copy always has a folder to land in however deep
    // windows_path is.
    platform::CreateDirectories(platform::ParentPath(windows_path));
    // The copy's result is not checked here; a failed install shows up later as a failed start or
    // a missing process.
    platform::CopyFileTo(platform::WindowsPath(testing_support::BinaryDir() +
                                               "/tests/platform_process/process_test_helper"),
                         windows_path, false);
    return windows_path;
  }
  // Image names carry our process id: tests run in parallel, and the process list is shared.
  std::string Unique(const std::string& stem) {
    // For stem "Setup" and process id 4242 this gives "Setup4242.exe", so parallel test runs never
    // see each other's processes under one name.
    return stem + std::to_string(platform::CurrentProcessId()) + ".exe";
  }
  std::string ReadOut(const std::string& host) {
    // Polls up to 2000 times, 10 ms apart, which is about 20 seconds, and returns the first read
    // that succeeds (ReadFileBytes gives 0). An empty string means the file never appeared, and
    // callers' comparisons then fail.
    for (int i = 0; i < 2000; ++i) {
      std::string s;
      if (platform::ReadFileBytes(platform::WindowsPath(host), s) == 0) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  void TearDown() override {
    for (const char* v : {"HELPER_OUT", "HELPER_SLEEP_MS", "HELPER_EXIT", "HELPER_MUTEX"}) ::unsetenv(v);
  }
};

TEST_F(ProcessServicesTest, FindAndOpenProcessesByName) {
  const std::string name = Unique("MorvaneStore");
  std::string store = Install("C:\\Program Files\\Veltrix\\Morvane\\" + name);
  ::setenv("HELPER_SLEEP_MS", "30000", 1);
  auto a = base::StartProcess(store, "--from \"1002\"");
  auto b = base::StartProcess(store, "");
  ASSERT_TRUE(a && b);
  // Two copies run from one image. The lookup ignores letter case (a lower-cased name here, an
  // upper-cased one below) and gives the smaller of the two process ids.
  EXPECT_EQ(base::FindProcessIdByName(platform::ToLowerAscii(name)), std::min(a->Id(), b->Id()));
  // A name with no running process gives 0.
  EXPECT_EQ(base::FindProcessIdByName("EvixHeadless.exe"), 0u);
  auto handles = base::OpenProcessesByName(platform::ToUpperAscii(name));
  // Opening by name gives one handle for each matching process, here both copies.
  ASSERT_EQ(handles.size(), 2u);
  // An empty name matches nothing rather than every process.
  EXPECT_TRUE(base::OpenProcessesByName("").empty());
  // Ending the copies through the opened handles is what lets both Wait calls below return
  // kWaitObject0.
  for (auto& h : handles) EXPECT_TRUE(h.Terminate(1));
  EXPECT_EQ(a->Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(b->Wait(30000), platform::kWaitObject0);
  // Once both have exited, the lookup finds no process under the name.
  EXPECT_EQ(base::FindProcessIdByName(name), 0u);
  // A program that does not exist gives an empty optional instead of a process.
  EXPECT_FALSE(base::StartProcess("C:\\Program Files\\Veltrix\\Missing.exe", "").has_value());
}

TEST_F(ProcessServicesTest, ShellExecuteAndWaitResults) {
  const std::string name = Unique("Setup");
  std::string setup = Install("C:\\Program Files\\Veltrix\\Component\\" + name);
  ::setenv("HELPER_EXIT", "5", 1);
  // With waiting on, the result is the child's exit code, 5 from HELPER_EXIT.
  EXPECT_EQ(base::ShellExecuteAndWait(setup, "--install \"1\"", true, "", 1, platform::kInfinite), 5u);
  // Without waiting the shell's acceptance is the result.
  EXPECT_EQ(base::ShellExecuteAndWait(setup, "", false, "C:\\Program Files", 1, platform::kInfinite), 0u);
  // A missing program gives the Win32 file-not-found code even when waiting.
  EXPECT_EQ(base::ShellExecuteAndWait("C:\\Program Files\\Veltrix\\none.exe", "", true, "", 1, 1000),
            platform::kErrorFileNotFound);
  // Still running when the time-out ends: 259 (a short time-out stands in for the 15000 ms).
  ::setenv("HELPER_SLEEP_MS", "30000", 1);
  // HELPER_EXIT is still 5 but is never reached: the child sleeps for 30 s, and the 200 ms wait
  // ends first.
  EXPECT_EQ(base::ShellExecuteAndWait(setup, "", true, "", 0, 200), platform::kErrorStillActive);
  // The sleeping child is ended so it does not outlive the test.
  for (auto& h : base::OpenProcessesByName(name)) h.Terminate(1);
}

TEST_F(ProcessServicesTest, RegisterDllSilentlyUsesTheSystemFoldersProgram) {
  // Before regsvr32 exists in System32, the call gives -1.
  EXPECT_EQ(base::RegisterDllSilently("C:\\Program Files\\Veltrix\\ext.dll"), -1);
  // The helper copied under regsvr32's name records the argument list it was started with, so the
  // test sees exactly how the program is called.
  Install("C:\\Windows\\System32\\regsvr32.exe");
  std::string out = platform::MachineRoot() + "/regsvr32.json";
  ::setenv("HELPER_OUT", out.c_str(), 1);
  ::setenv("HELPER_EXIT", "3", 1);
  // The result is the program's exit code, 3 from HELPER_EXIT.
  EXPECT_EQ(base::RegisterDllSilently("C:\\Program Files\\Veltrix\\ext.dll"), 3);
  // The expected argument list is the full System32 path, then /s, then the DLL path as one
  // argument despite its space.
  EXPECT_EQ(ReadOut(out),
            "[\"C:\\\\Windows\\\\System32\\\\regsvr32.exe\",\"/s\",\"C:\\\\Program Files\\\\Veltrix\\\\ext.dll\"]\n");
}

TEST_F(ProcessServicesTest, CpuSamplerNeedsTwoSamplesAndKeepsTheLastPercent) {
  std::string busy = Install("C:\\Program Files\\Veltrix\\Busy.exe");
  ::setenv("HELPER_SLEEP_MS", "30000", 1);
  auto p = base::StartProcess(busy, "");
  ASSERT_TRUE(p);
  base::ProcessCpuSampler sampler(p->Id());
  // The first Sample only stores a starting point and gives -1. A second call within 250 ms also
  // gives -1, because no new sample is taken.
  EXPECT_EQ(sampler.Sample(), -1);
  EXPECT_EQ(sampler.Sample(), -1);  // within 250 ms: not sampled again
  // Waiting 300 ms passes the 250 ms spacing, so the next call computes a share from two samples.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int16_t percent = sampler.Sample();
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);
  p->Terminate(1);
  p->Wait(30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After the process has exited, later calls keep giving the last computed percent instead of
  // failing.
  EXPECT_EQ(sampler.Sample(), percent);

  // Our own process, kept busy: a share above zero.
  base::ProcessCpuSampler own(platform::CurrentProcessId());
  std::atomic<bool> stop{false};
  // The spinning thread keeps this process's CPU time rising between two samples taken 400 ms
  // apart, so its share must be above zero. The volatile counter keeps the loop from being
  // removed.
  std::thread spin([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  own.Sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int16_t share = own.Sample();
  // stop is set before join; otherwise the thread would never end.
  stop = true;
  spin.join();
  EXPECT_GT(share, 0);
  EXPECT_LE(share, 100);
}

TEST_F(ProcessServicesTest, NamedMutexTable) {
  // The bool result means "taken". The first call finds the global name free, creates the mutex
  // and holds it, so the second call finds it taken.
  EXPECT_FALSE(base::CreateNamedMutex("MorvaneInstaller.exe", true));
  EXPECT_TRUE(base::CreateNamedMutex("MorvaneInstaller.exe", true));
  // The held mutex is released once; a second release fails because nothing is held any more.
  EXPECT_TRUE(base::ReleaseNamedMutex("MorvaneInstaller.exe", true));
  EXPECT_FALSE(base::ReleaseNamedMutex("MorvaneInstaller.exe", true));
  // Released: free for the next creator.
  EXPECT_FALSE(base::CreateNamedMutex("MorvaneInstaller.exe", true));
  // Global and local names are different mutexes.
  EXPECT_FALSE(base::CreateNamedMutex("MorvaneInstaller.exe", false));
  // Releasing a name that was never created fails.
  EXPECT_FALSE(base::ReleaseNamedMutex("other", false));

  // Held by another process: taken; free again once that process has been killed.
  std::string holder = Install("C:\\Program Files\\Veltrix\\Holder.exe");
  std::string out = platform::MachineRoot() + "/holder.txt";
  ::setenv("HELPER_OUT", out.c_str(), 1);
  ::setenv("HELPER_MUTEX", "Global\\MorvaneInstaller.exe_is_installing", 1);
  ::setenv("HELPER_SLEEP_MS", "60000", 1);
  auto p = base::StartProcess(holder, "");
  ASSERT_TRUE(p);
  // The probes below must wait for this report; otherwise they could run before the mutex exists.
  ASSERT_NE(ReadOut(out).find("created"), std::string::npos);
  EXPECT_TRUE(base::CreateNamedMutex("MorvaneInstaller.exe_is_installing", true));
  // This process only probed the name and does not hold the mutex, so release fails.
  EXPECT_FALSE(base::ReleaseNamedMutex("MorvaneInstaller.exe_is_installing", true));
  p->Terminate(9);
  p->Wait(30000);
  // Killing the holder frees the name, so this call creates the mutex.
  EXPECT_FALSE(base::CreateNamedMutex("MorvaneInstaller.exe_is_installing", true));
  // Every call returns the same shared attributes object, so the pointers compare equal.
  EXPECT_EQ(base::NullDaclSecurityAttributes(), base::NullDaclSecurityAttributes());
  EXPECT_TRUE(base::NullDaclSecurityAttributes()->owner_only);
}

// Only an answer that says the object is there makes the name taken: it opened, or access to
// it was refused (a name that is not ours, here a link in its place). A probe that fails for
// another reason says nothing about other holders and is told apart, with its Win32 code;
// the bool form still keeps its callers off the name then.
TEST_F(ProcessServicesTest, OnlyAnObjectThatIsThereMakesANamedMutexTaken) {
  std::string refused;
  // NamedObjectPath gives 0 and the file path behind Global\Refused. The link placed there makes
  // the probe for that name end in refused access.
  ASSERT_EQ(platform::NamedObjectPath("Global\\Refused", "mutex", &refused), 0u);
  std::filesystem::create_directories(std::filesystem::path(refused).parent_path());
  ASSERT_EQ(::symlink("/dev/null", refused.c_str()), 0);
  // Held is created here (false means created), so the table's Held row finds it taken.
  ASSERT_FALSE(base::CreateNamedMutex("Held", true));
  using Outcome = base::NamedMutexOutcome;
  struct Case {
    std::string name;
    Outcome outcome;
    uint32_t probe_error;
  };
  const Case cases[] = {
      {"Free", Outcome::kCreated, 0},
      {"Held", Outcome::kTaken, 0},
      {"Refused", Outcome::kTaken, 0},
      {std::string(300, 'n'), Outcome::kProbeFailed, 206},  // longer than a file name can be
      {"Local\\x", Outcome::kProbeFailed, platform::kErrorPathNotFound},  // "Global\Local\x": no such namespace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // probe_error carries the Win32 code only when the probe failed; for created and taken it is
    // 0.
    const base::NamedMutexResult r = base::TryCreateNamedMutex(c.name, true);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.probe_error, c.probe_error);
    if (c.outcome == Outcome::kProbeFailed) {
      EXPECT_TRUE(base::CreateNamedMutex(c.name, true));
    }
  }
}

TEST_F(ProcessServicesTest, RegistryMarksLiveInTheUsersMarkKey) {
  // Init selects the product whose key GetRegKey gives. The marks live under that key's Mark
  // subkey.
  ProductEnv::Instance().Init("Morvane");
  base::RegistryMark mark("zezuv.sdk.mark");
  EXPECT_FALSE(mark.IsSet());
  EXPECT_TRUE(mark.Set());
  EXPECT_TRUE(mark.IsSet());
  // Mark names ignore letter case: the upper-case name finds the mark set through the lower-case
  // one.
  EXPECT_TRUE(base::RegistryMark("ZEZUV.SDK.MARK").IsSet());
  EXPECT_FALSE(base::RegistryMark("bugfix.switch.autostart.mark").IsSet());
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther) + "\\Mark";
  // Set writes the DWORD 1 for the current user only. The local-machine key stays unset and reads
  // back as the default 0.
  EXPECT_EQ(base::ReadRegDword(base::RegRoot::kCurrentUser, key, "zezuv.sdk.mark", 0), 1u);
  EXPECT_EQ(base::ReadRegDword(base::RegRoot::kLocalMachine, key, "zezuv.sdk.mark", 0), 0u);
}

TEST_F(ProcessServicesTest, LocaleFromTheMachine) {
  // The machine's default locale gives CN and zh-CN.
  EXPECT_EQ(base::GetCountryIso(), "CN");
  EXPECT_EQ(base::GetLocaleName(), "zh-CN");
  // With the locale fact set to a bare "en" that has no country part, the country falls back to
  // DEFAULT_VALUE, and the locale name is still built as language-country.
  ASSERT_TRUE(platform::SetFact("/locale", "en"));
  EXPECT_EQ(base::GetCountryIso(), "DEFAULT_VALUE");
  EXPECT_EQ(base::GetLocaleName(), "en-DEFAULT_VALUE");
}

}  // namespace
