/*
 * Tests cover security-product detection. Display names are turned into a flag sum, a
 * case-insensitive substring test is checked, and antivirus display names are enumerated through
 * the WMI SecurityCenter2 class. The sum is stored as SecuritySoftwareType under the product's
 * HKLM key and read back. WMI rows and the failure of each COM/WMI step are set through fixture
 * facts. The store process alone computes and stores the value; other processes only read it.
 */
#include <gtest/gtest.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/registry/registry.h"
#include "platform/wmi/wmi.h"
#include "src/base/registry/registry.h"
#include "src/common/security/security_software.h"
#include "tests/common/probe_fixture.h"

namespace {

using probe_tests::ProbeTest;

class SecuritySoftwareTest : public ProbeTest {
 protected:
  // Publishes one WMI row per name, each carrying only displayName.
  void Products(const std::vector<std::string>& names) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& n : names) rows.push_back({{"displayName", n}});
    Fact("/wmi/ROOT\\SecurityCenter2/AntiVirusProduct", rows);
  }
};

// Each name fragment owns one decimal digit (1, 10, 100, 1000, 10000), and a digit is set at most
// once. So two names sharing a fragment give 10, not 20, and five names hitting five fragments
// give 11111. A name holding two fragments counts only the first in search order, and an empty
// name adds nothing.
TEST(SecurityFlags, EachProductCountsOnceAndANameForTheFirstFragmentFound) {
  struct Case {
    std::vector<std::string> names;
    int32_t sum;
  } cases[] = {
      {{}, 0},
      {{"360安全卫士", "360杀毒"}, 10},
      {{"火绒安全软件"}, 10000},
      {{"Windows Defender"}, 0},
      {{"360与火绒联合版"}, 10},  // "360" is searched before "火绒"
      {{"瑞星杀毒", "金山毒霸", "卫峰", "360", "火绒"}, 11111},
      {{"金山瑞星"}, 1000},        // "瑞星" comes first in the search order
      {{"", "卫峰"}, 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Bracketing each name keeps empty names visible in the failure message.
    for (const auto& n : c.names) shown += "[" + n + "]";
    EXPECT_EQ(SumSecurityProductFlags(c.names), c.sum) << shown;
  }
}

// Only ASCII A-Z are case-folded, an empty needle always matches, and non-ASCII letters compare
// byte for byte.
TEST(SecurityFlags, IContainsFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(IContains("MorvaneStore.exe", "morvanestore.EXE"));
  EXPECT_TRUE(IContains("C:\\x\\MORVANESTORE.EXE.bak", "MorvaneStore.exe"));
  EXPECT_TRUE(IContains("anything", ""));
  EXPECT_FALSE(IContains("MorvaneStor.exe", "MorvaneStore.exe"));
  EXPECT_FALSE(IContains("ÄBC", "äbc"));  // only A-Z are folded
}

// Rows whose displayName is empty, null or absent are skipped, and the rest keep their order. A
// COM init count of 0 afterwards shows that initialisation was undone.
TEST_F(SecuritySoftwareTest, EnumerationGivesDisplayNamesInOrderAndSkipsEmptyOnes) {
  Fact("/wmi/ROOT\\SecurityCenter2/AntiVirusProduct",
       nlohmann::json::array({{{"displayName", "火绒"}}, {{"displayName", ""}}, {{"productState", 1}},
                              {{"displayName", nullptr}}, {{"displayName", "360"}}}));
  AntivirusProducts p = EnumAntivirusProducts();
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.names, (std::vector<std::string>{"火绒", "360"}));
  EXPECT_EQ(platform::ComInitCount(), 0);
}

// Every COM/WMI step failing in turn must give ok=false and no names, leave COM balanced, and
// store no value.
TEST_F(SecuritySoftwareTest, EveryFailingStepFailsTheEnumerationAndStoresNothing) {
  Products({"360"});
  const char* switches[] = {"/fail/co_initialize",  "/fail/co_initialize_security", "/fail/wbem_locator",
                            "/fail/wbem_connect",   "/fail/wbem_proxy_blanket",     "/fail/wbem_exec_query"};
  for (const char* s : switches) {
    Fact(s, true);
    AntivirusProducts p = EnumAntivirusProducts();
    EXPECT_FALSE(p.ok) << s;
    EXPECT_TRUE(p.names.empty()) << s;
    EXPECT_EQ(platform::ComInitCount(), 0) << s;
    ComputeSecuritySoftwareType();
    EXPECT_FALSE(HklmQword(BaseKey(), "SecuritySoftwareType")) << s;
    // Turning the switch off again keeps exactly one step failing per iteration.
    Fact(s, false);
  }
  // Failing after the first object: what was gathered is not taken as the whole list.
  Products({"360", "火绒"});
  Fact("/wmi/fail_next_after", 1);
  EXPECT_FALSE(EnumAntivirusProducts().ok);
  ComputeSecuritySoftwareType();
  EXPECT_FALSE(HklmQword(BaseKey(), "SecuritySoftwareType"));
}

// 10 + 10000 = 10010 for the two names. A failed enumeration leaves it untouched, while a
// successful empty one overwrites it with 0.
TEST_F(SecuritySoftwareTest, AFailedEnumerationLeavesTheStoredAnswer) {
  Products({"360", "火绒"});
  ComputeSecuritySoftwareType();
  EXPECT_EQ(HklmQword(BaseKey(), "SecuritySoftwareType"), 10010);
  Fact("/fail/wbem_connect", true);
  ComputeSecuritySoftwareType();
  EXPECT_EQ(HklmQword(BaseKey(), "SecuritySoftwareType"), 10010);
  // A machine without any product stores 0 when the enumeration worked.
  Fact("/fail/wbem_connect", false);
  Products({});
  ComputeSecuritySoftwareType();
  EXPECT_EQ(HklmQword(BaseKey(), "SecuritySoftwareType"), 0);
}

// In this test process, which is not the store, the getter computes nothing. A 0 answer is not
// cached, so the next call reads 1010. After that the value is held, and a later write of 10000 is
// not seen.
TEST_F(SecuritySoftwareTest, GetterReadsTheStoredValueAndKeepsItOnceFound) {
  // Not the store: nothing is computed, and 0 is not kept.
  EXPECT_EQ(GetSecuritySoftwareType(), 0);
  EXPECT_FALSE(HklmQword(BaseKey(), "SecuritySoftwareType"));
  base::WriteRegDword(platform::RegHive::kLocalMachine, BaseKey(), "SecuritySoftwareType", 1010);
  EXPECT_EQ(GetSecuritySoftwareType(), 1010);
  base::WriteRegDword(platform::RegHive::kLocalMachine, BaseKey(), "SecuritySoftwareType", 10000);
  EXPECT_EQ(GetSecuritySoftwareType(), 1010);  // read once, kept for the process
}

// A non-store process gets 0 and writes nothing. The store's WMI query is then held while the hold
// file exists, which shows its first getter answer does not wait for the computation.
TEST_F(SecuritySoftwareTest, OnlyTheStoreProcessComputesTheNumber) {
  Products({"360安全卫士", "火绒安全"});
  const std::string other = Place("tests/common/probes_helper", "C:\\Program Files\\Veltrix\\Morvane\\Morvane.exe");
  auto j = RunHelper(other, {"security"});
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["first"], 0);
  EXPECT_FALSE(HklmQword(BaseKey(), "SecuritySoftwareType"));

  // The store's computation is held until its first answer is in: that answer cannot have
  // waited for it.
  const std::string hold = "C:\\security-query-held";
  ASSERT_EQ(platform::WriteFileBytes(hold, ""), 0u);
  Fact("/wmi/held_while", hold);
  const std::string store = Place("tests/common/probes_helper", "C:\\Program Files\\Veltrix\\Morvane\\MorvaneStore.exe");
  j = RunHelper(store, {"security", "wait", hold});
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["first"], 0);  // the getter does not wait for the computation
  EXPECT_EQ(j["second"], 10010);
  EXPECT_EQ(HklmQword(BaseKey(), "SecuritySoftwareType"), 10010);

  // Every process then reads what the store stored.
  j = RunHelper(other, {"security"});
  // A separate process run afterwards reads the stored sum straight away.
  EXPECT_EQ(j["first"], 10010);
}

}  // namespace
