/*
 * Checks ShellOpen on the simulated machine by copying the helper program to the target path,
 * starting it, and comparing the argv it writes to the host file named in HELPER_OUT. Registry
 * classes and facts written by each test decide what runs: URL schemes and file extensions map to
 * open commands, web pages are only logged until a browser command is set, and bare system program
 * names resolve only under System32. Paths in requests are Windows paths, while the output file is
 * a host path under the machine root.
 */
#include "platform/process/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/registry/registry.h"
#include "tests/platform_process/test_programs.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::RegHive;

// Builds a request; by default it is shown with show 1 and asks for no process handle.
platform::ShellOpenRequest R(std::string file, std::string parameters = "", std::string working_directory = "",
                             int show = 1, bool want_process = false) {
  platform::ShellOpenRequest r;
  r.file = std::move(file);
  r.parameters = std::move(parameters);
  r.working_directory = std::move(working_directory);
  r.show = show;
  r.want_process = want_process;
  return r;
}

class ShellOpenTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    // The helper is copied to a Windows path so requests name it as the machine would, and
    // OutputFile has already removed any old output.
    helper_ = process_tests::InstallHelper("C:\\Program Files\\Veltrix Test\\Store.exe");
    out_ = process_tests::OutputFile("shell_argv.json");
    // The helper reads HELPER_OUT from its environment, which the child inherits from us.
    ::setenv("HELPER_OUT", out_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("HELPER_OUT"); }

  // Opens and waits for the started program; its argv.
  std::vector<std::string> OpenAndRecord(platform::ShellOpenRequest req, uint32_t* rc) {
    // Forced on so the call yields a process to wait for before reading its output.
    req.want_process = true;
    // Removes any earlier run's file so WaitForFile cannot return a stale argv.
    std::remove(out_.c_str());
    platform::Process p;
    *rc = platform::ShellOpen(req, &p);
    // On failure or without a process the list is empty and rc tells why.
    if (*rc != 0 || !p) return {};
    // Waits at most 30000 ms; the helper has already renamed its output into place before it
    // exits.
    EXPECT_EQ(p.Wait(30000), platform::kWaitObject0);
    std::string text = process_tests::WaitForFile(out_);
    // Only the first line is the argv array; a second line, when present, holds the mutex state.
    return nlohmann::json::parse(text.substr(0, text.find('\n'))).get<std::vector<std::string>>();
  }

  std::string helper_, out_;
};

TEST_F(ShellOpenTest, UrlRunsTheCommandOfItsRegisteredClass) {
  // The "URL Protocol" value marks the class as a URL scheme; its open command gets the URL in
  // place of %1.
  ASSERT_EQ(platform::RegWriteString(RegHive::kLocalMachine, "Software\\Classes\\morvane", "URL Protocol", ""), 0u);
  ASSERT_EQ(platform::RegWriteString(RegHive::kLocalMachine, "Software\\Classes\\morvane\\shell\\open\\command", "",
                                     "\"" + helper_ + "\" --pseudo-protocol \"%1\""),
            0u);
  uint32_t rc = 0;
  auto argv = OpenAndRecord(R("morvane://app/install?pkgname=x&rid=7", "", "", 1), &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(argv, (std::vector<std::string>{helper_, "--pseudo-protocol", "morvane://app/install?pkgname=x&rid=7"}));

  // Quotes and blanks in a URL cannot add arguments.
  argv = OpenAndRecord(R("MORVANE://a b\" --evil \"c", "", "", 1), &rc);
  ASSERT_EQ(rc, 0u);
  // The space and the quotes are percent-encoded (%20, %22), so the URL stays one argument and
  // --evil never becomes its own; the scheme keeps its capitals.
  EXPECT_EQ(argv, (std::vector<std::string>{helper_, "--pseudo-protocol", "MORVANE://a%20b%22%20--evil%20%22c"}));
}

TEST_F(ShellOpenTest, UrlWithoutClassHasNoAssociation) {
  platform::Process p;
  // An unregistered scheme fails with no association and leaves the process handle invalid even
  // though one was asked for.
  EXPECT_EQ(platform::ShellOpen(R("unknownscheme://x", "", "", 1, true), &p), platform::kErrorNoAssociation);
  EXPECT_FALSE(p.IsValid());
}

TEST_F(ShellOpenTest, WebPagesAreRecordedWithoutABrowserAndOpenedWithOne) {
  platform::Process p;
  // With no browser command, http and https URLs are appended to the opened-URLs file one per line
  // with the space encoded, and no process is started even when one is requested.
  ASSERT_EQ(platform::ShellOpen(R("https://example.test/rule/preview/1", "", "", 1, true), &p), 0u);
  ASSERT_EQ(platform::ShellOpen(R("http://example.test/a?b=c d", "", "", 1, false)), 0u);
  EXPECT_FALSE(p.IsValid());
  EXPECT_EQ(process_tests::WaitForFile(platform::OpenedUrlsFile()),
            "https://example.test/rule/preview/1\nhttp://example.test/a?b=c%20d\n");

  // Once a browser command is set, %1 is replaced inside "--url=%1", so the URL joins that same
  // argument.
  ASSERT_TRUE(platform::SetFact("/browser_command", "\"" + helper_ + "\" --url=%1"));
  uint32_t rc = 0;
  auto argv = OpenAndRecord(R("https://example.test/product/1?x=1", "", "", 1), &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(argv, (std::vector<std::string>{helper_, "--url=https://example.test/product/1?x=1"}));
}

TEST_F(ShellOpenTest, ProgramFilesRunWithTheirParametersAndExitCode) {
  ::setenv("HELPER_EXIT", "3", 1);
  uint32_t rc = 0;
  auto argv = OpenAndRecord(R(helper_, "--install \"C:\\Program Files\\x\\\\\"", "C:\\Program Files", 0), &rc);
  ::unsetenv("HELPER_EXIT");
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(argv, (std::vector<std::string>{helper_, "--install", "C:\\Program Files\\x\\"}));

  // Relative to the working folder.
  argv = OpenAndRecord(R("Veltrix Test\\Store.exe", "", "C:\\Program Files", 1), &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(argv.at(0), "C:\\Program Files\\Veltrix Test\\Store.exe");

  // A missing file in an existing folder and a missing folder give different errors.
  EXPECT_EQ(platform::ShellOpen(R("C:\\Program Files\\Veltrix Test\\Missing.exe")), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::ShellOpen(R("C:\\Nowhere\\Missing.exe")), platform::kErrorPathNotFound);
}

TEST_F(ShellOpenTest, BareSystemProgramsResolveToTheSystemFolderOnly) {
  // A bare name gets .exe added only when missing and the System32 folder in front.
  EXPECT_EQ(platform::SystemProgramPath("regsvr32"), "C:\\Windows\\System32\\regsvr32.exe");
  EXPECT_EQ(platform::SystemProgramPath("wmic.exe"), "C:\\Windows\\System32\\wmic.exe");
  // "sh" exists on the host's search path, never on the simulated machine's.
  EXPECT_EQ(platform::ShellOpen(R("sh", "-c true")), platform::kErrorFileNotFound);
  // Putting the helper at regsvr32's path lets the bare name start it.
  process_tests::InstallHelper("C:\\Windows\\System32\\regsvr32.exe");
  uint32_t rc = 0;
  auto argv = OpenAndRecord(R("regsvr32", "/s \"C:\\Program Files\\x.dll\"", "", 0), &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(argv, (std::vector<std::string>{"C:\\Windows\\System32\\regsvr32.exe", "/s", "C:\\Program Files\\x.dll"}));
}

TEST_F(ShellOpenTest, DocumentsOpenWithTheirExtensionsClass) {
  platform::WriteFileBytes("C:\\Users\\user\\Desktop\\notes.txt", "x");
  // An existing document with no extension mapping has no association; the mapping goes extension,
  // then class, then the class's open command.
  EXPECT_EQ(platform::ShellOpen(R("C:\\Users\\user\\Desktop\\notes.txt")), platform::kErrorNoAssociation);
  ASSERT_EQ(platform::RegWriteString(RegHive::kClassesRoot, ".txt", "", "txtfile"), 0u);
  ASSERT_EQ(platform::RegWriteString(RegHive::kClassesRoot, "txtfile\\shell\\open\\command", "",
                                     "\"" + helper_ + "\" \"%1\""),
            0u);
  uint32_t rc = 0;
  auto argv = OpenAndRecord(R("C:\\Users\\user\\Desktop\\notes.txt"), &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(argv, (std::vector<std::string>{helper_, "C:\\Users\\user\\Desktop\\notes.txt"}));
}

}  // namespace
