/*
 * Tests the device identifier: which network address is chosen from the adapter list and from the
 * NetBIOS fallback, how disk texts are decoded and which disk probes answer, the MD5 identifier
 * with the profile rules that keep or replace it, and the election between processes and threads.
 * The fixture sets simulated machine facts with platform::SetFact and writes adapter values into
 * the registry. Generate runs one election on a zeroed private section, and the profile is read
 * and written as raw text at GlobalMgrDbPath. The process tests start device_id_helper and
 * coordinate through start, finish and output files.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/shm/shm.h"
#include "report_sdk/src/report/device_id/device_id.h"
#include "report_sdk/src/report/device_id/hardware_probes.h"
#include "report_sdk/src/report/device_id/seq_id_generator.h"
#include "report_sdk/src/report/utils/crypto/md5.h"
#include "src/base/text/json.h"
#include "tests/common/probe_fixture.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace ZvmMacID;

// Adapters writes each adapter's MediaSubType and PnpInstanceID under "<this
// key>\<name>\Connection".
constexpr char kNetworkKey[] =
    "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Expected identifiers and fingerprints are computed with this helper, so each test compares
// against the digest of the exact text the code should hash.
std::string Md5(const std::string& s) { return Tolvex::crypto::Md5Hex(s.data(), s.size()); }

class DeviceIdTest : public testing_support::MachineTest {
 protected:
  // A failed ASSERT here returns only from Fact; the calling test goes on.
  static void Fact(const std::string& pointer, const nlohmann::json& value) {
    ASSERT_TRUE(platform::SetFact(pointer, value)) << pointer;
  }
  // One adapter: name, MAC, interface type, and its "Connection" key (subtype 0: none).
  struct Adapter {
    std::string name, mac;
    int type;
    uint32_t subtype;
    std::string instance;
  };
  void Adapters(const std::vector<Adapter>& list) {
    // Deleting the whole key first keeps the values of an earlier case from leaking into this one.
    // Subtype 0 or an empty instance then leaves that value absent, not stale.
    platform::RegDeleteKey(platform::RegHive::kLocalMachine, kNetworkKey);
    nlohmann::json facts = nlohmann::json::array();
    for (const auto& a : list) {
      facts.push_back({{"name", a.name}, {"mac", a.mac}, {"type", a.type}});
      const std::string key = std::string(kNetworkKey) + "\\" + a.name + "\\Connection";
      platform::RegDeleteValue(platform::RegHive::kLocalMachine, key, "MediaSubType");
      platform::RegDeleteValue(platform::RegHive::kLocalMachine, key, "PnpInstanceID");
      if (a.subtype) platform::RegWriteDword(platform::RegHive::kLocalMachine, key, "MediaSubType", a.subtype);
      if (!a.instance.empty()) platform::RegWriteString(platform::RegHive::kLocalMachine, key, "PnpInstanceID", a.instance);
    }
    Fact("/network/adapters", facts);
  }
  // A machine with one of each fact: what most generator cases start from.
  void StandardMachine() {
    // MacHex, DiskText and Brand below are the texts these facts yield: the MAC in lowercase hex
    // without dashes, and serial, model and firmware joined with no separator.
    Adapters({{"{A1}", "00-11-22-33-44-55", 6, 1, "PCI\\VEN_8086&DEV_15F3"}});
    Fact("/disks", {{{"serial", "S4EWNX0N123456"}, {"model", "Samsung SSD 980 1TB"}, {"firmware", "1B4QFXO7"},
                     {"smart", true}}});
    Fact("/processor/brand", "Intel(R) Core(TM) i7-12700");
  }
  static std::string MacHex() { return "001122334455"; }
  static std::string DiskText() { return "S4EWNX0N123456Samsung SSD 980 1TB1B4QFXO7"; }
  static std::string Brand() { return "Intel(R) Core(TM) i7-12700"; }

  // One election on a private section, as a process that is alone.
  static DeviceIdResult Generate() {
    // A zeroed section stands for one no other process holds, so each call elects itself and the
    // result depends only on the facts and the profile file.
    SharedDeviceGuid section{};
    return ElectAndReadDeviceId(&section, DeviceIdTimings{});
  }
  static std::string Profile() {
    std::string text;
    platform::ReadFileBytes(GlobalMgrDbPath(), text);
    return text;
  }
  static void WriteProfile(const std::string& text) {
    platform::CreateDirectories(platform::ParentPath(GlobalMgrDbPath()));
    ASSERT_EQ(platform::WriteFileBytes(GlobalMgrDbPath(), text), 0u);
  }
  static std::string ProfileText(const std::string& g, const std::string& m, const std::string& d,
                                 const std::string& c, bool config5 = true) {
    // Exact expected profile bytes with CRLF line ends: config1 is the identifier, config2 to
    // config4 are the MAC, disk and brand fingerprints, and config5=1 is left out for the older
    // format.
    return "[Profile]\r\nconfig1=" + g + "\r\nconfig2=" + m + "\r\nconfig3=" + d + "\r\nconfig4=" + c +
           (config5 ? "\r\nconfig5=1\r\n" : "\r\n");
  }
};

// Each case gives the adapters in list order and the expected lowercase hex MAC. The case names
// state the ranking rule each one checks. GetMacFromAdapters must succeed in every case.
TEST_F(DeviceIdTest, NetworkAddressChoiceTable) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    const char* expected;
  } cases[] = {
      {"pci wired wins over a virtual first one",
       {{"{V}", "0A-00-27-00-00-01", 6, 0, ""}, {"{W}", "AA-BB-CC-00-00-02", 71, 2, "PCI\\VEN_8086"},
        {"{E}", "10-7B-44-00-00-03", 6, 1, "PCI\\VEN_10EC"}},
       "107b44000003"},
      {"an ethernet-type wireless replaces rank 2",
       {{"{U}", "02-00-00-00-00-01", 6, 1, "USB\\VID_0BDA"}, {"{W}", "AA-BB-CC-00-00-02", 6, 2, "PCI\\VEN_8086"}},
       "aabbcc000002"},
      {"but not rank 0",
       {{"{E}", "10-7B-44-00-00-03", 6, 1, "PCI\\VEN_10EC"}, {"{W}", "AA-BB-CC-00-00-02", 6, 2, "PCI\\VEN_8086"}},
       "107b44000003"},
      {"other interface types only as the first",
       {{"{V}", "0A-00-27-00-00-01", 6, 0, ""}, {"{W}", "AA-BB-CC-00-00-02", 71, 1, "PCI\\VEN_10EC"}},
       "0a0027000001"},
      {"a wireless first one stays when nothing ranks better",
       {{"{W}", "AA-BB-CC-00-00-02", 71, 2, "PCI\\VEN_8086"}, {"{P}", "00-53-45-00-00-09", 23, 0, ""}},
       "aabbcc000002"},
      {"ppp of a better rank replaces",
       {{"{V}", "0A-00-27-00-00-01", 6, 0, ""}, {"{P}", "00-53-45-00-00-09", 23, 1, "USB\\X"}},
       "005345000009"},
      {"an all-zero address is no choice",
       {{"{Z}", "00-00-00-00-00-00", 6, 1, "PCI\\X"}, {"{V}", "0A-00-27-00-00-01", 71, 0, ""}},
       "0a0027000001"},
      {"lower-case pci is not on the bus",
       {{"{U}", "02-00-00-00-00-01", 6, 1, "pci\\x"}, {"{E}", "10-7B-44-00-00-03", 6, 1, "PCI\\X"}},
       "107b44000003"},
      {"subtype without instance id is rank 3",
       {{"{U}", "02-00-00-00-00-01", 6, 1, ""}, {"{E}", "10-7B-44-00-00-03", 6, 1, "USB\\X"}},
       "107b44000003"},
  };
  for (const auto& c : cases) {
    Adapters(c.adapters);
    MacAddress mac{};
    EXPECT_TRUE(GetMacFromAdapters(mac)) << c.name;
    EXPECT_EQ(MacToHex(mac), c.expected) << c.name;
  }
}

// With an empty adapter list, GetMacFromAdapters must fail and GetMacAddress must answer from the
// NetBIOS facts. When NetBIOS gives nothing, it returns the fixed address seen in the last two
// cases.
TEST_F(DeviceIdTest, NetbiosAndTheFixedAddressStandInForTheAdapterList) {
  struct Case {
    const char* name;
    nlohmann::json facts;  // merged over an empty adapter list
    const char* expected;
  } cases[] = {
      {"last listed adapter first", {{"/network/netbios", {{"lanas", {{{"number", 0}, {"mac", "00-00-00-00-00-0A"}},
                                                                       {{"number", 3}, {"mac", "00-00-00-00-00-0B"}}}}}}},
       "00000000000b"},
      {"a failed reset moves on", {{"/network/netbios", {{"lanas", {{{"number", 0}, {"mac", "00-00-00-00-00-0A"}},
                                                                     {{"number", 3}, {"mac", "00-00-00-00-00-0B"}, {"fail_reset", true}}}}}}},
       "00000000000a"},
      {"a failed status moves on", {{"/network/netbios", {{"lanas", {{{"number", 0}, {"mac", "00-00-00-00-00-0A"}},
                                                                      {{"number", 3}, {"mac", "00-00-00-00-00-0B"}, {"fail_status", true}}}}}}},
       "00000000000a"},
      {"an all-zero status moves on", {{"/network/netbios", {{"lanas", {{{"number", 0}, {"mac", "00-00-00-00-00-0A"}},
                                                                         {{"number", 1}, {"mac", "00-00-00-00-00-00"}}}}}}},
       "00000000000a"},
      {"no netbios", {{"/network/netbios", {{"fail_enum", true}}}}, "1a2b3c4d5e6f"},
      {"nothing at all", {{"/network/netbios", {{"lanas", nlohmann::json::array()}}}}, "1a2b3c4d5e6f"},
  };
  for (const auto& c : cases) {
    Adapters({});
    // Clearing the NetBIOS fact first means each case's facts are merged over a clean state.
    Fact("/network/netbios", nullptr);
    for (auto it = c.facts.begin(); it != c.facts.end(); ++it) Fact(it.key(), it.value());
    MacAddress mac{};
    EXPECT_FALSE(GetMacFromAdapters(mac)) << c.name;
    EXPECT_TRUE(GetMacAddress(mac)) << c.name;
    EXPECT_EQ(MacToHex(mac), c.expected) << c.name;
  }
  // The adapter list unreadable (failing, missing helper, too many for the buffer): NetBIOS
  // numbers the same adapters and its last one answers.
  std::vector<Adapter> many;
  // Adapter i gets MAC 00-00-00-00-01-<i in hex>, so i = 17 gives "01-11". With 18 adapters the
  // list read fails, and NetBIOS's last adapter, i = 17, gives 000000000111. With 17 the list
  // works, and the first of equal ranks, i = 0, gives 000000000100.
  for (int i = 0; i < 18; ++i) many.push_back({"{N" + std::to_string(i) + "}", fmt::format("00-00-00-00-01-{:02X}", i), 6, 1, "PCI\\X"});
  Fact("/network/netbios", nullptr);
  Adapters(many);
  MacAddress mac{};
  EXPECT_FALSE(GetMacFromAdapters(mac));
  EXPECT_TRUE(GetMacAddress(mac));
  EXPECT_EQ(MacToHex(mac), "000000000111");
  many.resize(17);
  Adapters(many);
  mac = {};
  EXPECT_TRUE(GetMacFromAdapters(mac));
  EXPECT_EQ(MacToHex(mac), "000000000100");
  // Each failure fact is set and then cleared, so the next pass and later tests run without it.
  // NetBIOS then answers with the last of the 17 adapters, i = 16: 000000000110.
  for (const char* s : {"/fail/get_adapters_info", "/network/iphlpapi_missing"}) {
    Fact(s, true);
    mac = {};
    EXPECT_FALSE(GetMacFromAdapters(mac)) << s;
    EXPECT_TRUE(GetMacAddress(mac)) << s;
    EXPECT_EQ(MacToHex(mac), "000000000110") << s;
    Fact(s, nullptr);
  }
}

TEST(DiskTexts, AtaWordsTable) {
  // The last two arguments are the first and last word index, both inclusive: (0, 1) reads 4
  // characters and (0, 8) reads 18. Trailing blanks are cut, but leading blanks and embedded zero
  // bytes stay. An odd-length input would leave its last character as zero.
  auto words = [](const std::string& chars) {  // characters as ATA stores them, high byte first
    std::string id(chars.size(), '\0');
    for (size_t i = 0; i + 1 < chars.size(); i += 2) {
      id[i] = chars[i + 1];
      id[i + 1] = chars[i];
    }
    return id;
  };
  EXPECT_EQ(AtaWordsToString(words("ABCD"), 0, 1), "ABCD");
  EXPECT_EQ(AtaWordsToString(words("  SN12345678901   "), 0, 8), "  SN12345678901");
  EXPECT_EQ(AtaWordsToString(words("AB  "), 0, 1), "AB");
  EXPECT_EQ(AtaWordsToString(words(std::string("A\0B ", 4)), 0, 1), std::string("A\0B", 3));
  EXPECT_EQ(AtaWordsToString(words("    "), 0, 1), "");
  EXPECT_EQ(AtaWordsToString(words("ABCD"), 1, 5), "CD");  // past the data: what there is
}

TEST(DiskTexts, DescriptorStringTable) {
  // Eight 0x01 bytes come before the text, so offset 0 points at unprintable bytes and yields "".
  auto at = [](const std::string& text) {  // a descriptor with the text at offset 8
    return std::string(8, '\x01') + text + std::string(1, '\0') + std::string(4, '\0');
  };
  struct Case {
    std::string text;
    bool swap;
    std::string expected;
  } cases[] = {
      {"3539", false, "59"},
      {"S1234", false, "S1234"},
      {"1A2B3", true, "A1B2"},
      {"3 39", false, "09"},                 // a blank counts as the digit 0
      {"4142  4344", false, "AB"},           // a zero byte ends the text
      {"41424344", true, "BADC"},
      {"  S4EW NX0N  ", false, "S4EW NX0N"},
      {"abc\x01" "def", false, ""},         // not printable: nothing
      {"7f41", false, "7f41"},               // 0x7F is no printable byte: copied as text
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DescriptorString(at(c.text), 8, c.swap), c.expected.c_str()) << c.text;
  EXPECT_EQ(DescriptorString(at("ABC"), 0, false), "");
  EXPECT_EQ(DescriptorString(at("ABC"), -4, false), "");
  EXPECT_EQ(DescriptorString(at("ABC"), 4096, false), "");
  EXPECT_EQ(DescriptorString(std::string(4, '\0') + "NOEND", 4, false), "NOEND");  // ends with the data
}

TEST_F(DeviceIdTest, DiskProbesAndTheirOrder) {
  struct Case {
    const char* name;
    nlohmann::json disks;
    bool elevated;
    std::vector<std::string> found;  // smart, scsi, storage query, smart shared: serial or ""
  } cases[] = {
      {"drive 1 answers smart",
       {{{"serial", "D0"}, {"smart", false}, {"storage_query", false}},
        {{"serial", "D1SERIAL"}, {"model", "M1"}, {"firmware", "F1"}, {"smart", true}, {"storage_query", false}}},
       true, {"D1SERIAL", "", "", "D1SERIAL"}},
      {"smart without a device map only to the shared probe",
       {{{"serial", "S0"}, {"model", "M"}, {"smart", true}, {"ide_device_map", 0}, {"storage_query", false}}},
       true, {"", "", "", "S0"}},
      {"atapi identify packet device",
       {{{"serial", "CD0"}, {"model", "DVD"}, {"smart", true}, {"atapi", true}, {"storage_query", false}}},
       true, {"CD0", "", "", ""}},
      {"scsi: the second position wins",
       {{{"serial", "P0"}, {"model", "Model0"}, {"scsi", true}, {"scsi_port", 2}, {"storage_query", false}},
        {{"serial", "P1"}, {"model", "Model1"}, {"scsi", true}, {"scsi_port", 2}, {"scsi_position", 1},
         {"storage_query", false}}},
       true, {"", "P1", "", ""}},
      {"storage query restores the swapped serial",
       {{{"serial", "WD-WCC4N1234567"}, {"model", "WDC WD10EZEX"}, {"firmware", "01.01A01"}}},
       false, {"", "", "WD-WCC4N1234567", ""}},
      {"storage query needs a letter or digit first or twentieth",
       {{{"descriptor_serial", "  --  "}, {"model", "X"}}, {{"descriptor_serial", "3431"}, {"model", "Y"}}},
       false, {"", "", "14", ""}},
      {"no elevation: only the storage query",
       {{{"serial", "AB12"}, {"model", "M"}, {"smart", true}, {"scsi", true}}},
       false, {"", "", "AB12", ""}},
      {"open refused", {{{"serial", "AB12"}, {"smart", true}, {"fail_open", 5}}}, true, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    Fact("/disks", c.disks);
    Fact("/elevated", c.elevated);
    // The order of the probes matches the order of each case's found list; "" there means that
    // probe must fail.
    bool (*probes[])(DiskIdentity&) = {ReadDiskIdSmart, ReadDiskIdScsi, ReadDiskIdStorageQuery, ReadDiskIdSmartShared};
    for (size_t i = 0; i < 4; ++i) {
      DiskIdentity id;
      const bool ok = probes[i](id);
      EXPECT_EQ(ok, !c.found[i].empty()) << c.name << " probe " << i;
      if (ok) {
        EXPECT_EQ(id.serial, c.found[i]) << c.name << " probe " << i;
      }
    }
  }
  // The texts come whole: model and firmware too.
  Fact("/elevated", true);
  // The leading blanks of the serial are kept, as AtaWordsToString keeps them.
  Fact("/disks", {{{"serial", "  SN01"}, {"model", "Samsung SSD 980 1TB"}, {"firmware", "1B4QFXO7"}, {"smart", true}}});
  DiskIdentity id;
  ASSERT_TRUE(ReadDiskIdSmart(id));
  EXPECT_EQ(id.serial, "  SN01");
  EXPECT_EQ(id.model, "Samsung SSD 980 1TB");
  EXPECT_EQ(id.firmware, "1B4QFXO7");
}

TEST_F(DeviceIdTest, IdentifierIsTheDigestOfTheHardwareAndTheProfileRemembersIt) {
  StandardMachine();
  DeviceIdResult r = Generate();
  EXPECT_TRUE(r.generated);
  EXPECT_EQ(r.text, Md5(MacHex() + DiskText()));
  EXPECT_TRUE(std::regex_match(r.text, std::regex("[0-9a-f]{32}")));
  // Identifier = MD5(MAC hex + disk text), and the first run writes a profile with all four
  // fingerprints and config5.
  EXPECT_EQ(Profile(), ProfileText(r.text, Md5(MacHex()), Md5(DiskText()), Md5(Brand())));
  // Without any disk: the address alone, and an empty disk fingerprint.
  Fact("/disks", nlohmann::json::array());
  // The profile is deleted so the second run computes afresh instead of reusing the first
  // identifier.
  platform::DeleteFileAt(GlobalMgrDbPath());
  r = Generate();
  EXPECT_EQ(r.text, Md5(MacHex()));
  EXPECT_EQ(Profile(), ProfileText(r.text, Md5(MacHex()), "", Md5(Brand())));
}

// The stored identifier survives a change to the MAC or to the disk fingerprint alone. A change to
// both, or to the processor brand, or an unreadable profile, yields the fresh digest and rewrites
// the profile. Hex case is ignored, and only the first 32 characters count: 33 keep the stored
// value, 31 do not.
TEST_F(DeviceIdTest, StoredIdentifierRulesTable) {
  StandardMachine();
  const std::string m = Md5(MacHex()), d = Md5(DiskText()), c = Md5(Brand());
  const std::string stored = "00112233445566778899aabbccddeeff";
  const std::string fresh = Md5(MacHex() + DiskText());
  auto upper = [](std::string s) { return platform::ToUpperAscii(s); };
  struct Case {
    const char* name;
    std::string profile;
    std::string expected;
    bool rewritten;
  } cases[] = {
      {"same hardware", ProfileText(stored, m, d, c), stored, false},
      {"new network adapter", ProfileText(stored, Md5("other"), d, c), stored, false},
      {"new disk", ProfileText(stored, m, Md5("other"), c), stored, false},
      {"new disk and adapter", ProfileText(stored, Md5("a"), Md5("b"), c), fresh, true},
      {"new processor", ProfileText(stored, m, d, Md5("other cpu")), fresh, true},
      {"letter case", ProfileText(upper(stored), upper(m), upper(d), upper(c)), stored, false},
      {"31 characters", ProfileText(stored.substr(0, 31), m, d, c), fresh, true},
      {"33 characters", ProfileText(stored + "9", m, d, c), stored, false},
      {"a disk probe newly answers", ProfileText(stored, m, "", c), fresh, true},
      {"not a profile", "garbage", fresh, true},
      {"empty file", "", fresh, true},
  };
  for (const auto& cs : cases) {
    WriteProfile(cs.profile);
    DeviceIdResult r = Generate();
    EXPECT_EQ(r.text, cs.expected) << cs.name;
    if (cs.rewritten)
      EXPECT_EQ(Profile(), ProfileText(r.text, m, d, c)) << cs.name;
    else
      EXPECT_EQ(Profile(), cs.profile) << cs.name;
  }
  // Pairs that are not hexadecimal read up to their first other character.
  WriteProfile(ProfileText("1gg1" + stored.substr(4), m, d, c));
  // Each pair reads up to its first non-hex character: "1g" gives 1, that is "01", and "g1" gives
  // 0, that is "00", so the identifier begins "0100".
  EXPECT_EQ(Generate().text, "0100" + stored.substr(4));
}

TEST_F(DeviceIdTest, OlderProfileWithoutConfig5GetsAnIdentifierWithTheBrand) {
  Adapters({{"{A1}", "00-11-22-33-44-55", 6, 1, "PCI\\VEN_8086&DEV_15F3"}});
  Fact("/disks", nlohmann::json::array());
  Fact("/processor/brand", Brand());
  const std::string m = Md5(MacHex()), c = Md5(Brand());
  WriteProfile(ProfileText("00112233445566778899aabbccddeeff", m, "", "", false));
  DeviceIdResult r = Generate();
  // A profile without config5 is replaced by MD5(MAC hex + brand), with no disk text, and
  // rewritten in the new format. The second Generate then reuses it unchanged.
  EXPECT_EQ(r.text, Md5(MacHex() + Brand()));
  EXPECT_EQ(Profile(), ProfileText(r.text, m, "", c));
  // From then on the new profile is reused.
  EXPECT_EQ(Generate().text, r.text);
  EXPECT_EQ(Profile(), ProfileText(r.text, m, "", c));
}

TEST_F(DeviceIdTest, WithoutAProfileFileTheIdentifierComesFromTheHardware) {
  StandardMachine();
  // The local application-data folder blocked by a file: no profile folder.
  const std::string app_data = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData);
  // A file in place of the application-data folder means no profile folder can be made, yet the
  // identifier still comes from the hardware.
  platform::RemoveTree(app_data);
  ASSERT_EQ(platform::WriteFileBytes(app_data, "x"), 0u);
  EXPECT_EQ(Generate().text, Md5(MacHex() + DiskText()));
  platform::DeleteFileAt(app_data);
  // The profile's name taken by a folder: it can be neither opened nor created.
  platform::CreateDirectories(GlobalMgrDbPath());
  EXPECT_EQ(Generate().text, Md5(MacHex() + DiskText()));
  EXPECT_TRUE(platform::IsDirectory(GlobalMgrDbPath()));
  std::string path;
  uint32_t code = 0;
  // OpenGlobalMgrDb reports through code whether it failed, created the file or found it. The
  // folder at the profile path makes it fail; once the folder is removed, the first open creates
  // the file and the second finds it.
  EXPECT_FALSE(OpenGlobalMgrDb(&path, &code).is_open());
  EXPECT_EQ(code, kProfileCreateFailed);
  platform::RemoveTree(GlobalMgrDbPath());
  EXPECT_TRUE(OpenGlobalMgrDb(&path, &code).is_open());
  EXPECT_EQ(code, kProfileCreated);
  EXPECT_EQ(path, GlobalMgrDbPath());
  EXPECT_TRUE(OpenGlobalMgrDb(&path, &code).is_open());
  EXPECT_EQ(code, kProfileExisted);
}

class DeviceIdProcessesTest : public DeviceIdTest {
 protected:
  // The helper is started by a quoted Windows path. It gets the start file, the take-over wait in
  // ms and the finish file as arguments, and its output path through HELPER_OUT.
  std::string Helper() const { return testing_support::BinaryDir() + "/tests/device_id/device_id_helper"; }
  // The helper waits for `start_file` ("-": none), and after answering for `finish_file`.
  platform::Process Start(const std::string& start_file, int takeover_ms, const std::string& out,
                          const std::string& finish_file = "-") {
    platform::StartOptions options;
    options.environment.push_back("HELPER_OUT=" + out);
    platform::Process p;
    EXPECT_EQ(platform::StartProcess("\"" + platform::WindowsPath(Helper()) + "\" \"" + start_file + "\" " +
                                         std::to_string(takeover_ms) + " \"" + finish_file + "\"",
                                     options, &p),
              0u);
    return p;
  }
  nlohmann::json Result(const std::string& out) {
    std::string text;
    platform::ReadFileBytes(platform::WindowsPath(out), text);
    return base::ParseJsonOrDiscarded(text);
  }
  std::string Out(int i) const { return platform::MachineRoot() + "/out" + std::to_string(i) + ".json"; }
};

TEST_F(DeviceIdProcessesTest, EightProcessesStartedTogetherAgreeAndOneGenerates) {
  StandardMachine();
  const std::string start = platform::MachineRoot() + "/start";
  const std::string finish = platform::MachineRoot() + "/finish";
  std::vector<platform::Process> processes;
  // All eight wait on the same start file, so their elections race. The finish file keeps each one
  // running, holding the shared section, until every one has written its answer, so no process
  // exits early and leaves a later one to start alone.
  for (int i = 0; i < 8; ++i) processes.push_back(Start(start, 10000, Out(i), finish));
  ASSERT_EQ(platform::WriteFileBytes(platform::WindowsPath(start), "go"), 0u);
  // All eight run together until every one has answered.
  std::vector<nlohmann::json> results;
  for (int i = 0; i < 8; ++i) results.push_back(base::ParseJsonOrDiscarded(probe_tests::WaitForFile(Out(i))));
  ASSERT_EQ(platform::WriteFileBytes(platform::WindowsPath(finish), "done"), 0u);
  std::set<std::string> ids;
  int generated = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(processes[i].Wait(30000), 0u);
    EXPECT_EQ(processes[i].ExitCode(), 0u);
    const auto& r = results[i];
    ASSERT_TRUE(r.is_object()) << i;
    ids.insert(r["id"].get<std::string>());
    generated += r["generated"].get<bool>() ? 1 : 0;
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids.begin(), Md5(MacHex() + DiskText()));
  // Exactly one process computed the identifier; the other seven copied it from the section.
  EXPECT_EQ(generated, 1);

  // A later run (the section gone with its processes) finds the same identifier again,
  // through the profile and, without it, through the unchanged hardware.
  platform::Process again = Start("-", 10000, Out(8));
  ASSERT_EQ(again.Wait(30000), 0u);
  EXPECT_EQ(Result(Out(8))["id"], *ids.begin());
  platform::DeleteFileAt(GlobalMgrDbPath());
  platform::Process fresh = Start("-", 10000, Out(9));
  ASSERT_EQ(fresh.Wait(30000), 0u);
  EXPECT_EQ(Result(Out(9))["id"], *ids.begin());
}

TEST_F(DeviceIdProcessesTest, AGeneratorThatDiedOrHangsIsTakenOver) {
  StandardMachine();
  // Holding the helper's section keeps it alive, as a running process of the image would.
  platform::SharedMemory section;
  // The test's own handle keeps the helper's section alive between the helper runs, so state set
  // here is what the next helper sees.
  ASSERT_EQ(platform::OpenImageSharedSection(".ZvmGuid", sizeof(SharedDeviceGuid), Helper(), &section), 0u);
  auto* guid = static_cast<SharedDeviceGuid*>(section.data());

  // Left at "computing" by a process that is gone: taken over at once, not after the wait.
  platform::Process dead;
  // Started with no arguments, the helper returns 2 at once, which gives a process id that is sure
  // to be gone.
  ASSERT_EQ(platform::StartProcess("\"" + platform::WindowsPath(Helper()) + "\"", {}, &dead), 0u);
  dead.Wait(10000);
  guid->owner_pid = dead.Id();
  dead.Close();
  guid->state = kDeviceGuidComputing;
  auto begin = std::chrono::steady_clock::now();
  // The 60 s take-over wait would not pass within the 20 s check, so a quick answer shows that the
  // dead owner was detected.
  platform::Process p = Start("-", 60000, Out(0));
  ASSERT_EQ(p.Wait(30000), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  auto r = Result(Out(0));
  EXPECT_EQ(r["id"], Md5(MacHex() + DiskText()));
  EXPECT_EQ(r["generated"], true);
  EXPECT_EQ(guid->state, kDeviceGuidReady);

  // Left by a process that still runs (this one) but never finishes: taken over after the wait.
  guid->state = kDeviceGuidComputing;
  // Owner is this live process and the identifier is zeroed, so the helper must wait the 300 ms
  // and then generate, which the elapsed-time check confirms.
  guid->owner_pid = platform::CurrentProcessId();
  std::memset(guid->id, 0, sizeof guid->id);
  begin = std::chrono::steady_clock::now();
  p = Start("-", 300, Out(1));
  ASSERT_EQ(p.Wait(30000), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  r = Result(Out(1));
  EXPECT_EQ(r["id"], Md5(MacHex() + DiskText()));
  EXPECT_EQ(r["generated"], true);

  // Ready: copied, never generated again.
  p = Start("-", 300, Out(2));
  ASSERT_EQ(p.Wait(30000), 0u);
  EXPECT_EQ(Result(Out(2))["generated"], false);
}

TEST_F(DeviceIdTest, ThreadsOfOneProcessShareOneIdentifier) {
  StandardMachine();
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // The eight threads call InitDeviceId at once; all must get the same text, and repeated calls
  // return a reference to the same string.
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = InitDeviceId(); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(&InitDeviceId(), &InitDeviceId());
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{32}")));
}

}  // namespace
