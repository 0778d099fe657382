/*
 * Tests the client-type and shortcut helpers and the installer mutex, each on a registry prepared
 * by ProductEnv for the product. A ClientTypeCounter writes to OemCounter at most once for its
 * lifetime. The desktop link name follows ClientType under HKCU and also the number passed to
 * CreateStoreShortcut. Saving the link cleans up temporary files whose writer process is gone. The
 * mutex name and its scope depend on the install action and on elevation.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "src/base/registry/registry.h"
#include "src/oem/oem.h"
#include "src/product_env/product_env.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::RegHive;
constexpr const char* kKey = "SOFTWARE\\Veltrix\\Morvane";

class OemTest : public testing_support::MachineTest {
 protected:
  void SetUp() override { ProductEnv::Instance().Init("Morvane"); }
};

TEST_F(OemTest, CounterGetsTheClientBitOncePerProcess) {
  // 6 becomes 7 after "ovk".
  base::WriteRegDword(RegHive::kLocalMachine, kKey, "OemCounter", 6);
  ClientTypeCounter counter;
  counter.MarkClientInstalled("ovk");
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kKey, "OemCounter"), 7u);
  base::WriteRegDword(RegHive::kLocalMachine, kKey, "OemCounter", 0);
  // The counter was reset to 0 here, so if this call wrote anything the read below would not give
  // 0.
  counter.MarkClientInstalled("izt");  // a second call does nothing
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, kKey, "OemCounter"), 0u);
}

TEST_F(OemTest, UnknownNameUsesUpTheOneCall) {
  ClientTypeCounter counter;
  // An unknown name writes nothing, yet it uses up the object's one call, so "ovk" afterwards
  // writes nothing either.
  counter.MarkClientInstalled("nobody");
  counter.MarkClientInstalled("ovk");
  EXPECT_FALSE(base::ReadRegQword(kKey, "OemCounter"));
}

TEST_F(OemTest, DesktopLinkNameFollowsTheClientType) {
  EXPECT_EQ(GetDesktopLinkName(), "维创拾光盒-畅玩手机软件游戏");
  // ClientType 4 under HKCU switches the link to the other name.
  base::WriteRegDword(RegHive::kCurrentUser, kKey, "ClientType", 4);
  EXPECT_EQ(GetDesktopLinkName(), "拾光盒：小游戏盒子");

  ShortcutInfo seen;
  // The callback gets the shortcut to write; its true return is what makes CreateStoreShortcut
  // succeed. The 2 passed in reappears quoted after --from, and the chosen name is kept as
  // LastLnk.
  bool ok = CreateStoreShortcut([&](const ShortcutInfo& info, int) { seen = info; return true; }, 2);
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen.link_path, "拾光盒：小游戏盒子.lnk");
  EXPECT_EQ(seen.arguments, "--from \"2\" --launch-proc-name \"MorvaneStore.exe\" ");
  EXPECT_EQ(seen.target_path, "C:\\Program Files\\Veltrix\\Morvane\\Application\\MorvaneLauncher.exe");
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, std::string(kKey) + "\\Env\\Values", "LastLnk"),
            "拾光盒：小游戏盒子");

  // Passing 4 gives the default name again even though ClientType is still 4.
  CreateStoreShortcut([&](const ShortcutInfo& info, int) { seen = info; return true; }, 4);
  EXPECT_EQ(seen.link_path, "维创拾光盒-畅玩手机软件游戏.lnk");
}

// Saving the store's desktop shortcut takes away what killed saves of it left, as long as
// their writers are gone; another link's leftovers are not its own.
TEST_F(OemTest, SavingAShortcutRemovesWhatKilledSavesOfItLeft) {
  // The child exits at once and is reaped, so its pid can mark a temp file whose writer is dead.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its id now names no process
  const std::string desktop = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  const std::string link = desktop + "\\维创拾光盒-畅玩手机软件游戏.lnk";
  const std::string dead = link + ".tmp." + std::to_string(child);
  // The parent of the test process is alive, so this file stands for a save still in progress.
  const std::string live = link + ".tmp." + std::to_string(::getppid());
  // A dead pid, but another link's file: it must stay.
  const std::string other = desktop + "\\Other.lnk.tmp." + std::to_string(child);
  platform::CreateDirectories(desktop);
  for (const auto& f : {dead, live, other}) ASSERT_EQ(platform::WriteFileBytes(f, "[Shell Link]\n"), 0u);
  CreateSdkDesktopLink();
  EXPECT_TRUE(platform::IsRegularFile(link));
  EXPECT_FALSE(platform::PathExists(dead));
  EXPECT_TRUE(platform::PathExists(live)) << "its writer still runs";
  EXPECT_TRUE(platform::PathExists(other));
}

TEST_F(OemTest, MutexNamesFollowInstallActionAndElevation) {
  // A second argument of 1 appends the number to the name, while 0 leaves it plain. The mutex is
  // global for action 0, or for action 1 only when elevated.
  EXPECT_EQ(InstallerMutexName(2000, 1), "MorvaneInstaller.exe-2000");
  EXPECT_EQ(InstallerMutexName(2000, 0), "MorvaneInstaller.exe");
  EXPECT_TRUE(InstallerMutexIsGlobal(0, false));
  EXPECT_FALSE(InstallerMutexIsGlobal(1, false));
  EXPECT_TRUE(InstallerMutexIsGlobal(1, true));
}

TEST_F(OemTest, SecondAcquireSeesTheMutexTakenUntilReleased) {
  // Acquire returns whether the mutex was already taken. The first call takes it, and the second
  // finds it held even by this same process.
  EXPECT_FALSE(AcquireInstallerMutex(2000, 0, false));
  EXPECT_TRUE(AcquireInstallerMutex(2000, 0, true));   // held, this process included
  EXPECT_FALSE(AcquireInstallerMutex(2001, 1, false));  // a downloader of another channel
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, false));
  EXPECT_TRUE(ReleaseInstallerMutex(2001, 1, false));
  // A second release of the same mutex returns false, and afterwards the first name can be taken
  // fresh.
  EXPECT_FALSE(ReleaseInstallerMutex(2001, 1, false));
  EXPECT_FALSE(AcquireInstallerMutex(2000, 0, false));
}

}  // namespace
