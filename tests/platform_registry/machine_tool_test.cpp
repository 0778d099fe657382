// morvane-machine's reg sub-command against the same store the program uses.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/shell.h"
#include "platform/registry/registry.h"
#include "platform/system/clipboard.h"
#include "tests/support/machine_fixture.h"

// The test's own environment, handed unchanged to every spawned tool.
extern char** environ;

namespace {

using platform::RegHive;

// exit_code stays -1 unless the child was spawned, reaped and exited normally, so a failed spawn
// or a child killed by a signal never passes for an exit code.
struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or a read error, then closes the descriptor; end of file arrives only
// after every write end of the pipe is closed.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

class MachineToolTest : public testing_support::MachineTest {
 protected:
  // Runs the tool on this test's root; output is small, so reading stdout to its end
  // before stderr cannot block the child.
  ToolResult Run(std::vector<std::string> args) {
    // The tool path and --root come first, so each run works on this fixture's machine root;
    // argv[0] is also the path given to posix_spawn, which does not search PATH.
    args.insert(args.begin(), {MORVANE_MACHINE_TOOL, "--root", machine_.host()});
    std::vector<char*> argv;
    // The char pointers point into the strings of args, which outlive the spawn because args is a
    // local.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends out of the child after exec; dup2 clears that flag on
    // descriptors 1 and 2, so only those stay open in the tool.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    ToolResult r;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // Checked only after the pipes are closed, so a failed spawn still leaves Drain reading an
    // immediate end of file and returning "".
    EXPECT_EQ(rc, 0);
    r.out = Drain(out[0]);
    r.err = Drain(err[0]);
    int status = 0;
    // waitpid runs only after both pipes are drained, so the child never waits on a full pipe
    // while the parent waits on the child.
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      r.exit_code = WEXITSTATUS(status);
    return r;
  }
};

TEST_F(MachineToolTest, RegAddAndQueryRoundTrip) {
  // 0xffffffffffffffff is the largest 64-bit value, which is why the read below expects ~0ull.
  auto r = Run({"reg", "add", "HKLM\\Software\\Veltrix\\Morvane", "/v", "ClientType", "/t",
                "REG_QWORD", "/d", "0xffffffffffffffff"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Run({"reg", "add", "HKLM\\Software\\Veltrix\\Morvane", "/v", "InstallPath", "/d",
           "C:\\Program Files\\安装"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(platform::RegReadQword(RegHive::kLocalMachine, "Software\\Veltrix\\Morvane", "ClientType"),
            ~0ull);
  EXPECT_EQ(platform::RegReadString(RegHive::kLocalMachine, "Software\\Veltrix\\Morvane", "InstallPath"),
            "C:\\Program Files\\安装");

  ASSERT_EQ(platform::RegWriteDword(RegHive::kCurrentUser, "Software\\Veltrix", "Switch", 1), 0u);
  // The key and value name are given in other cases than stored. The output repeats the key path
  // as typed under the long hive name, but shows the value name as stored ("Switch"), with the
  // DWORD in 0x hex.
  r = Run({"reg", "query", "hkcu\\software\\veltrix", "/v", "SWITCH"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\nHKEY_CURRENT_USER\\software\\veltrix\n    Switch    REG_DWORD    0x1\n");

  // /s lists the tree; only single lines are searched for, because the lines around them depend on
  // the key listing.
  r = Run({"reg", "query", "HKLM\\Software\\Veltrix", "/s"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("    ClientType    REG_QWORD    0xffffffffffffffff\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    InstallPath    REG_SZ    C:\\Program Files\\安装\n"), std::string::npos) << r.out;

  // Deleting Veltrix with /f also removes its subkey Morvane; a later query then fails with exit
  // code 1 and "unable to find" on stderr.
  r = Run({"reg", "delete", "HKLM\\Software\\Veltrix", "/f"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(platform::RegKeyExists(RegHive::kLocalMachine, "Software\\Veltrix"));
  r = Run({"reg", "query", "HKLM\\Software\\Veltrix"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unable to find"), std::string::npos);
}

TEST_F(MachineToolTest, RefusalsAreReported) {
  // 4294967296 is 2^32, one more than a DWORD can hold, so the add is refused with exit code 1.
  auto r = Run({"reg", "add", "HKLM\\Software\\X", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"});
  EXPECT_EQ(r.exit_code, 1);
  // HKU is not a hive the tool accepts, and it exits with 2, apart from the 1 of refused data.
  r = Run({"reg", "add", "HKU\\X"});
  EXPECT_EQ(r.exit_code, 2);
  // With /elevated false, writes to HKLM are denied: exit code 1, "Access is denied", and no key
  // is created.
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  r = Run({"reg", "add", "HKLM\\Software\\X", "/v", "n", "/d", "v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Access is denied"), std::string::npos);
  EXPECT_FALSE(platform::RegKeyExists(RegHive::kLocalMachine, "Software\\X"));
}

// The machine's own files are outside text: one nested far beyond any real value is read as
// unusable (the defaults apply), never a crash of the tool.
TEST_F(MachineToolTest, DeeplyNestedMachineFilesAreReadAsDefaults) {
  // The text has 100000 levels of arrays nested inside one object.
  const std::string deep = R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* file;
    const char* command;
    const char* shown;  // a default the command still shows
  } cases[] = {{"machine.json", "facts", "\"os\""}, {"settings.json", "settings", "{"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = platform::WindowsPath(machine_.host() + "/" + c.file);
    std::string kept;
    // The file's original bytes are kept and written back at the end of each case. The next case
    // and the fixture both need an intact file.
    ASSERT_EQ(platform::ReadFileBytes(path, kept), 0u);
    ASSERT_EQ(platform::WriteFileBytes(path, deep), 0u);
    auto r = Run({c.command});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out.substr(0, 400);
    // "deep" never appears, so none of the damaged content is printed.
    EXPECT_EQ(r.out.find("deep"), std::string::npos);
    ASSERT_EQ(platform::WriteFileBytes(path, kept), 0u);
  }
}

TEST_F(MachineToolTest, ShowsOpenedPagesAndTheClipboard) {
  // No page has been opened on a fresh machine, so the list is empty.
  auto r = Run({"urls"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Each ShellOpen of a URL is recorded, and the tool lists the URLs one per line in the order
  // they were opened.
  for (const char* url : {"https://example.test/a", "http://example.test/b?x=1"}) {
    platform::ShellOpenRequest open;
    open.file = url;
    ASSERT_EQ(platform::ShellOpen(open), 0u) << url;
  }
  r = Run({"urls"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "https://example.test/a\nhttp://example.test/b?x=1\n");

  ASSERT_TRUE(platform::OpenClipboard());
  ASSERT_TRUE(platform::EmptyClipboard());
  const std::string text = "群号 123456";
  // The size includes the terminating NUL, so the block holds a complete C string.
  platform::GlobalMemory* block = platform::GlobalAlloc(text.size() + 1);
  ASSERT_NE(block, nullptr);
  std::memcpy(platform::GlobalLock(block), text.c_str(), text.size() + 1);
  platform::GlobalUnlock(block);
  ASSERT_TRUE(platform::SetClipboardData(platform::kCfUnicodeText, block));
  ASSERT_TRUE(platform::CloseClipboard());
  r = Run({"clipboard"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The tool prints the clipboard text as stored, followed by one newline.
  EXPECT_EQ(r.out, text + "\n");
}

}  // namespace
