// Win32 meanings of the registry store: names without regard to case, the default value,
// enumeration, deletion rules, the merged classes view, elevation and the data forms.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/machine.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::RegHive;
using namespace std::string_literals;

// Short names for the three hives the tests use.
constexpr RegHive kLM = RegHive::kLocalMachine;
constexpr RegHive kCU = RegHive::kCurrentUser;
constexpr RegHive kCR = RegHive::kClassesRoot;

class RegistryTest : public testing_support::MachineTest {};

// created reports whether the call made the key or found it.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  bool created = false;
  ASSERT_EQ(platform::RegCreateKey(kLM, "Software\\Veltrix\\Morvane", &created), 0u);
  EXPECT_TRUE(created);
  // The same path in other cases opens the existing key, so created is false.
  ASSERT_EQ(platform::RegCreateKey(kLM, "SOFTWARE\\veltrix\\MORVANE", &created), 0u);
  EXPECT_FALSE(created);
  EXPECT_TRUE(platform::RegKeyExists(kLM, "software\\VELTRIX\\morvane"));
  // Listing shows the spelling the key was first created with.
  EXPECT_EQ(platform::RegSubKeys(kLM, "Software\\Veltrix"), std::vector<std::string>{"Morvane"});

  ASSERT_EQ(platform::RegWriteString(kLM, "Software\\Veltrix\\Morvane", "InstallPath", "C:\\A"), 0u);
  // The write in other cases overwrites the same value rather than adding one. Its name keeps the
  // first spelling, "InstallPath".
  ASSERT_EQ(platform::RegWriteString(kLM, "software\\veltrix\\morvane", "INSTALLPATH", "C:\\B"), 0u);
  auto values = platform::RegValues(kLM, "Software\\Veltrix\\Morvane");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "InstallPath");
  EXPECT_EQ(platform::RegReadString(kLM, "Software\\Veltrix\\Morvane", "installpath"), "C:\\B");

  // Letters beyond ASCII fold too.
  ASSERT_EQ(platform::RegCreateKey(kCU, "Software\\Ärger\\Ωmega"), 0u);
  // Ä/ä and Ω/ω match, so case folding is not limited to ASCII.
  EXPECT_TRUE(platform::RegKeyExists(kCU, "SOFTWARE\\äRGER\\ωMEGA"));
  // Separators: doubled and trailing ones fold away, a leading one is refused.
  EXPECT_TRUE(platform::RegKeyExists(kLM, "Software\\\\Veltrix\\Morvane\\"));
  // A path starting with a separator is refused with kErrorBadPathname.
  EXPECT_EQ(platform::RegOpenKey(kLM, "\\Software"), platform::kErrorBadPathname);
}

TEST_F(RegistryTest, DefaultValueLivesUnderTheEmptyName) {
  ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Classes\\morvane", "", "URL:morvane"), 0u);
  ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Classes\\morvane", "URL Protocol", ""), 0u);
  EXPECT_EQ(platform::RegReadString(kCU, "Software\\Classes\\morvane", ""), "URL:morvane");
  EXPECT_EQ(platform::RegReadString(kCU, "Software\\Classes\\morvane", "URL Protocol"), "");
  // name starts as "x", so the "" read back proves RegEnumValue wrote the default value's empty
  // name.
  std::string name = "x";
  ASSERT_EQ(platform::RegEnumValue(kCU, "Software\\Classes\\morvane", 0, &name), 0u);
  EXPECT_EQ(name, "");
  EXPECT_EQ(platform::RegDeleteValue(kCU, "Software\\Classes\\morvane", ""), 0u);
  // Once deleted, the default value reads as nullopt, not as an empty string.
  EXPECT_EQ(platform::RegReadString(kCU, "Software\\Classes\\morvane", ""), std::nullopt);
}

// Subkeys enumerate sorted without regard to case (Alpha, beta, gamma) whatever their creation
// order. Values keep their creation order: z before a.
TEST_F(RegistryTest, EnumerationByIndexEndsWithNoMoreItems) {
  for (const char* k : {"beta", "Alpha", "gamma"})
    ASSERT_EQ(platform::RegCreateKey(kCU, "Software\\Enum\\"s + k), 0u);
  ASSERT_EQ(platform::RegWriteDword(kCU, "Software\\Enum", "z", 1), 0u);
  ASSERT_EQ(platform::RegWriteQword(kCU, "Software\\Enum", "a", 2), 0u);
  ASSERT_EQ(platform::RegWriteDword(kCU, "Software\\Enum", "z", 3), 0u);  // keeps its place

  std::vector<std::string> keys;
  std::string name;
  uint32_t i = 0, e = 0;
  while ((e = platform::RegEnumKey(kCU, "Software\\Enum", i++, &name)) == 0) keys.push_back(name);
  EXPECT_EQ(e, platform::kErrorNoMoreItems);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));

  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(platform::RegEnumValue(kCU, "Software\\Enum", 0, &name, &type, &data), 0u);
  EXPECT_EQ(name, "z");
  EXPECT_EQ(type, platform::kRegDword);
  // DWORD 3 as four little-endian bytes.
  EXPECT_EQ(data, "\x03\0\0\0"s);
  ASSERT_EQ(platform::RegEnumValue(kCU, "Software\\Enum", 1, &name, &type), 0u);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(type, platform::kRegQword);
  EXPECT_EQ(platform::RegEnumValue(kCU, "Software\\Enum", 2, &name), platform::kErrorNoMoreItems);

  // A key that exists but has no subkeys ends with kErrorNoMoreItems; a missing key gives
  // kErrorFileNotFound instead.
  EXPECT_EQ(platform::RegEnumKey(kCU, "Software\\Enum\\Alpha", 0, &name), platform::kErrorNoMoreItems);
  EXPECT_EQ(platform::RegEnumKey(kCU, "Software\\Missing", 0, &name), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::RegEnumValue(kCU, "Software\\Missing", 0, &name), platform::kErrorFileNotFound);
}

// A key with a subkey cannot be deleted (kErrorAccessDenied) until its child is gone; the hive
// root "" is never deletable.
TEST_F(RegistryTest, DeletionFollowsWin32Rules) {
  ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Del\\Child", "v", "1"), 0u);
  ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Del", "w", "2"), 0u);
  EXPECT_EQ(platform::RegDeleteKey(kCU, "Software\\Del"), platform::kErrorAccessDenied);
  EXPECT_TRUE(platform::RegKeyExists(kCU, "Software\\Del\\Child"));
  EXPECT_EQ(platform::RegDeleteKey(kCU, "software\\del\\CHILD"), 0u);
  EXPECT_EQ(platform::RegDeleteKey(kCU, "Software\\Del\\Child"), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::RegDeleteKey(kCU, "Software\\Del"), 0u);
  EXPECT_EQ(platform::RegDeleteKey(kCU, ""), platform::kErrorAccessDenied);

  // A key made again under the same name starts without the old values.
  ASSERT_EQ(platform::RegCreateKey(kCU, "Software\\Del"), 0u);
  // After being deleted and created again, the key has no values, so deletion does not leave
  // values behind for a later key of the same name.
  EXPECT_TRUE(platform::RegValues(kCU, "Software\\Del").empty());

  EXPECT_EQ(platform::RegDeleteValue(kCU, "Software\\Del", "w"), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::RegDeleteValue(kCU, "Software\\Gone", "w"), platform::kErrorFileNotFound);
  uint32_t type = 0;
  EXPECT_EQ(platform::RegQueryValue(kCU, "Software\\Gone", "w", &type, nullptr),
            platform::kErrorFileNotFound);
}

// The user hive spells the key "Morvane" and the machine hive "morvane", and HKCR still merges
// them under one name.
TEST_F(RegistryTest, ClassesRootMergesBothHivesAndWritesToMachine) {
  ASSERT_EQ(platform::RegWriteString(kLM, "Software\\Classes\\morvane", "", "URL:machine"), 0u);
  ASSERT_EQ(platform::RegWriteString(kLM, "Software\\Classes\\morvane", "URL Protocol", ""), 0u);
  ASSERT_EQ(platform::RegCreateKey(kLM, "Software\\Classes\\morvane\\DefaultIcon"), 0u);
  ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Classes\\Morvane", "", "URL:user"), 0u);
  ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Classes\\Morvane\\shell\\open\\command", "",
                                     "\"C:\\M.exe\" \"%1\""),
            0u);

  EXPECT_TRUE(platform::RegKeyExists(kCR, "MORVANE"));
  // Where both hives hold a value, the user's wins; values only the machine has, like URL
  // Protocol, show through.
  EXPECT_EQ(platform::RegReadString(kCR, "morvane", ""), "URL:user");
  EXPECT_EQ(platform::RegReadString(kCR, "morvane", "URL Protocol"), "");
  EXPECT_EQ(platform::RegReadString(kCR, "morvane\\shell\\open\\command", ""), "\"C:\\M.exe\" \"%1\"");
  // Subkeys are the sorted union of both hives. There are 2 values because the default name,
  // present in both, counts once.
  EXPECT_EQ(platform::RegSubKeys(kCR, "morvane"), (std::vector<std::string>{"DefaultIcon", "shell"}));
  EXPECT_EQ(platform::RegValues(kCR, "morvane").size(), 2u);

  // Writes and deletions through HKCR go to the machine hive only; the user hive gets no .apk key.
  ASSERT_EQ(platform::RegWriteString(kCR, ".apk", "", "Morvane.apk"), 0u);
  EXPECT_EQ(platform::RegReadString(kLM, "Software\\Classes\\.apk", ""), "Morvane.apk");
  EXPECT_FALSE(platform::RegKeyExists(kCU, "Software\\Classes\\.apk"));
  EXPECT_EQ(platform::RegDeleteKey(kCR, ".apk"), 0u);
  EXPECT_FALSE(platform::RegKeyExists(kLM, "Software\\Classes\\.apk"));
}

// Without elevation, HKLM and HKCR refuse every change and every open for writing. Reads of HKLM
// and all of HKCU stay allowed.
TEST_F(RegistryTest, MachineHiveIsReadOnlyWithoutElevation) {
  ASSERT_EQ(platform::RegWriteString(kLM, "Software\\Veltrix", "Keep", "1"), 0u);
  ASSERT_TRUE(platform::SetFact("/elevated", false));
  ASSERT_FALSE(platform::IsElevated());

  constexpr uint32_t kDenied = platform::kErrorAccessDenied;
  for (RegHive hive : {kLM, kCR}) {
    SCOPED_TRACE(platform::RegHiveName(hive));
    EXPECT_EQ(platform::RegCreateKey(hive, "Software\\New"), kDenied);
    EXPECT_EQ(platform::RegWriteString(hive, "Software\\Veltrix", "Keep", "2"), kDenied);
    EXPECT_EQ(platform::RegDeleteValue(hive, "Software\\Veltrix", "Keep"), kDenied);
    EXPECT_EQ(platform::RegDeleteKey(hive, "Software\\Veltrix"), kDenied);
    // The third argument true asks to open for writing.
    EXPECT_EQ(platform::RegOpenKey(hive, "Software\\Veltrix", true), kDenied);
  }
  EXPECT_EQ(platform::RegOpenKey(kLM, "Software\\Veltrix"), 0u);
  EXPECT_EQ(platform::RegReadString(kLM, "Software\\Veltrix", "Keep"), "1");
  EXPECT_EQ(platform::RegWriteString(kCU, "Software\\Veltrix", "Mine", "1"), 0u);
  EXPECT_EQ(platform::RegOpenKey(kCU, "Software\\Veltrix", true), 0u);
}

// Every type round-trips byte for byte, including empty data, odd-length REG_SZ and an unknown
// type 42.
TEST_F(RegistryTest, RawDataOfEveryTypeRoundTrips) {
  struct Case {
    uint32_t type;
    std::string data;
  };
  const Case cases[] = {
      {platform::kRegSz, platform::RegSzData("C:\\Program Files\\Veltrix")},
      {platform::kRegExpandSz, platform::RegSzData("%TEMP%\\x")},
      {platform::kRegBinary, ""},
      {platform::kRegBinary, "\x00\xff\x01"s},
      {platform::kRegDword, "\x78\x56\x34\x12"},
      {platform::kRegQword, "\xff\xff\xff\xff\xff\xff\xff\xff"},
      {platform::kRegMultiSz, platform::RegMultiSzData({"a", "bc"})},
      {platform::kRegSz, "\x41"},  // odd size, stored as given
      {42, "custom"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "v" + std::to_string(n++);
    ASSERT_EQ(platform::RegSetValue(kCU, "Software\\Types", name, c.type, c.data), 0u);
    uint32_t type = 0;
    // data starts as "junk", so an equal result proves the query replaced it rather than appended
    // to it.
    std::string data = "junk";
    ASSERT_EQ(platform::RegQueryValue(kCU, "Software\\Types", name, &type, &data), 0u);
    EXPECT_EQ(type, c.type) << name;
    EXPECT_EQ(data, c.data) << name;
  }
  // v4 holds the DWORD bytes 78 56 34 12, which read little-endian as 0x12345678.
  EXPECT_EQ(platform::RegReadDword(kCU, "Software\\Types", "v4"), 0x12345678u);
  EXPECT_EQ(platform::RegReadQword(kCU, "Software\\Types", "v5"), ~0ull);
  // The typed readers check the stored type: a DWORD is not a QWORD or a string.
  EXPECT_EQ(platform::RegReadQword(kCU, "Software\\Types", "v4"), std::nullopt);
  // An expand-string is returned as stored, with %TEMP% unexpanded.
  EXPECT_EQ(platform::RegReadString(kCU, "Software\\Types", "v1"), "%TEMP%\\x");
  EXPECT_EQ(platform::RegReadString(kCU, "Software\\Types", "v4"), std::nullopt);
  std::string multi;
  ASSERT_EQ(platform::RegQueryValue(kCU, "Software\\Types", "v6", nullptr, &multi), 0u);
  EXPECT_EQ(platform::RegMultiSzTexts(multi), (std::vector<std::string>{"a", "bc"}));
}

TEST(RegistryText, Utf16ConversionsTable) {
  struct Case {
    std::string utf8;
    std::string utf16le;
  };
  const Case cases[] = {
      {"", ""},
      {"A", "A\0"s},
      {"é", "\xe9\0"s},
      {"安装", "\x89\x5b\xc5\x88"s},
      {"😀", "\x3d\xd8\x00\xde"s},
  };
  // Each pair is checked in both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Utf8ToUtf16Le(c.utf8), c.utf16le) << c.utf8;
    EXPECT_EQ(platform::Utf16LeToUtf8(c.utf16le), c.utf8) << c.utf8;
  }
  // Broken input becomes U+FFFD instead of vanishing or passing through.
  EXPECT_EQ(platform::Utf16LeToUtf8(platform::Utf8ToUtf16Le("a\xff" "b")), "a\xEF\xBF\xBD" "b");
  // A lone leading surrogate followed by 'A' gives U+FFFD and then A.
  EXPECT_EQ(platform::Utf16LeToUtf8("\x00\xd8\x41\x00"s), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(platform::Utf16LeToUtf8("A\0B"s), "A");  // odd last byte dropped
  // RegSzData appends a two-byte NUL; RegSzText stops at the first one, ignoring what follows.
  EXPECT_EQ(platform::RegSzData("ab"), "a\0b\0\0\0"s);
  EXPECT_EQ(platform::RegSzText("a\0b\0\0\0c\0"s), "ab");
  // An empty multi-string is only its two-byte terminator, and parses back to no strings.
  EXPECT_EQ(platform::RegMultiSzData({}), "\0\0"s);
  EXPECT_TRUE(platform::RegMultiSzTexts("\0\0"s).empty());
}

// Long hive names are accepted without regard to case, doubled and trailing separators fold away,
// and a bare hive gives the empty path. HKU and REG_LINK are not accepted.
TEST(RegistryNames, HivesPathsAndTypesParse) {
  auto p = platform::ParseRegPath("hkey_local_machine\\Software\\\\Veltrix\\");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, kLM);
  EXPECT_EQ(p->second, "Software\\Veltrix");
  p = platform::ParseRegPath("HKCU");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, kCU);
  EXPECT_EQ(p->second, "");
  EXPECT_EQ(platform::ParseRegPath("HKCR\\.apk")->first, kCR);
  EXPECT_FALSE(platform::ParseRegPath("HKU\\x"));
  EXPECT_EQ(platform::ParseRegType("reg_qword"), platform::kRegQword);
  EXPECT_EQ(platform::RegTypeName(platform::kRegExpandSz), "REG_EXPAND_SZ");
  EXPECT_FALSE(platform::ParseRegType("REG_LINK"));
}

// Each ScopedMachineRoot starts its own store, so the inner root does not see the outer root's
// key.
TEST(RegistryRoots, EachMachineRootHasItsOwnRegistry) {
  std::string first_root;
  {
    testing_support::ScopedMachineRoot first;
    first_root = first.host();
    ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Roots", "v", "first"), 0u);
    {
      testing_support::ScopedMachineRoot second;
      EXPECT_FALSE(platform::RegKeyExists(kCU, "Software\\Roots"));
      ASSERT_EQ(platform::RegWriteString(kCU, "Software\\Roots", "v", "second"), 0u);
    }
    // The first root is selected again explicitly before reading, and its value was untouched by
    // the inner root's write.
    platform::UseMachineRoot(first_root);
    EXPECT_EQ(platform::RegReadString(kCU, "Software\\Roots", "v"), "first");
  }
}

// Eight threads write 100 distinct names each; 800 values proves no write was lost, since the
// writes' own return codes are not checked.
TEST(RegistryThreads, ConcurrentThreadsShareOneStore) {
  testing_support::ScopedMachineRoot root;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        platform::RegWriteQword(kCU, "Software\\Threads", "t" + std::to_string(t) + "_" + std::to_string(i), static_cast<uint64_t>(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(platform::RegValues(kCU, "Software\\Threads").size(), 800u);
}

}  // namespace
