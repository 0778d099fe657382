/*
 * Tests the shell helpers: shell folder lookup and its per-process cache, the names and folder of
 * the running program, a file's version text, resource extraction, directory creation, token and
 * service calls, bounded formatting and the clipboard guard. Module paths under other names are
 * checked by copying module_paths_helper to chosen paths, running it with HELPER_OUT set and
 * parsing the JSON it writes. RunModulePathsHelper returns a discarded JSON value when the start
 * fails or the text does not parse, and the callers' is_object checks catch that.
 */
#include "src/base/shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "src/base/shell/clipboard.h"
#include "tests/support/machine_fixture.h"

namespace {

class ShellServicesTest : public testing_support::MachineTest {};

TEST_F(ShellServicesTest, ShellFoldersAndTheirCache) {
  EXPECT_EQ(base::GetCachedShellFolder(base::kCsidlProgramFiles), "C:\\Program Files");
  EXPECT_EQ(base::GetCachedShellFolder(base::kCsidlAppData), "C:\\Users\\user\\AppData\\Roaming");
  // An unknown folder id gives no value at all.
  EXPECT_FALSE(base::QueryShellFolder(0x7777).has_value());

  // A folder missing on the machine gives an empty text each time and is not remembered.
  const std::string common_programs = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  platform::RemoveTree(common_programs);
  // Two empty results in a row show that a failed lookup is not cached. Only once the folder
  // exists is its path returned and stored.
  EXPECT_EQ(base::GetCachedShellFolder(base::kCsidlCommonPrograms), "");
  EXPECT_EQ(base::GetCachedShellFolder(base::kCsidlCommonPrograms), "");
  platform::CreateDirectories(common_programs);
  EXPECT_EQ(base::GetCachedShellFolder(base::kCsidlCommonPrograms), common_programs);
  // Once stored, the path stays for the process.
  platform::RemoveTree(common_programs);
  EXPECT_EQ(base::GetCachedShellFolder(base::kCsidlCommonPrograms), common_programs);

  // The flags: create a missing folder, or give its path unchecked.
  const std::string startup = "C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  platform::RemoveTree(startup);
  EXPECT_EQ(base::QueryShellFolder(base::kCsidlStartup | base::kCsidlFlagDontVerify), startup);
  EXPECT_FALSE(platform::PathExists(startup));
  EXPECT_EQ(base::QueryShellFolder(base::kCsidlStartup | base::kCsidlFlagCreate), startup);
  EXPECT_TRUE(platform::IsDirectory(startup));
}

TEST_F(ShellServicesTest, ModulePaths) {
  // This test binary has no extension, so its file name and stem are both base_process_test.
  EXPECT_EQ(base::GetModuleFileNameOnly(), "base_process_test");
  EXPECT_EQ(base::GetOwnExeStem(), "base_process_test");
  EXPECT_EQ(base::GetModulePathCached(), base::GetModuleFilePath());
  // The directory has no trailing separator: adding a backslash and the name gives the full path
  // back.
  EXPECT_EQ(base::GetModuleDirectory() + "\\base_process_test", base::GetModuleFilePath());
}

// Runs the module-path helper copied to `windows_path`; what it reported about itself.
nlohmann::json RunModulePathsHelper(const std::string& windows_path) {
  platform::CreateDirectories(platform::ParentPath(windows_path));
  EXPECT_EQ(platform::CopyFileTo(platform::WindowsPath(testing_support::BinaryDir() +
                                                       "/tests/base_process/module_paths_helper"),
                                 windows_path, false),
            0u);
  const std::string out = platform::MachineRoot() + "/module_paths.json";
  // A result file left from an earlier case is deleted first, so the polling below cannot read a
  // stale file.
  platform::DeleteFileAt(platform::WindowsPath(out));
  platform::StartOptions opts;
  // HELPER_OUT goes to the child through the start options, not through this process's
  // environment.
  opts.environment = {"HELPER_OUT=" + out};
  platform::Process p;
  // The path is quoted because several cases contain spaces.
  EXPECT_EQ(platform::StartProcess("\"" + windows_path + "\"", opts, &p), 0u) << windows_path;
  if (!p) return {};
  EXPECT_EQ(p.Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(p.ExitCode(), 0u);
  std::string text;
  // Up to 500 tries, 10 ms apart, about 5 s in all. The helper writes to a .tmp name and renames
  // it, so any read that succeeds sees the whole JSON text.
  for (int i = 0; i < 500 && platform::ReadFileBytes(platform::WindowsPath(out), text) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Parsing with exceptions off gives a discarded value for empty or broken text instead of
  // throwing.
  return nlohmann::json::parse(text, nullptr, false);
}

TEST_F(ShellServicesTest, NamesOfTheRunningProgram) {
  struct Case {
    std::string path;
    std::string name;
    std::string stem;
  };
  // The stem drops only the final extension: a name with two dots loses just ".exe", a name
  // without an extension is its own stem, and ".exe" alone gives an empty stem.
  const Case cases[] = {
      {"C:\\Program Files\\Veltrix\\Morvane\\MorvaneInstaller.exe", "MorvaneInstaller.exe", "MorvaneInstaller"},
      {"C:\\Temp\\Morvane.Setup.exe", "Morvane.Setup.exe", "Morvane.Setup"},
      {"C:\\Temp\\MorvaneInstaller", "MorvaneInstaller", "MorvaneInstaller"},
      {"C:\\Temp\\.exe", ".exe", ""},
  };
  for (const auto& c : cases) {
    auto j = RunModulePathsHelper(c.path);
    ASSERT_TRUE(j.is_object()) << c.path;
    EXPECT_EQ(j["path"], c.path);
    EXPECT_EQ(j["cached"], c.path);
    EXPECT_EQ(j["name"], c.name) << c.path;
    EXPECT_EQ(j["stem"], c.stem) << c.path;
    EXPECT_EQ(j["directory"], platform::ParentPath(c.path)) << c.path;
  }
}

TEST_F(ShellServicesTest, LongProgramPathsAreCutAt259Utf16Units) {
  // Folders of CJK characters: three UTF-8 bytes each but one UTF-16 unit, so a cut counted
  // in bytes would differ.
  std::string path = "C:\\";
  // Each folder is six CJK characters, the number and a backslash. That is 8 UTF-16 units for i
  // below 10 and 9 after, so 80 + 270 = 350 units. With "C:\" and the 20-unit name the path has
  // 373 units, well past 259.
  for (int i = 0; i < 40; ++i) path += "\u5b89\u88c5\u76ee\u5f55\u7b2c" + std::to_string(i) + "\u5c42\\";
  path += "MorvaneInstaller.exe";
  const std::u16string wide = base::Utf8ToWide(path);
  ASSERT_GT(wide.size(), 259u);
  // The expected path is the first 259 UTF-16 units turned back into UTF-8. The cut lands inside
  // the folder chain, so the reported name is whatever follows the last backslash of the cut text.
  const std::string cut = base::WideToUtf8(wide.substr(0, 259));
  auto j = RunModulePathsHelper(path);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["path"], cut);
  EXPECT_EQ(j["cached"], cut);
  EXPECT_EQ(j["name"], cut.substr(cut.find_last_of('\\') + 1));
}

TEST_F(ShellServicesTest, FileVersionString) {
  std::string helper =
      platform::WindowsPath(testing_support::BinaryDir() + "/tests/platform_process/process_test_helper");
  EXPECT_EQ(base::GetFileVersionString(helper), "3.0.91.7 (build)");
  // This test binary has no version text, and neither has a missing file; both give empty text.
  EXPECT_EQ(base::GetFileVersionString(base::GetModuleFilePath()), "");
  EXPECT_EQ(base::GetFileVersionString("C:\\missing.exe"), "");
}

TEST_F(ShellServicesTest, ExtractResourceToFile) {
  const std::string target = "C:\\Users\\user\\AppData\\Local\\Temp\\Veltrix\\install-resources\\7za.dll";
  // Resource 103 of type CUSTOM in this module is written to the target. A result of 0 means
  // success, and the file must hold exactly the resource's bytes.
  ASSERT_EQ(base::ExtractResourceToFile(base::GetCurrentModule(), "103", target, "CUSTOM"), 0u);
  std::string bytes;
  ASSERT_EQ(platform::ReadFileBytes(target, bytes), 0u);
  EXPECT_EQ(bytes, std::string(*platform::FindResource("CUSTOM", 103)));

  const std::string other = "C:\\Temp\\x\\y.bin";
  // An unknown resource name gives the Win32 resource-not-found code and creates no file.
  EXPECT_EQ(base::ExtractResourceToFile(base::GetCurrentModule(), "999", other, "CUSTOM"),
            platform::kErrorResourceNameNotFound);
  EXPECT_FALSE(platform::PathExists(other));
  // An empty target and a null module both return 0. With the null module, nothing appears at the
  // target.
  EXPECT_EQ(base::ExtractResourceToFile(base::GetCurrentModule(), "103", "", "CUSTOM"), 0u);
  EXPECT_EQ(base::ExtractResourceToFile(nullptr, "103", other, "CUSTOM"), 0u);
  EXPECT_FALSE(platform::PathExists(other));
}

TEST_F(ShellServicesTest, EnsureDirectoryAndPathExists) {
  platform::WriteFileBytes("C:\\file.txt", "x");
  // A regular file already at the path counts as success.
  EXPECT_TRUE(base::EnsureDirectory("C:\\file.txt"));
  // Missing parents are created along the way.
  EXPECT_TRUE(base::EnsureDirectory("C:\\a\\b\\c"));
  EXPECT_TRUE(base::PathExists("C:\\a\\b\\c"));
  // A path below a regular file cannot be created, so the call fails.
  EXPECT_FALSE(base::EnsureDirectory("C:\\file.txt\\sub"));
  EXPECT_FALSE(base::PathExists("C:\\nothing"));
}

TEST_F(ShellServicesTest, TokenAndService) {
  EXPECT_TRUE(base::IsElevated());
  // These calls report nothing, so the test can only check that they run.
  base::SetPrivilege(true, "SeDebugPrivilege");
  base::DisablePrivilege("SeDebugPrivilege");
  // Stopping and deleting succeeds only while the GET_VT service exists on the machine. After one
  // success the service is gone, so the next call fails.
  EXPECT_FALSE(base::StopAndDeleteService());  // no such service
  ASSERT_TRUE(platform::SetFact("/services/GET_VT", nlohmann::json{{"state", "running"}}));
  EXPECT_TRUE(base::StopAndDeleteService());
  EXPECT_FALSE(base::StopAndDeleteService());
  ASSERT_TRUE(platform::SetFact("/services/GET_VT", nlohmann::json{{"state", "running"}}));
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  // Without elevation the call fails even though the service is running.
  EXPECT_FALSE(base::IsElevated());
  EXPECT_FALSE(base::StopAndDeleteService());
}

TEST(FormatWide, BoundedByUtf16Units) {
  std::string buf;
  // The return value is the number of UTF-16 units written, 36 for this text.
  EXPECT_EQ(base::FormatWide(buf, "\\StringFileInfo\\{:08x}\\FileVersion", 0x080404b0u), 36);
  EXPECT_EQ(buf, "\\StringFileInfo\\080404b0\\FileVersion");
  EXPECT_EQ(base::FormatWide(buf, 4, "{}", "abc"), 3);
  // The bound leaves room for a terminator: three units fit in 4 but not in 3. The 3 case gives -1
  // and leaves buf empty.
  EXPECT_EQ(base::FormatWide(buf, 3, "{}", "abc"), -1);
  EXPECT_EQ(buf, "");
  // Two CJK characters are 6 UTF-8 bytes but only 2 UTF-16 units, so they fit in a bound of 3.
  EXPECT_EQ(base::FormatWide(buf, 3, "{}", "中文"), 2);
}

TEST_F(ShellServicesTest, ClipboardGuardClosesAndFrees) {
  {
    // opened and memory are set by hand, as the clipboard code sets them. Leaving the scope must
    // close the clipboard and free the memory.
    base::clipboard::ClipboardGuard guard;
    ASSERT_TRUE(platform::OpenClipboard());
    guard.opened = 1;
    guard.memory = platform::GlobalAlloc(8);
  }
  // Closed by the guard: it can be opened again.
  EXPECT_TRUE(platform::OpenClipboard());
  // The clipboard is closed again so it is not left open for later tests.
  EXPECT_TRUE(platform::CloseClipboard());
  try {
    // The exception keeps both the message and a numeric code; what() gives only the message.
    throw base::clipboard::ClipboardException("OpenClipboard fail", 5);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard fail");
    EXPECT_EQ(dynamic_cast<const base::clipboard::ClipboardException&>(e).error_code(), 5u);
  }
}

}  // namespace
