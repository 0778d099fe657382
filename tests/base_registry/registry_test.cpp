// The program's registry access over a real store: the forms values are read and written
// in, and the deletion of values and key trees.
#include "src/base/registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace std::string_literals;
using base::RegRoot;
using platform::RegSzData;

// Root constants for the two hives. Readers given no root are checked against what each hive
// holds.
constexpr RegRoot kLM = RegRoot::kLocalMachine;
constexpr RegRoot kCU = RegRoot::kCurrentUser;
// Key shared by most tests. Writes under it succeed in either hive whether or not it existed
// before.
const char* const kKey = "Software\\Veltrix\\Morvane";

// The tests run on the store the machine fixture sets up. They read it back through both the base
// readers and the platform calls.
class BaseRegistryTest : public testing_support::MachineTest {};

// What each reader makes of one stored value.
TEST_F(BaseRegistryTest, ReadersTakeOnlyTheirOwnForm) {
  // One stored value per row: the type and raw bytes go in, and the last three fields give what
  // each reader returns for them.
  struct Case {
    const char* what;
    uint32_t type;
    std::string data;
    std::string text;       // ReadRegString with default "dflt"
    uint64_t number;        // ReadRegDword with default 77
    bool is_qword;          // ReadRegQword
  };
  // Text needs an even byte count and a NUL code unit. "a\0b\0" has no NUL unit and "a\0\0\0\0"
  // has 5 bytes, so both give "dflt", while "a\0\0\0b\0\0\0" is cut to "a". Numbers come only from
  // REG_QWORD: the REG_DWORD row gives 77, the 4-byte REG_QWORD reads as 0x01000005, and the
  // 9-byte one is refused.
  const Case cases[] = {
      {"text", platform::kRegSz, RegSzData("abc"), "abc", 77, false},
      {"unicode text", platform::kRegSz, RegSzData("安装 é"), "安装 é", 77, false},
      {"expand text unexpanded", platform::kRegExpandSz, RegSzData("%TEMP%\\x"), "%TEMP%\\x", 77, false},
      {"empty text", platform::kRegSz, "\0\0"s, "", 77, false},
      {"text cut at its first NUL", platform::kRegSz, "a\0\0\0b\0\0\0"s, "a", 77, false},
      {"text without NUL", platform::kRegSz, "a\0b\0"s, "dflt", 77, false},
      {"text of odd size", platform::kRegSz, "a\0\0\0\0"s, "dflt", 77, false},
      {"text of one byte", platform::kRegSz, "\0"s, "dflt", 77, false},
      {"text of no bytes", platform::kRegSz, "", "dflt", 77, false},
      {"binary that looks like text", platform::kRegBinary, RegSzData("abc"), "dflt", 77, false},
      {"number as REG_DWORD", platform::kRegDword, "\x05\0\0\0"s, "dflt", 77, false},
      {"number as REG_QWORD", platform::kRegQword, "\x05\x01\0\0\0\0\0\x80"s, "dflt",
       0x8000000000000105ull, true},
      {"REG_QWORD of 4 bytes", platform::kRegQword, "\x05\0\0\x01"s, "dflt", 0x01000005ull, true},
      {"REG_QWORD of 9 bytes", platform::kRegQword, "\x05\0\0\0\0\0\0\0\0"s, "dflt", 77, false},
  };
  // Each row writes its own value v0, v1, ..., so earlier rows stay readable; v11 is the 8-byte
  // REG_QWORD row used below.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "v" + std::to_string(n++);
    // 0 is the platform call's success status; without it the row would be testing a missing
    // value.
    ASSERT_EQ(platform::RegSetValue(kLM, kKey, name, c.type, c.data), 0u);
    EXPECT_EQ(base::ReadRegString(kLM, kKey, name, "dflt"), c.text);
    EXPECT_EQ(base::ReadRegDword(kLM, kKey, name, 77), c.number);
    // ReadRegQword takes no root and only reports whether a REG_QWORD is readable; these values
    // sit in the machine hive, where it finds them.
    EXPECT_EQ(base::ReadRegQword(kKey, name), c.is_qword);
  }
  EXPECT_EQ(base::ReadRegString(kLM, kKey, "absent", "dflt"), "dflt");
  EXPECT_EQ(base::ReadRegString(kLM, "Software\\Absent", "v0", "dflt"), "dflt");
  EXPECT_EQ(base::ReadRegDword(kCU, kKey, "v11", 9), 9u);  // lives in the other hive
  // A missing key gives false rather than an error.
  EXPECT_FALSE(base::ReadRegQword("Software\\Absent", "v11"));
}

// Numbers are written as 8-byte little-endian REG_QWORD and read back only from that form.
TEST_F(BaseRegistryTest, NumbersAreWrittenAsEightByteQwords) {
  ASSERT_EQ(platform::RegWriteDword(kCU, kKey, "ClientType", 3), 0u);
  // The value holds REG_DWORD 3, which ReadRegDword does not accept, so the default 0 comes back.
  EXPECT_EQ(base::ReadRegDword(kCU, kKey, "ClientType", 0), 0u);
  // -1 passed through uint64_t is all ones, so the stored data must be eight 0xFF bytes.
  ASSERT_TRUE(base::WriteRegDword(kCU, kKey, "ClientType", static_cast<uint64_t>(int64_t{-1})));
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(platform::RegQueryValue(kCU, kKey, "ClientType", &type, &data), 0u);
  EXPECT_EQ(type, platform::kRegQword);
  EXPECT_EQ(data, std::string(8, '\xff'));
  // Value names match without regard to case, so "clienttype" finds "ClientType"; casting back to
  // int64_t restores -1.
  EXPECT_EQ(static_cast<int64_t>(base::ReadRegDword(kCU, kKey, "clienttype", 0)), -1);

  // Neither the key nor its parents exist yet; the write creates them.
  ASSERT_TRUE(base::WriteRegDword(kLM, "Software\\New\\Deep", "OemCounter", 0x0102030405060708ull));
  ASSERT_EQ(platform::RegQueryValue(kLM, "Software\\New\\Deep", "OemCounter", &type, &data), 0u);
  // Low byte first: 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
  EXPECT_EQ(data, "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  // Key path and value name both match without regard to case.
  EXPECT_TRUE(base::ReadRegQword("SOFTWARE\\NEW\\DEEP", "OEMCOUNTER"));
}

TEST_F(BaseRegistryTest, WriteStringForms) {
  // Empty name and text: the key alone.
  ASSERT_TRUE(base::WriteRegString(kLM, "Software\\Classes\\morvane\\shell", "", ""));
  EXPECT_TRUE(platform::RegKeyExists(kLM, "Software\\Classes\\morvane\\shell"));
  EXPECT_TRUE(platform::RegValues(kLM, "Software\\Classes\\morvane\\shell").empty());
  // Empty name with a text: the default value.
  ASSERT_TRUE(base::WriteRegString(kLM, "Software\\Classes\\morvane", "", "URL:morvane"));
  EXPECT_EQ(platform::RegReadString(kLM, "Software\\Classes\\morvane", ""), "URL:morvane");
  // A name with an empty text: an empty REG_SZ with its NUL.
  ASSERT_TRUE(base::WriteRegString(kLM, "Software\\Classes\\morvane", "URL Protocol", ""));
  std::string data;
  // A null type pointer is accepted when only the bytes are wanted; "\0\0" is one UTF-16 NUL.
  ASSERT_EQ(platform::RegQueryValue(kLM, "Software\\Classes\\morvane", "URL Protocol", nullptr, &data), 0u);
  EXPECT_EQ(data, "\0\0"s);
  // A text counts up to its first NUL.
  ASSERT_TRUE(base::WriteRegString(kCU, kKey, "InstallPath", "C:\\Morvane\0junk"s));
  ASSERT_EQ(platform::RegQueryValue(kCU, kKey, "InstallPath", nullptr, &data), 0u);
  // Only the part before the embedded NUL is stored, as a NUL-terminated REG_SZ.
  EXPECT_EQ(data, RegSzData("C:\\Morvane"));
  // The default argument may be left out; key path and name match regardless of case.
  EXPECT_EQ(base::ReadRegString(kCU, "software\\veltrix\\MORVANE", "installpath"), "C:\\Morvane");
}

// Machine-hive writes depend on elevation; user-hive writes do not.
TEST_F(BaseRegistryTest, MachineWritesFailWithoutElevation) {
  // These values are set while still elevated, so the test can check later that the refused writes
  // and delete left them alone.
  ASSERT_TRUE(base::WriteRegString(kLM, kKey, "Version", "1.0"));
  ASSERT_TRUE(base::WriteRegString(kLM, "Software\\Tree\\Leaf", "v", "1"));
  // Turns elevation off on the fixture's machine for the rest of this test.
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  EXPECT_FALSE(base::WriteRegString(kLM, kKey, "Version", "2.0"));
  // Even a key-only write is refused.
  EXPECT_FALSE(base::WriteRegString(kLM, kKey, "", ""));
  EXPECT_FALSE(base::WriteRegDword(kLM, kKey, "OemCounter", 1));
  // The refused tree delete must remove nothing, which the next two checks confirm.
  EXPECT_FALSE(base::DeleteRegKeyTree(kLM, "Software\\Tree"));
  EXPECT_TRUE(platform::RegKeyExists(kLM, "Software\\Tree\\Leaf"));
  EXPECT_EQ(base::ReadRegString(kLM, kKey, "Version"), "1.0");
  EXPECT_TRUE(base::WriteRegString(kCU, kKey, "Version", "2.0"));
}

// DeleteRegValue takes no root and acts on the user hive only.
TEST_F(BaseRegistryTest, DeleteValuesOfTheUserHive) {
  // A missing key counts as success, since there is nothing to delete.
  EXPECT_TRUE(base::DeleteRegValue("Software\\Absent", {"a", "b"}));
  ASSERT_TRUE(base::WriteRegString(kCU, kKey, "a", "1"));
  ASSERT_TRUE(base::WriteRegDword(kCU, kKey, "c", 3));
  ASSERT_TRUE(base::WriteRegString(kLM, kKey, "a", "machine"));
  // "A" removes "a" because names match without regard to case, "missing" is skipped without
  // failing the call, and "c" goes although it is a number.
  EXPECT_TRUE(base::DeleteRegValue(kKey, {"A", "missing", "c"}));
  EXPECT_TRUE(platform::RegValues(kCU, kKey).empty());
  // Removing all values leaves the key itself in place.
  EXPECT_TRUE(platform::RegKeyExists(kCU, kKey));
  EXPECT_EQ(base::ReadRegString(kLM, kKey, "a"), "machine");  // only HKCU is touched
}

TEST_F(BaseRegistryTest, DeleteKeyTreeRemovesEverythingBelow) {
  // Deleting a missing tree succeeds, so a repeated delete is harmless.
  EXPECT_TRUE(base::DeleteRegKeyTree(kCU, "Software\\Absent"));
  // Builds keys up to three levels below the target, plus a sibling that must survive; each gets a
  // value so that it exists.
  for (const char* k : {"Uninstall\\Morvane\\a\\b\\c", "Uninstall\\Morvane\\a\\d",
                        "Uninstall\\Morvane\\e", "Uninstall\\Other"})
    ASSERT_TRUE(base::WriteRegString(kLM, "Software\\"s + k, "v", k));
  ASSERT_TRUE(base::WriteRegString(kLM, "Software\\Uninstall\\Morvane", "DisplayName", "M"));

  // A trailing backslash names the same key; subkeys at every depth and the key's own values go
  // with it.
  EXPECT_TRUE(base::DeleteRegKeyTree(kLM, "Software\\Uninstall\\Morvane\\"));
  EXPECT_FALSE(platform::RegKeyExists(kLM, "Software\\Uninstall\\Morvane"));
  EXPECT_EQ(platform::RegSubKeys(kLM, "Software\\Uninstall"), std::vector<std::string>{"Other"});
  // The second delete finds nothing and still returns true.
  EXPECT_TRUE(base::DeleteRegKeyTree(kLM, "Software\\Uninstall\\Morvane"));

  // The hive itself cannot go, and a refused attempt must not strip it: an empty path, also
  // one that is empty up to its NUL, deletes nothing in either hive.
  ASSERT_TRUE(base::WriteRegString(kCU, "Software\\User\\Deep", "v", "1"));
  // Both hives are tried, with a plain empty path and with one whose first character is NUL, which
  // counts as empty.
  for (RegRoot root : {kLM, kCU})
    for (const std::string& empty : {""s, "\0Software"s}) {
      // Each call must fail rather than remove the whole hive.
      EXPECT_FALSE(base::DeleteRegKeyTree(root, empty));
    }
  EXPECT_TRUE(platform::RegKeyExists(kLM, "Software\\Uninstall\\Other"));
  EXPECT_TRUE(platform::RegKeyExists(kCU, "Software\\User\\Deep"));
}

}  // namespace
