/*
 * Checks the platform's Windows path layer: text functions that normalize, split, join and
 * classify paths, and the host mapping that turns drive paths into host paths and back while
 * resolving existing names without regard to case. Tests on the MachineTest fixture go on to
 * machine facts and settings, resolver overrides, file operations with Win32 codes, removal of
 * atomic-write leftovers, the listing's name filter, ranged reads and disk space figures, all
 * reaching host files through HostPath. The tmpfs test runs inside RunWithOwnMounts and is skipped
 * whenever OwnMountsUnavailable returns a reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/own_mounts.h"
#include "tests/support/windows_names.h"

namespace {

using namespace platform;

TEST(WindowsPaths, Normalize) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"c:/a//b\\", "C:\\a\\b"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"\\\\?\\C:\\x\\y", "C:\\x\\y"},
      {"\\\\server\\share\\f", "\\\\server\\share\\f"},
      {"rel/dir\\f.txt", "rel\\dir\\f.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.out) << c.in;
}

TEST(WindowsPaths, SplitAndJoin) {
  // JoinPath puts one separator between the parts, none after a root, and a second part that
  // carries a drive replaces the first.
  EXPECT_EQ(JoinPath("C:\\Program Files", "Veltrix\\Morvane"), "C:\\Program Files\\Veltrix\\Morvane");
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(JoinPath("C:\\a", "D:\\b"), "D:\\b");
  EXPECT_EQ(ParentPath("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(ParentPath("C:\\a"), "C:\\");
  // A drive root has no parent, so the result is an empty string.
  EXPECT_EQ(ParentPath("C:\\"), "");
  EXPECT_EQ(FileName("C:\\a\\b.7z"), "b.7z");
  // Only the part after the last dot counts as the extension, and a name whose only dot comes
  // first has none.
  EXPECT_EQ(Extension("C:\\a\\b.tar.7z"), ".7z");
  EXPECT_EQ(Extension("C:\\a\\.hidden"), "");
  EXPECT_EQ(Stem("C:\\a\\Setup.exe"), "Setup");
  EXPECT_EQ(DriveRoot("d:\\x"), "D:\\");
  // Comparison ignores case, separator kind and a trailing separator; PathIsUnder compares whole
  // components, so C:\ab does not count as under C:\a.
  EXPECT_TRUE(PathEquals("c:\\Program Files\\", "C:/program files"));
  EXPECT_TRUE(PathIsUnder("C:\\A\\b\\c", "c:\\a"));
  EXPECT_FALSE(PathIsUnder("C:\\ab", "C:\\a"));
}

TEST(WindowsPaths, PlainNames) {
  // A plain name is one component: empty text, "." and "..", any separator and a drive prefix
  // fail, while a name that merely begins with dots passes.
  for (const char* bad : {"", ".", "..", "a\\b", "a/b", "C:x"}) EXPECT_FALSE(IsPlainName(bad)) << bad;
  for (const char* good : {"abc", "1002", "a.b", "..a"}) EXPECT_TRUE(IsPlainName(good)) << good;
}

TEST(WindowsPaths, WindowsSafeNames) {
  // The shared table from windows_names.h gives the expected answer for each name.
  for (const auto& c : testing_support::kWindowsNameCases) EXPECT_EQ(IsWindowsSafeName(c.name), c.safe) << c.name;
  // A separator is never part of a safe name.
  for (const char* bad : {"a\\b", "a/b", "\\a", "a/"}) EXPECT_FALSE(IsWindowsSafeName(bad)) << bad;
}

class HostMapping : public testing_support::MachineTest {};

TEST_F(HostMapping, DrivesMapToFoldersAndBack) {
  std::string root = machine_.host();
  // Z: stands for the host's root as it is, while C: maps to drives/C under the machine's host
  // folder; WindowsPath turns both back.
  EXPECT_EQ(HostPath("Z:\\etc\\hosts"), "/etc/hosts");
  EXPECT_EQ(HostPath("C:\\Windows"), root + "/drives/C/Windows");
  // Existing names are found without regard to case; missing ones keep their spelling.
  EXPECT_EQ(HostPath("c:\\windows\\SYSTEM32\\NewFile"), root + "/drives/C/Windows/System32/NewFile");
  EXPECT_EQ(WindowsPath(root + "/drives/C/Program Files"), "C:\\Program Files");
  EXPECT_EQ(WindowsPath("/usr/bin/env"), "Z:\\usr\\bin\\env");
  // ".." never leaves the drive's folder.
  EXPECT_EQ(HostPath("C:\\..\\..\\x"), root + "/drives/C/x");
}

TEST_F(HostMapping, NamesResolveWithoutRegardToCaseAtAnyDepth) {
  // Resolution goes component by component: each existing one takes its spelling on disk, and from
  // the first missing one on the rest keep the spelling given, as "missing\sub\file.txt" under
  // Data shows.
  const std::string c = machine_.host() + "/drives/C";
  std::filesystem::create_directories(c + "/Data/Sub");
  std::ofstream(c + "/Data/Sub/File.txt") << "x";
  // file.txt and FILE.txt both exist in Data, so the cases there name each by its exact spelling;
  // Sub holds only File.txt, so any spelling reaches it.
  std::ofstream(c + "/Data/file.txt") << "x";
  std::ofstream(c + "/Data/FILE.txt") << "x";
  struct Case { const char* in; std::string want; } cases[] = {
      {"C:\\Data\\Sub\\File.txt", c + "/Data/Sub/File.txt"},
      {"C:\\data\\sub\\file.TXT", c + "/Data/Sub/File.txt"},
      {"C:\\Data\\Sub\\FILE.TXT", c + "/Data/Sub/File.txt"},
      {"C:\\Data\\Sub\\New.txt", c + "/Data/Sub/New.txt"},
      {"C:\\DATA\\Sub\\New.txt", c + "/Data/Sub/New.txt"},
      {"C:\\Data\\Missing\\New.txt", c + "/Data/Missing/New.txt"},
      {"C:\\data\\missing\\sub\\file.txt", c + "/Data/missing/sub/file.txt"},
      // An exact spelling wins over another one that differs in case only.
      {"C:\\Data\\FILE.txt", c + "/Data/FILE.txt"},
      {"C:\\Data\\file.txt", c + "/Data/file.txt"},
      {"C:\\Data\\Sub\\File.txt\\below", c + "/Data/Sub/File.txt/below"},
      {"C:\\.\\data\\.\\SUB", c + "/Data/Sub"},
      {"C:\\data\\sub\\..\\SUB\\file.txt", c + "/Data/Sub/File.txt"},
      {"C:\\DATA", c + "/Data"},
      {"C:\\", c},
      {"Z:\\", "/"},
      {"Z:\\etc", "/etc"},
  };
  for (auto& k : cases) EXPECT_EQ(HostPath(k.in), k.want) << k.in;
}

TEST_F(HostMapping, KnownFoldersExist) {
  for (auto f : {KnownFolder::kTemp, KnownFolder::kProgramFiles, KnownFolder::kDesktop,
                 KnownFolder::kCommonPrograms})
    EXPECT_TRUE(IsDirectory(KnownFolderPath(f))) << KnownFolderPath(f);
  // The Temp path and a machine with C as its only drive are what the fixture sets up.
  EXPECT_EQ(KnownFolderPath(KnownFolder::kTemp), "C:\\Users\\user\\AppData\\Local\\Temp");
  EXPECT_EQ(DriveLetters(), std::vector<char>{'C'});
}

TEST_F(HostMapping, FactsAndSettingsOverride) {
  // SetFact changes one fact and leaves the other defaults in place; SettingAt's second argument
  // is returned when the setting is missing.
  EXPECT_EQ(FactAt("/ansi_code_page").get<int>(), 936);
  ASSERT_TRUE(SetFact("/user", "alice"));
  EXPECT_EQ(UserName(), "alice");
  EXPECT_EQ(FactAt("/os/build").get<int>(), 19045);  // untouched defaults stay
  ASSERT_TRUE(SetSetting("/report/port", 9000));
  EXPECT_EQ(SettingAt("/report/port").get<int>(), 9000);
  EXPECT_TRUE(SettingAt("/missing", 5) == 5);
}

// The one reading of the resolver overrides: a named host gives its address, or an empty text
// when its entry is no IPv4 address (which resolves to nothing); other hosts are not named.
TEST_F(HostMapping, ResolverOverrideEntries) {
  // The keys differ in case and the values in kind: a host name, an IPv6 text, a number and a
  // three-part dotted text are each an entry that is no IPv4 address.
  ASSERT_TRUE(SetSetting("/resolver/overrides", nlohmann::json{{"Api.Example", "127.0.0.2"},
                                                                {"name.example", "localhost"},
                                                                {"v6.example", "::1"},
                                                                {"number.example", 1},
                                                                {"partial.example", "127.0.0"}}));
  struct Case {
    const char* host;
    std::optional<std::string> entry;
  };
  const Case cases[] = {
      {"api.example", "127.0.0.2"}, {"API.EXAMPLE", "127.0.0.2"}, {"name.example", ""}, {"v6.example", ""},
      {"number.example", ""},       {"partial.example", ""},      {"other.example", std::nullopt},
      {"", std::nullopt},
  };
  // An empty string means the host is named but resolves to nothing, while nullopt means it is not
  // named at all, as for the empty host.
  for (const Case& c : cases) EXPECT_EQ(ResolverOverrideEntry(c.host), c.entry) << c.host;
  ASSERT_TRUE(SetSetting("/resolver/overrides", "127.0.0.1"));
  EXPECT_EQ(ResolverOverrideEntry("api.example"), std::nullopt) << "not an object: nothing is named";
}

TEST_F(HostMapping, FileOperationsGiveWin32Codes) {
  const std::string dir = "C:\\work\\a\\b";
  // CreateDirectories accepts a path that already exists, while CreateDirectoryOne refuses it and
  // refuses a path whose parent is missing.
  EXPECT_EQ(CreateDirectories(dir), 0u);
  EXPECT_EQ(CreateDirectories(dir), 0u);
  EXPECT_EQ(CreateDirectoryOne(dir), kErrorAlreadyExists);
  EXPECT_EQ(CreateDirectoryOne("C:\\nope\\x"), kErrorPathNotFound);
  EXPECT_EQ(WriteFileBytes(dir + "\\f.txt", "hello"), 0u);
  // F.TXT finds f.txt because existing names resolve without regard to case.
  EXPECT_EQ(FileSize(dir + "\\F.TXT").value_or(0), 5u);
  EXPECT_EQ(RemoveDirectoryAt(dir), kErrorDirNotEmpty);
  EXPECT_EQ(MoveFileTo(dir + "\\f.txt", dir + "\\g.txt", false), 0u);
  EXPECT_EQ(WriteFileBytes(dir + "\\h.txt", "x"), 0u);
  // MoveFileTo's last argument allows replacing the target; without it the move is refused and
  // h.txt stays where it was.
  EXPECT_EQ(MoveFileTo(dir + "\\h.txt", dir + "\\g.txt", false), kErrorAlreadyExists);
  EXPECT_EQ(MoveFileTo(dir + "\\h.txt", dir + "\\g.txt", true), 0u);
  std::string content;
  EXPECT_EQ(ReadFileBytes(dir + "\\g.txt", content), 0u);
  EXPECT_EQ(content, "x");
  EXPECT_EQ(ReadFileBytes(dir + "\\missing", content), kErrorFileNotFound);
  // For CopyFileTo, true refuses an existing target, so the second copy onto c.txt fails.
  EXPECT_EQ(CopyFileTo(dir + "\\g.txt", dir + "\\c.txt", true), 0u);
  EXPECT_EQ(CopyFileTo(dir + "\\g.txt", dir + "\\c.txt", true), kErrorAlreadyExists);
  // After the move only g.txt and c.txt remain, and c.txt is expected first.
  auto entries = ListDirectory(dir);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "c.txt");
  EXPECT_EQ(WriteFileAtomic(dir + "\\c.txt", "new"), 0u);
  EXPECT_EQ(ReadFileBytes(dir + "\\c.txt", content), 0u);
  EXPECT_EQ(content, "new");
  EXPECT_EQ(RemoveTree("C:\\work"), 0u);
  EXPECT_FALSE(PathExists("C:\\work"));
  // RemoveTree on a path that is gone succeeds again, while a drive root is refused.
  EXPECT_EQ(RemoveTree("C:\\work"), 0u);
  EXPECT_EQ(RemoveTree("C:\\"), kErrorAccessDenied);
}

TEST_F(HostMapping, LeftoversOfDeadAtomicWritersAreRemoved) {
  ASSERT_EQ(CreateDirectories("C:\\aw"), 0u);
  // A forked child that exits at once and is waited for leaves a process id that no longer names a
  // process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its id now names no process
  // Leftovers are named after the target plus ".tmp." and a writer's process id: one of a dead
  // writer, one of the live parent, one of this process and one whose suffix is no number.
  const std::string dead = "C:\\aw\\index.tmp." + std::to_string(child);
  const std::string live = "C:\\aw\\index.tmp." + std::to_string(::getppid());
  const std::string own = "C:\\aw\\index.tmp." + std::to_string(::getpid());
  const std::string other = "C:\\aw\\index.tmp.12x";
  for (const auto& f : {dead, live, own, other}) ASSERT_EQ(WriteFileBytes(f, "part"), 0u);
  // With false only the dead writer's file goes, a count of 1; with true this process's own file
  // goes too, again a count of 1, and a folder that does not exist gives 0.
  EXPECT_EQ(RemoveAtomicWriteLeftovers("C:\\aw\\index", false), 1);
  EXPECT_FALSE(PathExists(dead));
  EXPECT_TRUE(PathExists(live)) << "its writer still runs";
  EXPECT_TRUE(PathExists(own)) << "a write of this process may be in progress";
  EXPECT_TRUE(PathExists(other)) << "not a leftover's name";
  EXPECT_EQ(RemoveAtomicWriteLeftovers("C:\\aw\\index", true), 1);
  EXPECT_FALSE(PathExists(own));
  EXPECT_EQ(RemoveAtomicWriteLeftovers("C:\\missing\\index", true), 0);
}

TEST_F(HostMapping, RealDirectoryIsNeverALink) {
  ASSERT_EQ(CreateDirectories("C:\\real"), 0u);
  ASSERT_EQ(WriteFileBytes("C:\\file.txt", "x"), 0u);
  std::filesystem::create_directory_symlink(HostPath("C:\\real"), HostPath("C:\\to_real"));
  std::filesystem::create_symlink(HostPath("C:\\gone"), HostPath("C:\\dangling"));
  // IsDirectory follows a link, so a link to a folder counts, while IsRealDirectory counts only
  // the folder itself; a dangling link is neither.
  struct Case { const char* path; bool directory; bool real_directory; } cases[] = {
      {"C:\\real", true, true},      {"C:\\REAL", true, true},
      {"C:\\to_real", true, false},  {"C:\\dangling", false, false},
      {"C:\\file.txt", false, false}, {"C:\\missing", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(IsRealDirectory(c.path), c.real_directory) << c.path;
  }
}

// The host can hold names that no Windows folder can: joined to the folder's path, they
// would name something else (a separator, a drive) or the folder itself or its parent. A
// listing leaves them out; every name it hands on joins to exactly its own child.
TEST_F(HostMapping, ListingHandsOnOnlyNamesThatJoinToTheirOwnChild) {
  const std::string folder = "C:\\names";
  ASSERT_EQ(CreateDirectories(folder), 0u);
  const std::string host = HostPath(folder);
  struct Case {
    const char* name;
    bool folder;
    bool listed;
  } cases[] = {
      {"a.txt", false, true},
      {"name with spaces.log", false, true},
      {"\xE6\x97\xA5\xE5\xBF\x97 \xE6\xB8\xB8\xE6\x88\x8F.log", false, true},
      {"a.b.c", false, true},
      {"..a", false, true},
      {".hidden", false, true},
      {"sub folder", true, true},
      {"v1.2.3.4", true, true},
      // Windows would refuse or alias these, but each names one child of the folder here.
      {"...", true, true},
      {"trailing dot.", false, true},
      {"trailing blank ", false, true},
      {". .", false, true},
      {"0000:00:02.0", false, true},
      {"log 10:30.txt", false, true},
      {"CON", false, true},
      {"x?y*", false, true},
      // A separator, a drive, or the folder itself or its parent once read as a Windows path.
      {"a\\b.log", false, false},
      {"\\", false, false},
      {"trailing\\", true, false},
      {"..\\..\\other.log", false, false},
      {".\\.", true, false},
      {"Z:", false, false},
      {"z:", true, false},
      {"Z:\\etc\\hosts", false, false},
      {"c:log.txt", false, false},
      {"\\\\server\\share", false, false},
  };
  std::vector<std::string> listed;
  // Each file is written holding its own name, so a listed file's size equals its name's length,
  // which the size check below relies on.
  for (const auto& c : cases) {
    const std::string path = host + "/" + c.name;
    if (c.folder) ASSERT_TRUE(std::filesystem::create_directory(path)) << c.name;
    else ASSERT_TRUE(std::ofstream(path) << c.name) << c.name;
    if (c.listed) listed.push_back(c.name);
  }
  // The listing is compared as it comes, so this expects ListDirectory to hand names over sorted.
  std::sort(listed.begin(), listed.end());

  // error starts at 99 so a listing that never set it fails the check for 0.
  uint32_t error = 99;
  const auto entries = ListDirectory(folder, &error);
  EXPECT_EQ(error, 0u);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // Each listed name is joined back to the folder and must map to exactly its host child, keep
    // the folder as parent and come back unchanged as the file name.
    const std::string child = JoinPath(folder, e.name);
    EXPECT_EQ(HostPath(child), host + "/" + e.name) << e.name;
    EXPECT_TRUE(PathEquals(ParentPath(child), folder)) << e.name;
    EXPECT_EQ(FileName(child), e.name);
    EXPECT_EQ(e.is_directory, std::filesystem::is_directory(host + "/" + e.name)) << e.name;
    EXPECT_EQ(e.size, e.is_directory ? 0u : std::string(e.name).size()) << e.name;
  }
  EXPECT_EQ(names, listed);
  // The left-out names are still the folder's to remove.
  EXPECT_EQ(RemoveTree(folder), 0u);
  EXPECT_FALSE(std::filesystem::exists(host));
}

TEST_F(HostMapping, RangedReadsStopAtTheEndOfTheFile) {
  ASSERT_EQ(WriteFileBytes("C:\\r.bin", "0123456789"), 0u);
  // An offset at or past the end gives empty text without an error, a length reaching past the end
  // is cut there, and the largest size_t reads the whole file.
  struct Case { uint64_t offset; size_t length; const char* want; } cases[] = {
      {0, 4, "0123"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}, {3, 0, ""},
      {0, static_cast<size_t>(-1), "0123456789"},
  };
  for (auto& c : cases) {
    // out starts as "junk" so every case shows the result replaces it rather than adding to it.
    std::string out = "junk";
    EXPECT_EQ(ReadFileRange("C:\\r.bin", c.offset, c.length, out), 0u);
    EXPECT_EQ(out, c.want) << c.offset << "+" << c.length;
  }
  std::string out;
  EXPECT_EQ(ReadFileRange("C:\\missing.bin", 0, 4, out), kErrorFileNotFound);
}

TEST_F(HostMapping, DiskSpaceTakesMachineFacts) {
  auto real = DiskSpace("C:\\");
  ASSERT_TRUE(real);
  EXPECT_GT(real->total_bytes, 0u);
  // The free_bytes fact for drive C replaces the free figure of a path on C:, here one on the
  // drive's own file system.
  ASSERT_TRUE(SetFact("/drives/C/free_bytes", 1234));
  EXPECT_EQ(DiskSpace("C:\\Windows")->free_bytes, 1234u);
}

// A folder below a drive's root may lie on a file system of its own (a tmpfs of 1 MiB here):
// the figures of a path are those of its nearest existing folder's file system, whose free
// space the machine's figures of the drive do not replace. A path on none of the machine's
// drives (one that does not exist, a share) has none.
TEST_F(HostMapping, DiskSpaceIsThatOfTheFileSystemOfTheNearestExistingFolder) {
  if (auto why = testing_support::OwnMountsUnavailable()) GTEST_SKIP() << *why;
  // kSmall is 1048576 bytes, so after the 8192-byte file the tmpfs is expected to report 1048576 -
  // 8192 = 1040384 free bytes.
  constexpr uint64_t kSmall = 1 << 20;
  ASSERT_TRUE(SetFact("/drives/C/free_bytes", 1234));
  testing_support::RunWithOwnMounts([&] {
    ASSERT_EQ(testing_support::MountTmpfs(HostPath("C:\\Small"), kSmall), 0);
    ASSERT_EQ(WriteFileBytes("C:\\Small\\file.txt", std::string(8192, 'x')), 0u);
    enum class On { kSmall, kDrive, kNone };
    struct Case {
      const char* path;
      On on;
    } cases[] = {
        {"C:\\Small", On::kSmall},
        {"C:\\small\\file.txt", On::kSmall},
        {"C:\\Small\\not\\made\\yet", On::kSmall},
        {"C:\\Small\\file.txt\\below", On::kSmall},
        {"\\\\?\\C:\\Small\\not\\made", On::kSmall},
        {"C:\\Windows", On::kDrive},
        {"C:\\not made", On::kDrive},
        {"Q:\\no drive\\here", On::kNone},
        {"\\\\server\\share\\folder", On::kNone},
        {"\\\\server\\share", On::kNone},
        {"\\\\?\\UNC\\server\\share\\folder", On::kNone},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto space = DiskSpace(c.path);
      if (c.on == On::kNone) {
        EXPECT_FALSE(space);
        continue;
      }
      ASSERT_TRUE(space);
      if (c.on == On::kSmall) {
        EXPECT_EQ(space->total_bytes, kSmall);
        EXPECT_EQ(space->free_bytes, kSmall - 8192);
      } else {
        EXPECT_EQ(space->free_bytes, 1234u);
      }
    }
  });
}

}  // namespace

namespace {
class Objects : public testing_support::MachineTest {};
TEST_F(Objects, FolderIsPrivateAndPerRoot) {
  // ObjectsFolder is expected with mode 0700 and a Global folder inside; calling it again gives
  // the same path, and another ScopedMachineRoot gives a different one.
  std::string dir = platform::ObjectsFolder();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/Global"));
  EXPECT_EQ(platform::ObjectsFolder(), dir);
  testing_support::ScopedMachineRoot other;
  EXPECT_NE(platform::ObjectsFolder(), dir);
}
}  // namespace
