/*
 * Exercises platform::File and the whole-file helpers through Windows-style paths that the
 * MachineTest fixture maps onto host folders, checking the Win32-style codes they return. Tests
 * open handles, plant host objects such as symbolic links, FIFOs and hard links with POSIX calls
 * on the mapped host path, then check how File and the helpers treat them. A code of 0 is success,
 * and the platform::kError constants name each refusal.
 */
#include "platform/core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::File;

// Deriving from MachineTest gives each test the C: drive and HostPath mapping used below; the
// class adds nothing of its own.
class FileTest : public testing_support::MachineTest {};

TEST_F(FileTest, PositionedAndStreamingIo) {
  File f;
  ASSERT_EQ(f.Open("C:\\data.bin", File::Mode::kCreateTruncate), 0u);
  // Resizing first leaves every byte not written as zero, which the reads rely on: after the two
  // writes the file is "ab", four zeros at offsets 2 to 5, then "WXYZ" at 6 to 9.
  ASSERT_EQ(f.Resize(10), 0u);  // pre-sized, zero-filled
  ASSERT_EQ(f.WriteAt(6, "WXYZ", 4), 0u);
  ASSERT_EQ(f.WriteAt(0, "ab", 2), 0u);
  EXPECT_EQ(f.Size().value_or(0), 10u);
  char buf[16];
  size_t got = 0;
  // Asking for 16 bytes from offset 5 stops at the end of the file, so got is 5: the zero at
  // offset 5 followed by WXYZ.
  ASSERT_EQ(f.ReadAt(5, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(std::string(buf, got), std::string("\0WXYZ", 5));
  // Read uses the handle's own position, still 0 after the WriteAt and ReadAt calls, so it yields
  // "ab" and the first zero.
  ASSERT_EQ(f.Read(buf, 3, &got), 0u);  // streaming position untouched by positioned I/O
  EXPECT_EQ(std::string(buf, got), std::string("ab\0", 3));
  EXPECT_EQ(f.Sync(), 0u);
  f.Close();

  File a;
  // kAppend writes at the end, so the single byte makes the 10-byte file 11 bytes long.
  ASSERT_EQ(a.Open("C:\\data.bin", File::Mode::kAppend), 0u);
  ASSERT_EQ(a.Write("!", 1), 0u);
  a.Close();
  EXPECT_EQ(platform::FileSize("C:\\data.bin").value_or(0), 11u);

  File again;
  ASSERT_EQ(again.Open("C:\\data.bin", File::Mode::kOpenOrCreate), 0u);
  EXPECT_EQ(again.Size().value_or(0), 11u);  // content kept
  again.Close();

  File emptied;
  // kCreateTruncate on an existing file empties it, so only the three bytes written afterwards
  // remain.
  ASSERT_EQ(emptied.Open("C:\\data.bin", File::Mode::kCreateTruncate), 0u);
  EXPECT_EQ(emptied.Size().value_or(1), 0u);
  ASSERT_EQ(emptied.Write("new", 3), 0u);
  emptied.Close();
  std::string content;
  ASSERT_EQ(platform::ReadFileBytes("C:\\data.bin", content), 0u);
  EXPECT_EQ(content, "new");
}

TEST_F(FileTest, OpenRefusals) {
  File f;
  EXPECT_EQ(f.Open("C:\\missing.bin", File::Mode::kRead), platform::kErrorFileNotFound);
  // A folder opened as a file is refused as access denied, not as not found.
  EXPECT_EQ(f.Open("C:\\Windows", File::Mode::kRead), platform::kErrorAccessDenied);
  EXPECT_FALSE(f.is_open());

  // A link planted at the path is refused when asked, followed otherwise.
  ASSERT_EQ(platform::WriteFileBytes("C:\\target.txt", "secret"), 0u);
  ASSERT_EQ(::symlink(platform::HostPath("C:\\target.txt").c_str(),
                      (platform::HostPath("C:\\") + "/link.txt").c_str()), 0);
  File::Options no_follow;
  no_follow.no_follow = true;
  // kCreateTruncate would empty whatever it opened, so the target still reading "secret"
  // afterwards shows the no_follow refusal opened nothing through the link.
  EXPECT_EQ(f.Open("C:\\link.txt", File::Mode::kCreateTruncate, no_follow), platform::kErrorAccessDenied);
  std::string content;
  ASSERT_EQ(platform::ReadFileBytes("C:\\target.txt", content), 0u);
  EXPECT_EQ(content, "secret");  // not emptied through the link
  EXPECT_EQ(f.Open("C:\\link.txt", File::Mode::kRead), 0u);

  // A FIFO is refused at once instead of blocking the open or the reads.
  ASSERT_EQ(::mkfifo((platform::HostPath("C:\\") + "/pipe").c_str(), 0600), 0);
  File::Options regular;
  regular.regular_only = true;
  // Only regular_only makes Open refuse the FIFO; the whole-file and ranged helpers refuse it, and
  // a folder, with the same code on their own.
  EXPECT_EQ(f.Open("C:\\pipe", File::Mode::kRead, regular), platform::kErrorAccessDenied);
  std::string whole;
  EXPECT_EQ(platform::ReadFileBytes("C:\\pipe", whole), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::ReadFileRange("C:\\pipe", 0, 4, whole), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::ReadFileBytes("C:\\Windows", whole), platform::kErrorAccessDenied);
  EXPECT_EQ(f.Open("C:\\target.txt", File::Mode::kRead, regular), 0u);
  // target.txt has a single name at this point, so the handle counts as a private regular file.
  EXPECT_TRUE(f.IsPrivateRegularFile());

  ASSERT_EQ(::link(platform::HostPath("C:\\target.txt").c_str(),
                   (platform::HostPath("C:\\") + "/hard.txt").c_str()), 0);
  // The handle was opened before the hard link was made, so the answer changing shows the check
  // looks at the file as it is when called.
  EXPECT_FALSE(f.IsPrivateRegularFile());  // a second name shares it now
}

// A bounded read takes a regular file up to the bound whole and refuses anything else
// without blocking or reading it through.
TEST_F(FileTest, BoundedReadTakesOnlyRegularFilesUpToTheBound) {
  const std::string root = platform::HostPath("C:\\");
  // at_bound fills the 16-byte bound exactly and over_bound passes it by one byte; zero links to a
  // device with no end and link to a regular file.
  ASSERT_EQ(platform::WriteFileBytes("C:\\at_bound", std::string(16, 'a')), 0u);
  ASSERT_EQ(platform::WriteFileBytes("C:\\over_bound", std::string(17, 'a')), 0u);
  ASSERT_EQ(platform::WriteFileBytes("C:\\empty", ""), 0u);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (root + "/zero").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/at_bound").c_str(), (root + "/link").c_str()), 0);
  struct Case {
    const char* path;
    uint32_t result;
    size_t size;
  };
  const Case cases[] = {
      {"C:\\at_bound", 0, 16},
      {"C:\\link", 0, 16},  // a link to a regular file reads as that file
      {"C:\\empty", 0, 0},
      {"C:\\over_bound", platform::kErrorFileTooLarge, 0},
      {"C:\\fifo", platform::kErrorAccessDenied, 0},
      {"C:\\zero", platform::kErrorAccessDenied, 0},
      {"C:\\Windows", platform::kErrorAccessDenied, 0},
      {"C:\\missing", platform::kErrorFileNotFound, 0},
  };
  for (const auto& c : cases) {
    // out starts as "stale" so every case also shows the output is replaced: each refusal leaves
    // it empty and each success holds only the file's bytes.
    std::string out = "stale";
    EXPECT_EQ(platform::ReadFileBytesUpTo(c.path, 16, out), c.result) << c.path;
    EXPECT_EQ(out.size(), c.size) << c.path;
  }
  // /proc files tell no size: the reads stop one byte past the bound.
  std::string out;
  // Z: maps to the host's root, so this reads the host's own /proc/self/maps; with a bound of 8 it
  // is refused and nothing read is kept.
  EXPECT_EQ(platform::ReadFileBytesUpTo("Z:\\proc\\self\\maps", 8, out), platform::kErrorFileTooLarge);
  EXPECT_TRUE(out.empty());
}

TEST_F(FileTest, MovedFromHandleIsClosed) {
  File a;
  ASSERT_EQ(a.Open("C:\\m.bin", File::Mode::kCreateTruncate), 0u);
  // Moving hands the open handle over; the moved-from object reports closed and its writes fail
  // with kErrorInvalidHandle.
  File b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_TRUE(b.is_open());
  EXPECT_EQ(a.Write("x", 1), platform::kErrorInvalidHandle);
  EXPECT_EQ(b.Write("x", 1), 0u);
}

TEST_F(FileTest, CurrentDirectoryAsWindowsPath) {
  char saved[4096];
  // The host working directory is saved here and restored at the end so later tests do not run
  // from the folder this one enters.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(platform::CreateDirectories("C:\\Work Dir\\sub"), 0u);
  ASSERT_EQ(::chdir(platform::HostPath("C:\\Work Dir\\sub").c_str()), 0);
  EXPECT_EQ(platform::CurrentDirectory(), "C:\\Work Dir\\sub") << "inside a drive folder: its letter";
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(platform::CurrentDirectory(), "Z:\\") << "the host's root is drive Z:";
  ASSERT_EQ(::chdir(saved), 0);
}

// A file opened without a name takes no name of its folder until LinkAs gives it one; an
// unlinked one leaves nothing behind.
TEST_F(FileTest, AnUnnamedFileTakesItsNameOnlyWhenLinked) {
  ASSERT_EQ(platform::CreateDirectories("C:\\u\\sub"), 0u);
  ASSERT_EQ(platform::WriteFileBytes("C:\\u\\old.txt", "old"), 0u);
  // names sorts the listing so the comparisons do not depend on the order ListDirectory gives.
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory("C:\\u")) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = {"old.txt", "sub"};

  struct Case {
    const char* label;
    const char* name;
    bool replace;
    uint32_t code;
    std::vector<std::string> after;
  } cases[] = {
      {"a new name", "C:\\u\\new.txt", false, 0, {"new.txt", "old.txt", "sub"}},
      {"a taken name, not replaced", "C:\\u\\old.txt", false, platform::kErrorAlreadyExists, before},
      {"a taken name, replaced", "C:\\u\\old.txt", true, 0, before},
      {"a folder is never replaced", "C:\\u\\sub", true, platform::kErrorAlreadyExists, before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    File f;
    ASSERT_EQ(f.OpenUnnamed("C:\\u", File::Options{}), 0u);
    ASSERT_EQ(f.Write("data", 4), 0u);
    EXPECT_EQ(names(), before) << "the unnamed file took a name";
    EXPECT_EQ(f.LinkAs(c.name, c.replace), c.code);
    if (c.code == 0) {
      // Once a file has taken a name it cannot be linked again, even with replace set.
      EXPECT_EQ(f.LinkAs("C:\\u\\again.txt", true), platform::kErrorAccessDenied);
      std::string back;
      ASSERT_EQ(platform::ReadFileBytes(c.name, back), 0u);
      EXPECT_EQ(back, "data");
    }
    // Closing a file that was never linked leaves the folder as before; the reset below removes
    // new.txt and rewrites old.txt, which the replacing case overwrote with "data", so each case
    // starts from the same two entries.
    f.Close();
    EXPECT_EQ(names(), c.after);
    platform::DeleteFileAt("C:\\u\\new.txt");
    ASSERT_EQ(platform::WriteFileBytes("C:\\u\\old.txt", "old"), 0u);
  }
}

}  // namespace
