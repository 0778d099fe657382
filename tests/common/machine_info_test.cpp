/*
 * Checks the machine-information probes against faked system state: the OS description, the memory
 * and performance-mode rows, GPU id parsing and enumeration, the WMI string query and the nine
 * collected rows. Each test sets facts through the fixture's Fact and writes registry values, then
 * compares what the probe returns with literal expectations. The WMI test reads ComInitCount after
 * each call, so every query must undo its own COM initialization.
 */
#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "platform/registry/registry.h"
#include "platform/wmi/wmi.h"
#include "src/base/registry/registry.h"
#include "src/common/graphics/graphic_info_detector.h"
#include "src/common/machine_info/machine_info.h"
#include "src/product_env/product_env.h"
#include "tests/common/probe_fixture.h"

namespace {

using probe_tests::ProbeTest;

class MachineInfoTest : public ProbeTest {
 protected:
  // Writes under the HKLM CurrentVersion key, where the OS description looks up DisplayVersion and
  // ReleaseId.
  void CurrentVersion(const char* name, const std::string& value) {
    base::WriteRegString(platform::RegHive::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         name, value);
  }
};

// The table sets the naming rules. With major 10, a build of 22000 or more is named 11 and 21999
// stays 10. Versions 6.1, 6.2 and 6.3 become 7, 8 and 8.1, while 6.0 and 5.1 leave the name empty.
// DisplayVersion wins over ReleaseId, and with neither the string ends in a bare space. ARM64
// drops the bitness word and its space.
TEST_F(MachineInfoTest, OperatingSystemDescriptionTable) {
  struct Case {
    const char* name;
    int major, minor, build;
    const char* arch;
    const char* display;
    const char* release;
    const char* expected;
  } cases[] = {
      {"11 x64", 10, 0, 22631, "x64", "23H2", "2009", "Microsoft Windows 11 64位 23H2"},
      {"10 x64 release id", 10, 0, 19045, "x64", nullptr, "2009", "Microsoft Windows 10 64位 2009"},
      {"10 build 21999", 10, 0, 21999, "x64", "21H2", nullptr, "Microsoft Windows 10 64位 21H2"},
      {"7 x86 bare", 6, 1, 7601, "x86", nullptr, nullptr, "Microsoft Windows 7 32位 "},
      {"8.1", 6, 3, 9600, "x64", nullptr, nullptr, "Microsoft Windows 8.1 64位 "},
      {"8", 6, 2, 9200, "x64", nullptr, nullptr, "Microsoft Windows 8 64位 "},
      {"vista", 6, 0, 6002, "x86", nullptr, nullptr, "Microsoft Windows  32位 "},
      {"10 on arm64", 10, 0, 22000, "ARM64", "21H2", nullptr, "Microsoft Windows 11 21H2"},
      {"unknown major", 5, 1, 2600, "x86", nullptr, nullptr, "Microsoft Windows  32位 "},
  };
  for (const auto& c : cases) {
    Fact("/os", {{"major", c.major}, {"minor", c.minor}, {"build", c.build}, {"native_architecture", c.arch}});
    // Deleting the whole key first stops one case's DisplayVersion or ReleaseId from carrying over
    // into a later case that sets neither.
    base::DeleteRegKeyTree(platform::RegHive::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    if (c.display) CurrentVersion("DisplayVersion", c.display);
    if (c.release) CurrentVersion("ReleaseId", c.release);
    EXPECT_EQ(GetOsDescription(), c.expected) << c.name;
  }
}

TEST(MachineRows, MemoryAndPerformanceLabels) {
  const uint64_t gib = uint64_t{1} << 30;
  // Available memory is rounded down and total memory up: 15.9 GiB available shows 15 and 31.7 GiB
  // total shows 32. The single byte of total below shows as 1GB, and a total of 0 gives an empty
  // row whatever is available.
  EXPECT_EQ(FormatMemoryRow(gib * 159 / 10, gib * 317 / 10), "15GB（可用）/ 32GB（总内存）");
  EXPECT_EQ(FormatMemoryRow(gib * 8, gib * 16), "8GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(FormatMemoryRow(0, 1), "0GB（可用）/ 1GB（总内存）");
  EXPECT_EQ(FormatMemoryRow(gib, 0), "");

  testing_support::ScopedMachineRoot machine;
  const char* key = "SOFTWARE\\Veltrix\\Morvane\\Settings\\Common";
  EXPECT_EQ(GetPerformanceModeLabel(), "");
  const char* labels[] = {"高", "中", "低", "自定义", ""};
  // QWORD values 0 to 3 select the four labels; 4 is out of range and gives an empty label.
  for (uint64_t v = 0; v < 5; ++v) {
    platform::RegWriteQword(platform::RegHive::kCurrentUser, key, "PerformanceMode", v);
    EXPECT_EQ(GetPerformanceModeLabel(), labels[v]) << v;
  }
  platform::RegWriteDword(platform::RegHive::kCurrentUser, key, "PerformanceMode", 3);
  EXPECT_EQ(GetPerformanceModeLabel(), "");  // a REG_DWORD is not the setting
}

// Extraction keeps the hex digits as written, so 73bf stays lowercase, and gives "" when a field
// lacks four hex digits, as in VEN_QCOM, VEN_12 or DEV_XYZW. Classification does not follow the
// extracted id: with two VEN_ fields the id is the first, 8086, yet the class is 3. VEN_QCOM still
// classifies as 4.
TEST(MachineRows, HardwareIdentifierTable) {
  struct Case {
    const char* id;
    int32_t vendor;
    const char* ven;
    const char* dev;
  } cases[] = {
      {"PCI\\VEN_10DE&DEV_2504&SUBSYS_39761462&REV_A1", 3, "10DE", "2504"},
      {"PCI\\VEN_1002&DEV_73bf", 2, "1002", "73bf"},
      {"PCI\\VEN_8086&DEV_4680&SUBSYS_30508086", 1, "8086", "4680"},
      {"ACPI\\VEN_QCOM&DEV_0C36", 4, "", "0C36"},
      {"PCI\\VEN_5143&DEV_0600", 4, "5143", "0600"},
      {"PCI\\VEN_8086&VEN_10DE", 3, "8086", ""},
      {"ROOT\\BasicDisplay", 0, "", ""},
      {"PCI\\VEN_12&DEV_XYZW", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyGpuVendorId(c.id), c.vendor) << c.id;
    EXPECT_EQ(ExtractVendorId(c.id), c.ven) << c.id;
    EXPECT_EQ(ExtractDeviceId(c.id), c.dev) << c.id;
  }
}

// An adapter may carry a hardware_ids list or a single hardware_id. Its driver_key is resolved
// below the Class key, so only 0000 gets DriverDate and DriverVersion here.
TEST_F(MachineInfoTest, DisplayAdaptersWithTheirDriversFromTheClassKeys) {
  Fact("/display_adapters",
       {{{"description", "NVIDIA GeForce RTX 3060"},
         {"hardware_ids", {"PCI\\VEN_10DE&DEV_2504&SUBSYS_39761462&REV_A1", "PCI\\VEN_10DE&DEV_2504"}},
         {"driver_key", "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000"}},
        {{"description", "Intel(R) UHD Graphics 770"},
         {"hardware_id", "PCI\\VEN_8086&DEV_4680"},
         {"driver_key", "{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"}},
        {{"hardware_id", "ROOT\\BasicDisplay"}}});
  const std::string cls = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
  base::WriteRegString(platform::RegHive::kLocalMachine, cls + "\\0000", "DriverDate", "11-30-2023");
  base::WriteRegString(platform::RegHive::kLocalMachine, cls + "\\0000", "DriverVersion", "31.0.15.4633");
  auto gpus = EnumerateGpus();
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].vendor, 3);
  EXPECT_EQ(gpus[0].vendor_id, "10DE");
  EXPECT_EQ(gpus[0].device_id, "2504");
  EXPECT_EQ(gpus[0].driver_date, "11-30-2023");
  EXPECT_EQ(gpus[0].driver_version, "31.0.15.4633");
  EXPECT_EQ(gpus[1].vendor, 1);
  EXPECT_EQ(gpus[1].driver_date, "");  // its driver key holds nothing
  EXPECT_EQ(gpus[2].description, "");  // a device without a description is still listed
  // Each adapter appears as description(driver date), joined by newlines with none after the last,
  // so the bare third adapter becomes "()".
  EXPECT_EQ(GetGpuSummary(), "NVIDIA GeForce RTX 3060(11-30-2023)\nIntel(R) UHD Graphics 770()\n()");

  // A description too long for the 4096-byte property buffer is not read.
  Fact("/display_adapters", {{{"description", std::string(2048, 'd')}, {"hardware_id", "PCI\\VEN_1002&DEV_0001"}}});
  gpus = EnumerateGpus();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].description, "");
  // Dropping the description does not stop classification; the vendor still comes from the
  // hardware id.
  EXPECT_EQ(gpus[0].vendor, 2);

  // When the device enumeration fails there are no adapters, and the summary is empty rather than
  // "()".
  Fact("/fail/setupdi_get_class_devs", true);
  EXPECT_TRUE(EnumerateGpus().empty());
  EXPECT_EQ(GetGpuSummary(), "");
}

// Only the first object's property is returned ("second" is ignored), cut at an embedded NUL: the
// 18-byte board name ends after 13 bytes. A missing property, an unknown class, an empty result
// set or a non-string value all give nullopt.
TEST_F(MachineInfoTest, WmiStringIsTheFirstObjectsPropertyAndBalancesCom) {
  Fact("/wmi/ROOT\\CIMV2/Win32_Processor", {{{"Name", "Intel(R) Core(TM) i7-12700"}}, {{"Name", "second"}}});
  Fact("/wmi/ROOT\\CIMV2/Win32_BaseBoard", {{{"Product", std::string("PRIME B660M-A\0tail", 18)}}});
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_Processor", "Name"), "Intel(R) Core(TM) i7-12700");
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_BaseBoard", "Product"), "PRIME B660M-A");
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_BaseBoard", "Missing"), std::nullopt);
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_NoSuchClass", "Name"), std::nullopt);
  Fact("/wmi/ROOT\\CIMV2/Win32_Processor", nlohmann::json::array());
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_Processor", "Name"), std::nullopt);
  Fact("/wmi/ROOT\\CIMV2/Win32_Processor", {{{"Name", 7}}});
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_Processor", "Name"), std::nullopt);  // not a string
  EXPECT_EQ(WmiValueOrEmpty(std::nullopt), "");
  EXPECT_EQ(platform::ComInitCount(), 0);

  // The calling thread's apartment may already exist (the UI thread's): it is kept.
  ASSERT_EQ(platform::CoInitializeEx(platform::ComApartment::kApartmentThreaded), 0u);
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_BaseBoard", "Product"), "PRIME B660M-A");
  // The count is still the test's own 1: the query used the existing single-threaded apartment and
  // left it in place.
  EXPECT_EQ(platform::ComInitCount(), 1);
  platform::CoUninitialize();
  // A multithreaded apartment on the thread refuses the single-threaded one: no value.
  ASSERT_EQ(platform::CoInitializeEx(platform::ComApartment::kMultithreaded), 0u);
  // An existing multithreaded apartment makes the query fail, and the count stays at the test's 1.
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_BaseBoard", "Product"), std::nullopt);
  EXPECT_EQ(platform::ComInitCount(), 1);
  platform::CoUninitialize();

  // Each failing step is switched on alone and cleared by the null fact before the next. Whichever
  // step fails, the query gives nullopt and COM is left uninitialized.
  for (const char* s : {"/fail/co_initialize", "/fail/wbem_locator", "/fail/wbem_connect",
                        "/fail/wbem_proxy_blanket", "/fail/wbem_exec_query", "/fail/wbem_get"}) {
    Fact(s, true);
    EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_BaseBoard", "Product"), std::nullopt) << s;
    EXPECT_EQ(platform::ComInitCount(), 0) << s;
    Fact(s, nullptr);
  }
  Fact("/wmi/fail_next_after", 0);
  EXPECT_EQ(WmiQueryString("SELECT * FROM Win32_BaseBoard", "Product"), std::nullopt);
}

// The second collection breaks COM, the memory status and the adapter enumeration, and removes
// PerformanceMode, yet still gives nine rows.
TEST_F(MachineInfoTest, NineRowsInOrderEvenWhenEverySourceFails) {
  Fact("/os", {{"major", 10}, {"minor", 0}, {"build", 22631}, {"native_architecture", "x64"}});
  CurrentVersion("DisplayVersion", "23H2");
  Fact("/wmi/ROOT\\CIMV2/Win32_Processor", {{{"Name", "CPU X"}}});
  Fact("/wmi/ROOT\\CIMV2/Win32_BaseBoard", {{{"Product", "Board Y"}}});
  Fact("/memory", {{"total_bytes", uint64_t{16} << 30}, {"available_bytes", uint64_t{6} << 30}});
  Fact("/display_adapters", {{{"description", "GPU Z"}}});
  // The process's graphics record, loaded at its first use (perhaps by an earlier test).
  base::WriteRegString(platform::RegHive::kLocalMachine, EnvKey() + "\\GraphicInfo\\MorvaneAssistant.exe",
                       "OpenglVersion", "4.6");
  platform::RegWriteQword(platform::RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane\\Settings\\Common",
                          "PerformanceMode", 1);
  auto rows = CollectMachineInfo();
  const std::string folder = ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, false);
  std::vector<MachineInfoRow> expected = {
      {"操作系统", "Microsoft Windows 11 64位 23H2"}, {"CPU型号", "CPU X"}, {"主板", "Board Y"},
      {"内存", "6GB（可用）/ 16GB（总内存）"}, {"显卡型号", "GPU Z()"},
      {"OpenGL版本", GraphicInfoDetector::Instance().OpenglVersion},
      {"拾光盒版本", ProductEnv::Instance().GetMainVersion()}, {"拾光盒路径", folder}, {"性能配置", "中"}};
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(platform::IsDirectory(folder));

  for (const char* s : {"/fail/co_initialize", "/fail/memory_status", "/fail/setupdi_get_class_devs"})
    Fact(s, true);
  platform::RegDeleteValue(platform::RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane\\Settings\\Common",
                           "PerformanceMode");
  rows = CollectMachineInfo();
  ASSERT_EQ(rows.size(), 9u);
  // Rows 1 and 2 come from WMI and fail with COM. Row 3 fails with the memory status, row 4 with
  // the enumeration, and row 8 with the removed value.
  EXPECT_EQ(rows[1].second, "");
  EXPECT_EQ(rows[2].second, "");
  EXPECT_EQ(rows[3].second, "");
  EXPECT_EQ(rows[4].second, "");
  EXPECT_EQ(rows[8].second, "");
}

}  // namespace
