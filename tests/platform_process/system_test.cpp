/*
 * Exercises the profile (INI) functions, code-page conversion, the clipboard, random bytes and
 * GUIDs, and privileges on the simulated machine. Profile tests write raw bytes, then read keys or
 * compare the stored bytes, covering case-insensitive names, duplicate keys, writes and deletes
 * that leave other lines as they were, lone CR line ends, writers in several processes, and ANSI
 * and UTF-16 files. The other tests turn on failure switches with SetFact and check the reported
 * error and that outputs stay unchanged.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/system/clipboard.h"
#include "platform/shm/shm.h"
#include "platform/system/code_page.h"
#include "platform/system/profile.h"
#include "platform/system/random.h"
#include "platform/system/token.h"
#include "tests/support/machine_fixture.h"

namespace {

class ProfileTest : public testing_support::MachineTest {
 protected:
  // Every profile test uses this one file; Raw returns its bytes as stored, without decoding.
  const std::string ini_ = "C:\\ProgramData\\test.ini";
  std::string Raw() {
    std::string s;
    platform::ReadFileBytes(ini_, s);
    return s;
  }
};

TEST_F(ProfileTest, ReadsWithDefaultsAndCaseInsensitiveNames) {
  // Holds a comment, a quoted value with a trailing blank, an empty value, a duplicate key and a
  // section name padded with blanks, with CRLF and LF line ends mixed.
  platform::WriteFileBytes(ini_,
                           "; comment\r\n[Main]\r\nName = \"quoted value\" \r\nEmpty=\r\n"
                           "Dup=first\r\nDup=second\r\n[ other ]\nk=v\n");
  // Section and key names match regardless of case; the quotes and the blank after them are
  // dropped from the value.
  EXPECT_EQ(platform::GetProfileString("main", "NAME", "d", ini_), "quoted value");
  EXPECT_EQ(platform::GetProfileString("Main", "Empty", "d", ini_), "");
  // Of duplicate keys, the first one's value is read.
  EXPECT_EQ(platform::GetProfileString("Main", "Dup", "d", ini_), "first");
  // The blanks inside the brackets are trimmed, and LF-only lines read like CRLF ones.
  EXPECT_EQ(platform::GetProfileString("OTHER", "K", "d", ini_), "v");
  // Trailing blanks are trimmed from the default too: "def  " comes back as "def".
  EXPECT_EQ(platform::GetProfileString("Main", "missing", "def  ", ini_), "def");
  EXPECT_EQ(platform::GetProfileString("Nope", "k", "d", ini_), "d");
  EXPECT_EQ(platform::GetProfileString("Main", "k", "d", "C:\\missing.ini"), "d");
  // Keys are listed in file order with duplicates kept, each spelled as in the file.
  EXPECT_EQ(platform::GetProfileKeys("main", ini_), (std::vector<std::string>{"Name", "Empty", "Dup", "Dup"}));
  EXPECT_EQ(platform::GetProfileSections(ini_), (std::vector<std::string>{"Main", "other"}));
  platform::WriteProfileString("Main", "Num", "42abc", ini_);
  // Only the leading digits count: "42abc" reads as 42, and a missing key gives the default 7.
  EXPECT_EQ(platform::GetProfileInt("Main", "Num", 7, ini_), 42);
  EXPECT_EQ(platform::GetProfileInt("Main", "Nothing", 7, ini_), 7);
}

TEST_F(ProfileTest, WritesChangeOnlyTheirLine) {
  platform::WriteFileBytes(ini_, "; keep me\n[A]\nx=1\n\n[B]\ny=2\n");
  ASSERT_EQ(platform::WriteProfileString("a", "X", "10", ini_), 0u);
  ASSERT_EQ(platform::WriteProfileString("A", "z", "3", ini_), 0u);
  ASSERT_EQ(platform::WriteProfileString("C", "w", "4", ini_), 0u);
  // The rewritten key keeps its LF ending and takes the case it was written with, "X"; a new key
  // goes right after its section's last key, before the blank line, with CRLF; a new section goes
  // at the end with CRLF.
  EXPECT_EQ(Raw(), "; keep me\n[A]\nX=10\nz=3\r\n\n[B]\ny=2\n[C]\r\nw=4\r\n");
  // A null value deletes that key, leaving [B] empty; a null key deletes section A with its keys
  // and the blank line up to [B].
  ASSERT_EQ(platform::WriteProfileString("B", "y", std::nullopt, ini_), 0u);
  ASSERT_EQ(platform::WriteProfileString("A", std::nullopt, std::nullopt, ini_), 0u);
  EXPECT_EQ(Raw(), "; keep me\n[B]\n[C]\r\nw=4\r\n");
  // A folder that does not exist is not created: the write fails with path not found.
  EXPECT_EQ(platform::WriteProfileString("A", "k", "v", "C:\\No Folder\\x.ini"), platform::kErrorPathNotFound);
}

// A lone CR ends a line, the last one included (a file edited elsewhere or cut short can end
// so): a key written to such a file goes on a line of its own, and every key reads back with
// its own value.
TEST_F(ProfileTest, ALoneCrEndsALineForTheReaderAndTheWriter) {
  struct Key {
    const char* section;
    const char* key;
    const char* value;
  };
  struct Case {
    const char* label;
    std::string before;
    Key written;
    std::vector<Key> read_back;
    std::string after;
  };
  // For example "[S]\r\na=1\r" plus b=2 keeps the lone CR as the end of a=1 and puts b=2 on a new
  // line ending in CRLF; in the blank-line case the new key goes before the lone-CR blank line.
  const Case cases[] = {
      {"a new key after a last line ending in a lone CR", "[S]\r\na=1\r", {"S", "b", "2"},
       {{"S", "a", "1"}, {"S", "b", "2"}}, "[S]\r\na=1\rb=2\r\n"},
      {"every line ending in a lone CR", "[S]\ra=1\rc=3\r", {"s", "b", "2"},
       {{"S", "a", "1"}, {"S", "c", "3"}, {"S", "b", "2"}}, "[S]\ra=1\rc=3\rb=2\r\n"},
      {"a new section after a lone CR", "[S]\r\na=1\r", {"T", "b", "2"},
       {{"S", "a", "1"}, {"T", "b", "2"}}, "[S]\r\na=1\r[T]\r\nb=2\r\n"},
      {"a blank last line ending in a lone CR", "[S]\na=1\n\r", {"S", "b", "2"},
       {{"S", "a", "1"}, {"S", "b", "2"}}, "[S]\na=1\nb=2\r\n\r"},
      {"a key rewritten on its line keeps the line's end", "[S]\r\na=1\rb=2\r", {"S", "a", "5"},
       {{"S", "a", "5"}, {"S", "b", "2"}}, "[S]\r\na=5\rb=2\r"},
      {"a lone CR before LF ends two lines", "[S]\r\na=1\r\r\n", {"S", "b", "2"},
       {{"S", "a", "1"}, {"S", "b", "2"}}, "[S]\r\na=1\rb=2\r\n\r\n"},
  };
  // Each case rewrites the whole file first, so cases do not affect each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(platform::WriteFileBytes(ini_, c.before), 0u);
    ASSERT_EQ(platform::WriteProfileString(c.written.section, c.written.key, c.written.value, ini_), 0u);
    for (const auto& k : c.read_back)
      EXPECT_EQ(platform::GetProfileString(k.section, k.key, "-", ini_), k.value) << k.section << "." << k.key;
    EXPECT_EQ(Raw(), c.after);
  }
}

// Writers in several processes at once, each adding its own keys to one file (each write
// reads the whole file and writes it back): no update is lost, the other lines stay, and no
// temporary file stays beside it, also one that a writer killed before its rename left.
TEST_F(ProfileTest, ConcurrentWriterProcessesLoseNoUpdate) {
  ASSERT_EQ(platform::WriteFileBytes(ini_, "; another program's line\r\n[Count]\r\nn=0\r\n"), 0u);
  // Four child processes each write 40 keys to their own section of the same file.
  constexpr int kWriters = 4, kKeys = 40;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Each child runs only the write loop and leaves with _exit, which skips the exit handlers and
    // buffers it shares with the parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < kKeys; ++k) {
        // Even keys use durable writes and odd ones cached writes, so both modes run against each
        // other.
        const auto mode = k % 2 ? platform::ProfileWrite::kCached : platform::ProfileWrite::kDurable;
        failures += platform::WriteProfileString("W" + std::to_string(w), "k" + std::to_string(k),
                                                 std::to_string(k), ini_, mode) != 0;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    // A child exits with 0 only when each of its 40 writes returned 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The line that no writer touched must survive every rewrite.
  EXPECT_NE(Raw().find("; another program's line"), std::string::npos);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(platform::GetProfileKeys("W" + std::to_string(w), ini_).size(), static_cast<size_t>(kKeys)) << w;
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(platform::GetProfileString("W" + std::to_string(w), "k" + std::to_string(k), "-", ini_),
                std::to_string(k))
          << w << "/" << k;
  }
  // One section [Count] plus one per writer: 1 + 4 = 5.
  EXPECT_EQ(platform::GetProfileSections(ini_).size(), 1u + kWriters);
  // A stray temporary file beside the profile; the next write must remove it.
  std::string stray = ini_ + ".tmp.999999";  // what a writer killed before its rename leaves
  ASSERT_EQ(platform::WriteFileBytes(stray, "half"), 0u);
  EXPECT_EQ(platform::WriteProfileString("Count", "n", "1", ini_), 0u);
  for (const auto& e : platform::ListDirectory("C:\\ProgramData"))
    EXPECT_EQ(e.name.find("test.ini.tmp"), std::string::npos) << e.name;
  // The writers' lock goes with its last holder: nothing of it is left in the objects folder.
  EXPECT_TRUE(platform::ListObjectFiles().empty()) << testing::PrintToString(platform::ListObjectFiles());
}

TEST_F(ProfileTest, FileIsInTheAnsiCodePage) {
  // The written file must equal the text converted to code page 936, CRLF line ends included.
  ASSERT_EQ(platform::WriteProfileString("节", "名字", "中文值", ini_), 0u);
  auto gbk = platform::Utf8ToAnsi("[节]\r\n名字=中文值\r\n", 936);
  ASSERT_TRUE(gbk.has_value());
  EXPECT_EQ(Raw(), *gbk);
  EXPECT_EQ(platform::GetProfileString("节", "名字", "", ini_), "中文值");

  // UTF-16LE files (with their byte order mark) are read and written as such.
  std::string utf16 = "\xFF\xFE" + *platform::ConvertEncoding("[S]\r\nk=ü\r\n", "UTF-8", "UTF-16LE");
  platform::WriteFileBytes(ini_, utf16);
  EXPECT_EQ(platform::GetProfileString("s", "K", "", ini_), "ü");
  ASSERT_EQ(platform::WriteProfileString("S", "k", "é", ini_), 0u);
  // A write keeps the file in UTF-16LE with its byte order mark.
  EXPECT_EQ(Raw(), "\xFF\xFE" + *platform::ConvertEncoding("[S]\r\nk=é\r\n", "UTF-8", "UTF-16LE"));

  // A UTF-16 file that does not decode cleanly (odd length, unpaired surrogate) is still read,
  // but a write would lose the undecodable bytes: refused, the file stays as it was.
  struct Damaged {
    std::string bytes;
    std::string k;
  };
  // One file has an odd trailing byte, the other a lone high surrogate (bytes 00 D8 read
  // little-endian as 0xD800) in a later line; the key before the damage still reads.
  const Damaged damaged[] = {
      {utf16 + "x", "\u00fc"},
      {"\xFF\xFE" + *platform::ConvertEncoding("[S]\r\nk=v\r\nbad=", "UTF-8", "UTF-16LE") +
           std::string("\x00\xD8", 2) + *platform::ConvertEncoding("\r\n", "UTF-8", "UTF-16LE"),
       "v"},
  };
  for (const auto& d : damaged) {
    platform::WriteFileBytes(ini_, d.bytes);
    EXPECT_EQ(platform::GetProfileString("S", "k", "", ini_), d.k);
    // The write is refused with invalid data, and the stored bytes must stay exactly as written.
    EXPECT_EQ(platform::WriteProfileString("S", "k", "new", ini_), platform::kErrorInvalidData);
    EXPECT_EQ(Raw(), d.bytes);
  }
}

TEST(CodePage, DefaultCharStandsForWhatTheCodePageLacks) {
  struct Case {
    uint32_t code_page;
    std::string utf8;
    std::string ansi;
  };
  // Each character missing from the code page becomes one "?", the four-byte emoji included; each
  // bad UTF-8 prefix gives its own "?", so the three-byte encoded surrogate gives three; empty
  // input gives empty output.
  const Case cases[] = {
      {1252, "caf\xC3\xA9", "caf\xE9"},
      {1252, "a\u4E2Db\U0001F600c", "a?b?c"},
      {1252, "a\xFF" "b\xED\xA0\x80", "a?b???"},  // invalid UTF-8, one "?" per bad prefix
      {1252, "x\xE4\xB8", "x?"},                   // cut short at the end
      {936, "\u4E2D\u6587 ok", "\xD6\xD0\xCE\xC4 ok"},
      {936, "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::Utf8ToAnsiWithDefaultChar(c.utf8, c.code_page), c.ansi) << c.utf8;
  // The strict conversion still refuses, and an unknown code page converts nothing.
  EXPECT_EQ(platform::Utf8ToAnsi("a\u4E2D", 1252), std::nullopt);
  EXPECT_EQ(platform::Utf8ToAnsiWithDefaultChar("a", 12345), std::nullopt);
}

class SystemTest : public testing_support::MachineTest {};

TEST_F(SystemTest, ClipboardSequenceWritesTheFile) {
  // The call order under test: open, empty, allocate the text and its NUL, lock and copy, unlock,
  // set, close, then read the text back.
  ASSERT_TRUE(platform::OpenClipboard());
  ASSERT_TRUE(platform::EmptyClipboard());
  const std::string text = "diagnosis 中文";
  auto* mem = platform::GlobalAlloc(text.size() + 1);
  ASSERT_NE(mem, nullptr);
  std::memcpy(platform::GlobalLock(mem), text.c_str(), text.size() + 1);
  EXPECT_TRUE(platform::GlobalUnlock(mem));
  EXPECT_TRUE(platform::SetClipboardData(platform::kCfUnicodeText, mem));
  EXPECT_TRUE(platform::CloseClipboard());
  EXPECT_EQ(platform::GetClipboardText(), text);
  // Not open: nothing changes.
  EXPECT_FALSE(platform::EmptyClipboard());
  EXPECT_EQ(platform::ClipboardLastError(), 1418u);

  // Each switch makes only its own call fail: the clipboard open with access denied, the
  // allocation with null.
  ASSERT_TRUE(platform::SetFact("/fail/clipboard", true));
  EXPECT_FALSE(platform::OpenClipboard());
  EXPECT_EQ(platform::ClipboardLastError(), platform::kErrorAccessDenied);
  ASSERT_TRUE(platform::SetFact("/fail/global_alloc", true));
  EXPECT_EQ(platform::GlobalAlloc(4), nullptr);
}

TEST_F(SystemTest, RandomBytesAndGuidsWithFailureSwitches) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(platform::GenerateRandomBytes(a, sizeof a));
  ASSERT_TRUE(platform::GenerateRandomBytes(b, sizeof b));
  // Two 32-byte draws matching by chance would fail this test.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  platform::Guid g1, g2;
  ASSERT_EQ(platform::CreateGuid(&g1), 0u);
  ASSERT_EQ(platform::CreateGuid(&g2), 0u);
  // The top four bits of data3 hold the GUID version, expected to be 4, the random kind.
  EXPECT_EQ(g1.data3 >> 12, 4);
  // Passes when data1 or data2 differ between the two GUIDs.
  EXPECT_NE((g1.data1 ^ g2.data1) | static_cast<uint32_t>(g1.data2 ^ g2.data2), 0u);

  ASSERT_TRUE(platform::SetFact("/fail/random", true));
  ASSERT_TRUE(platform::SetFact("/fail/guid", true));
  unsigned char c[4] = {1, 2, 3, 4};
  EXPECT_FALSE(platform::GenerateRandomBytes(c, sizeof c));
  // A failed draw leaves the buffer as it was, and a failed GUID leaves data1 at 0.
  EXPECT_EQ(c[0], 1);
  platform::Guid untouched;
  EXPECT_EQ(platform::CreateGuid(&untouched), platform::kEFail);
  EXPECT_EQ(untouched.data1, 0u);
}

TEST_F(SystemTest, PrivilegesFollowElevation) {
  // Lookup finds a known name; adjusting an unknown one gives no such privilege, and names match
  // regardless of case.
  EXPECT_TRUE(platform::LookupPrivilege("SeDebugPrivilege"));
  EXPECT_EQ(platform::AdjustPrivilege("SeNoSuchPrivilege", true), platform::kErrorNoSuchPrivilege);
  ASSERT_EQ(platform::AdjustPrivilege("sedebugprivilege", true), 0u);
  EXPECT_TRUE(platform::IsPrivilegeEnabled("SeDebugPrivilege"));
  ASSERT_EQ(platform::AdjustPrivilege("SeDebugPrivilege", false), 0u);
  EXPECT_FALSE(platform::IsPrivilegeEnabled("SeDebugPrivilege"));

  // Once not elevated, SeDebugPrivilege is refused with not all assigned and stays off, while
  // SeShutdownPrivilege can still be enabled.
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  EXPECT_EQ(platform::AdjustPrivilege("SeDebugPrivilege", true), platform::kErrorNotAllAssigned);
  EXPECT_FALSE(platform::IsPrivilegeEnabled("SeDebugPrivilege"));
  EXPECT_EQ(platform::AdjustPrivilege("SeShutdownPrivilege", true), 0u);
}

}  // namespace
