/*
 * Tests named held mutexes, which are kept as files in an objects folder. The tests cover how
 * names fall into the Local or Global namespace, and the codes Create and Open return. They check
 * that a name is freed once its last holder closes or dies, and that concurrent creators agree on
 * a single winner. They also check that ObjectLifetime runs its reset callback only for a new
 * object. Several tests start a helper that creates or holds the mutex named in its environment
 * and reports into an output file.
 */
#include "platform/mutex/held_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/mutex/object_lifetime.h"
#include "platform/process/process.h"
#include "tests/platform_process/test_programs.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::HeldMutex;

class HeldMutexTest : public testing_support::MachineTest {};

TEST_F(HeldMutexTest, SecondCreateInTheSameProcessReportsAlreadyExists) {
  HeldMutex first, second, opened;
  // Open never creates: before any Create the name is missing, and that is reported as
  // file-not-found.
  EXPECT_EQ(opened.Open("MorvaneInstaller.exe"), platform::kErrorFileNotFound);
  EXPECT_EQ(first.Create("MorvaneInstaller.exe"), 0u);
  // A second Create of a live name still opens it, returning already-exists with the handle left
  // open, as the next line checks.
  EXPECT_EQ(second.Create("MorvaneInstaller.exe"), platform::kErrorAlreadyExists);
  EXPECT_TRUE(second.IsOpen());
  EXPECT_EQ(opened.Open("Local\\MorvaneInstaller.exe"), 0u);  // unprefixed is Local
  first.Close();
  EXPECT_EQ(HeldMutex().Create("MorvaneInstaller.exe"), platform::kErrorAlreadyExists);
  second.Close();
  opened.Close();
  // The last holder has gone: the name is free, and a new creator finds it new.
  EXPECT_EQ(HeldMutex().Open("MorvaneInstaller.exe"), platform::kErrorFileNotFound);
  EXPECT_EQ(first.Create("MorvaneInstaller.exe"), 0u);
}

TEST_F(HeldMutexTest, NamespacesAreSeparateAndNamesCaseSensitive) {
  HeldMutex global, local, other_case;
  EXPECT_EQ(global.Create("Global\\is_installing"), 0u);
  EXPECT_EQ(local.Create("is_installing"), 0u);
  // The prefix matches without regard to case, as the next line shows when GLOBAL clashes with the
  // first mutex. So this one is new only because its name part differs in case.
  EXPECT_EQ(other_case.Create("global\\IS_INSTALLING"), 0u);
  EXPECT_EQ(HeldMutex().Create("GLOBAL\\is_installing"), platform::kErrorAlreadyExists);
}

TEST_F(HeldMutexTest, BadNamesAreRefused) {
  HeldMutex m;
  EXPECT_EQ(m.Create(""), platform::kErrorInvalidParameter);
  EXPECT_EQ(m.Create("Global\\"), platform::kErrorInvalidParameter);
  // An unknown session path is refused as path-not-found rather than as an invalid parameter, and
  // neither refusal leaves the object open.
  EXPECT_EQ(m.Create("Session\\1\\x"), platform::kErrorPathNotFound);
  EXPECT_FALSE(m.IsOpen());
  // Slashes and dots are ordinary name characters.
  EXPECT_EQ(m.Create("a/../b"), 0u);
  EXPECT_EQ(HeldMutex().Create("a/../b"), platform::kErrorAlreadyExists);
}

TEST_F(HeldMutexTest, ObjectsAreOwnerOnly) {
  HeldMutex m;
  ASSERT_EQ(m.Create("Global\\private"), 0u);
  std::string path;
  ASSERT_EQ(platform::NamedObjectPath("Global\\private", "mutex", &path), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Each mutex file is readable and writable by its owner only, and the folder holding the files
  // is owner-only as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(platform::ObjectsFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HeldMutexTest, ConcurrentCreatorsSeeExactlyOneNewMutex) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race-" + std::to_string(round);
    // Eight holders race on one new name each round, and twenty rounds give a creation race more
    // chances to show.
    std::vector<HeldMutex> holders(8);
    std::atomic<int> fresh{0}, existed{0};
    std::vector<std::thread> threads;
    for (auto& h : holders)
      threads.emplace_back([&, name] {
        uint32_t rc = h.Create(name);
        if (rc == 0) ++fresh;
        if (rc == platform::kErrorAlreadyExists) ++existed;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh.load(), 1) << name;
    // Every thread must land in exactly one of the two counts: one creator and seven that found
    // the name existing.
    EXPECT_EQ(existed.load(), 7) << name;
  }
}

TEST_F(HeldMutexTest, MutexOfAKilledHolderIsFreeForTheNextProcess) {
  std::string helper = process_tests::InstallHelper("C:\\Program Files\\Veltrix Test\\Holder.exe");
  std::string out = process_tests::OutputFile("holder.txt");
  platform::StartOptions opts;
  opts.environment = {"HELPER_OUT=" + out, "HELPER_MUTEX=Global\\MorvaneInstaller.exe",
                      "HELPER_SLEEP_MS=60000"};
  platform::Process child;
  ASSERT_EQ(platform::StartProcess("\"" + helper + "\"", opts, &child), 0u);
  std::string text = process_tests::WaitForFile(out);
  ASSERT_NE(text.find("created"), std::string::npos) << text;

  HeldMutex probe;
  EXPECT_EQ(probe.Create("Global\\MorvaneInstaller.exe"), platform::kErrorAlreadyExists);
  probe.Close();
  // Killing the helper leaves its mutex file in place. Only RemoveAbandonedHeldMutexes deletes it,
  // and that call must spare Global\live, which this process still holds.
  ASSERT_TRUE(child.Terminate(9));  // SIGKILL: no chance to close anything
  ASSERT_EQ(child.Wait(30000), platform::kWaitObject0);
  std::string path;
  ASSERT_EQ(platform::NamedObjectPath("Global\\MorvaneInstaller.exe", "mutex", &path), 0u);
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // its file is left, held by nobody
  HeldMutex live;
  ASSERT_EQ(live.Create("Global\\live"), 0u);
  platform::RemoveAbandonedHeldMutexes();
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(HeldMutex().Open("Global\\live"), 0u);  // a held one stays
  // probe was closed earlier, so it can create again, and the name is new once its stale file is
  // gone.
  EXPECT_EQ(probe.Create("Global\\MorvaneInstaller.exe"), 0u);
}

TEST_F(HeldMutexTest, StartedProgramsDoNotInheritTheHold) {
  std::string helper = process_tests::InstallHelper("C:\\Program Files\\Veltrix Test\\Child.exe");
  HeldMutex m;
  ASSERT_EQ(m.Create("running"), 0u);
  platform::StartOptions opts;
  opts.environment = {"HELPER_SLEEP_MS=60000"};
  platform::Process child;
  ASSERT_EQ(platform::StartProcess("\"" + helper + "\"", opts, &child), 0u);
  // Closing the only handle here frees the name although the started child still runs, so the hold
  // did not pass to the child.
  m.Close();
  EXPECT_EQ(HeldMutex().Open("running"), platform::kErrorFileNotFound);
  child.Terminate(1);
  child.Wait(30000);
}

// Asking whether a mutex is held takes no handle: a creator after the question still finds
// the name new, and a holder in another process counts.
TEST_F(HeldMutexTest, IsHeldAsksWithoutHolding) {
  EXPECT_FALSE(HeldMutex::IsHeld("Global\\probe"));
  std::string helper = process_tests::InstallHelper("C:\\Program Files\\Veltrix Test\\Holder.exe");
  const std::string out = process_tests::OutputFile("holder.txt");
  platform::StartOptions opts;
  opts.environment = {"HELPER_OUT=" + out, "HELPER_MUTEX=Global\\probe", "HELPER_SLEEP_MS=60000"};
  platform::Process child;
  ASSERT_EQ(platform::StartProcess("\"" + helper + "\"", opts, &child), 0u);
  const std::string text = process_tests::WaitForFile(out);
  // The helper's first output line is skipped; the second reports whether it created the mutex.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "created\n");
  EXPECT_TRUE(HeldMutex::IsHeld("Global\\probe"));
  EXPECT_FALSE(HeldMutex::IsHeld("Local\\probe"));
  child.Terminate(1);
  child.Wait(30000);
  EXPECT_FALSE(HeldMutex::IsHeld("Global\\probe"));
  EXPECT_EQ(HeldMutex().Create("Global\\probe"), 0u);
}

TEST_F(HeldMutexTest, ResetRunsOnlyForANewObject) {
  std::string path;
  ASSERT_EQ(platform::NamedObjectPath("Local\\mapped", "test", &path), 0u);
  int resets = 0;
  auto reset = [&](int fd) {
    ++resets;
    return 0u;
  };
  platform::ObjectLifetime a, b;
  bool created = false;
  ASSERT_EQ(a.Open(path, platform::ObjectLifetime::Mode::kCreate, &created, reset), 0u);
  EXPECT_TRUE(created);
  // The second open finds the object made by the first, so created comes back false and reset is
  // not run again.
  ASSERT_EQ(b.Open(path, platform::ObjectLifetime::Mode::kCreate, &created, reset), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(resets, 1);
  // A failing reset fails the open and leaves nothing behind.
  a.Close();
  b.Close();
  EXPECT_EQ(a.Open(path, platform::ObjectLifetime::Mode::kCreate, &created, [](int) { return 8u; }), 8u);
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.Open(path, platform::ObjectLifetime::Mode::kOpenExisting, &created), platform::kErrorFileNotFound);
}

}  // namespace
