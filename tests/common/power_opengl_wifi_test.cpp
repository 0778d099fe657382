/*
 * Checks three probes against faked system state: the power record that GetPowerStatus fills from
 * the power fact, the OpenGL checker whose exit code is stored in the registry, and the SSID read
 * through the WLAN calls. The OpenGL tests count checker launches from a file in the machine root
 * and read the stored result from the Env key. The background case runs the probes helper as
 * separate processes because the result is kept once per process. The Wi-Fi tests also check that
 * the session handle closes and that each failing call is logged with its code.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "src/base/registry/registry.h"
#include "src/common/opengl_check/opengl_check.h"
#include "src/common/power/power_status.h"
#include "src/common/wifi_helper/wifi_helper.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"
#include "tests/common/probe_fixture.h"

namespace {

using probe_tests::ProbeTest;

// An unknown battery flag (255), or no fields at all, means no battery at full level on mains. On
// mains the remaining seconds are the full-charge time: 0 when full and -1 when unknown. On
// battery they are the battery life time, and 0xFFFFFFFF gives -1. The saver follows
// system_status_flag, and an unknown line status (255) still counts as mains.
TEST(PowerStatusTable, SystemStatusBecomesTheRecord) {
  testing_support::ScopedMachineRoot machine;
  struct Case {
    const char* name;
    nlohmann::json power;  // null: the status cannot be read
    bool on_ac, saver, has_battery;
    double level, seconds;
    int32_t ac_line;
  } cases[] = {
      {"desktop", nlohmann::json::object(), true, false, false, 1.0, 0, 1},
      {"battery flag unknown", {{"battery_flag", 255}, {"battery_life_percent", 255}}, true, false, false, 1.0, 0, 1},
      {"ac unknown", {{"ac_line_status", 255}, {"battery_flag", 1}, {"battery_life_percent", 50},
                      {"battery_full_life_time", 7200}}, true, false, true, 0.5, 7200, 255},
      {"full on ac", {{"ac_line_status", 1}, {"battery_flag", 8}, {"battery_life_percent", 100},
                      {"battery_life_time", 9000}, {"battery_full_life_time", 9000}}, true, false, true, 1.0, 0, 1},
      {"80% on ac", {{"ac_line_status", 1}, {"battery_flag", 8}, {"battery_life_percent", 80},
                     {"battery_life_time", 5000}, {"battery_full_life_time", 9000}}, true, false, true, 0.8, 9000, 1},
      {"on battery", {{"ac_line_status", 0}, {"battery_flag", 0}, {"battery_life_percent", 40},
                      {"system_status_flag", 1}, {"battery_life_time", 3600}}, false, true, true, 0.4, 3600, 0},
      {"on battery, time unknown", {{"ac_line_status", 0}, {"battery_flag", 2}, {"battery_life_percent", 10},
                                    {"battery_life_time", 0xFFFFFFFF}}, false, false, true, 0.1, -1, 0},
      {"80% on ac, full time unknown", {{"ac_line_status", 1}, {"battery_flag", 0}, {"battery_life_percent", 80}},
       true, false, true, 0.8, -1, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetFact("/power", c.power));
    PowerStatus s;
    // GetPowerStatus must not change this field; it is checked to be 7 after every case.
    s.power_strategy = 7;
    GetPowerStatus(s);
    EXPECT_EQ(s.on_ac, c.on_ac) << c.name;
    EXPECT_EQ(s.battery_saver, c.saver) << c.name;
    EXPECT_EQ(s.has_battery, c.has_battery) << c.name;
    EXPECT_DOUBLE_EQ(s.level, c.level) << c.name;
    EXPECT_DOUBLE_EQ(s.remaining_seconds, c.seconds) << c.name;
    EXPECT_EQ(s.ac_line_status, c.ac_line) << c.name;
    EXPECT_EQ(s.power_strategy, 7) << c.name;
  }
  // Unreadable: mains power and a full level; the rest as the caller gave it.
  ASSERT_TRUE(platform::SetFact("/fail/power_status", true));
  PowerStatus s;
  s.on_ac = false;
  s.level = 0.3;
  s.remaining_seconds = 12;
  s.has_battery = true;
  GetPowerStatus(s);
  EXPECT_TRUE(s.on_ac);
  EXPECT_DOUBLE_EQ(s.level, 1.0);
  // The caller's 12 seconds are reset to 0 and the line status reads 255, while has_battery keeps
  // the caller's true.
  EXPECT_DOUBLE_EQ(s.remaining_seconds, 0);
  EXPECT_EQ(s.ac_line_status, 255);
  EXPECT_TRUE(s.has_battery);
}

// Places the built checker in the main client folder and reads back the launch count and the
// stored result.
class OpenglCheckTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    folder_ = ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, true);
    checker_ = platform::JoinPath(folder_, "opengl_checker.exe");
  }
  void PlaceChecker() { Place("peers/opengl_checker/opengl_checker.exe", checker_); }
  // Counts newline characters in opengl_checker_runs.txt and takes each line as one checker
  // launch. A missing file leaves the text empty and counts 0.
  int Runs() const {
    std::string s;
    platform::ReadFileBytes(platform::WindowsPath(platform::MachineRoot() + "/opengl_checker_runs.txt"), s);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  std::optional<int64_t> Stored() const { return HklmQword(EnvKey(), "OpenglDemoResult"); }
  void Store(int64_t v) {
    base::WriteRegDword(platform::RegHive::kLocalMachine, EnvKey(), "OpenglDemoResult", static_cast<uint64_t>(v));
  }
  std::string folder_, checker_;
};

// The exit code is both returned and stored, and GetOpenglDemoResult then reads the stored value.
TEST_F(OpenglCheckTest, CheckerRunsWhenDueAndItsExitCodeIsStored) {
  PlaceChecker();
  Fact("/opengl_checker/exit_code", 3);
  EXPECT_EQ(RunOpenglChecker(), 3);
  EXPECT_EQ(Stored(), 3);
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(GetOpenglDemoResult(), 3);

  // A stored 0 stops it.
  Store(0);
  // A stored 0 is returned as is, and no launch is added.
  EXPECT_EQ(RunOpenglChecker(), 0);
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(GetOpenglDemoResult(), 0);
}

// Each way of failing to start returns 0 and leaves the registry value unset.
TEST_F(OpenglCheckTest, ACheckerThatDidNotRunStoresNothing) {
  EXPECT_EQ(RunOpenglChecker(), 0);  // missing
  EXPECT_FALSE(Stored());
  // Present but no program: the launch error is not taken for the checker's answer.
  ASSERT_EQ(platform::WriteFileBytes(checker_, "not a program"), 0u);
  EXPECT_EQ(RunOpenglChecker(), 0);
  EXPECT_FALSE(Stored());
  // A folder of that name cannot be started either.
  platform::DeleteFileAt(checker_);
  platform::CreateDirectoryOne(checker_);
  EXPECT_EQ(RunOpenglChecker(), 0);
  EXPECT_FALSE(Stored());
}

// The helper runs under the main program's name in its install folder. With nothing stored, the
// first process gets kOpenglDemoResultAbsent at once while a background thread runs the checker,
// and its four extra callers share that single launch.
TEST_F(OpenglCheckTest, FirstProcessAsksTheCheckerInTheBackgroundAndTheNextReadsItsAnswer) {
  PlaceChecker();
  Fact("/opengl_checker/exit_code", 2);
  const std::string helper = Place("tests/common/probes_helper", "C:\\Program Files\\Veltrix\\Morvane\\Morvane.exe");
  auto first = RunHelper(helper, {"opengl"});
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["first"], kOpenglDemoResultAbsent);  // nothing stored yet: not waited for
  EXPECT_EQ(first["thread_result"], 2);
  EXPECT_EQ(first["after"], 2);
  EXPECT_EQ(Runs(), 1);  // one checker for all the callers

  auto second = RunHelper(helper, {"opengl"});
  // A second process takes the stored 2, and none of its callers sees an absent answer.
  EXPECT_EQ(second["first"], 2);
  EXPECT_EQ(second["absent_answers"], 0);
  EXPECT_EQ(Runs(), 1);

  // A stored -10240 counts as absent: the checker runs again.
  Store(kOpenglDemoResultAbsent);
  auto third = RunHelper(helper, {"opengl"});
  EXPECT_EQ(third["first"], kOpenglDemoResultAbsent);
  EXPECT_EQ(third["after"], 2);
  EXPECT_EQ(Runs(), 2);
}

class WifiTest : public ProbeTest {};

// The SSID comes from the last connected interface whose query succeeds. A failed query on Second
// falls back to First, but an empty SSID on the last interface wins over First. Invalid UTF-8
// becomes U+FFFD (EF BF BD), and a 40-byte SSID is cut to 32 bytes.
TEST_F(WifiTest, SsidOfTheLastConnectedInterfaceWhoseConnectionCouldBeRead) {
  struct Case {
    const char* name;
    nlohmann::json wifi;
    std::string ssid;
  } cases[] = {
      {"no wifi facts", nullptr, ""},
      {"service down", {{"fail_open", 1062}}, ""},
      {"enumeration fails", {{"fail_enum", 5}}, ""},
      {"no interface", {{"interfaces", nlohmann::json::array()}}, ""},
      {"disconnected", {{"interfaces", {{{"state", "disconnected"}, {"ssid", "Home"}}}}}, ""},
      {"one", {{"interfaces", {{{"state", "connected"}, {"ssid", "Home"}}}}}, "Home"},
      {"two connected", {{"interfaces", {{{"state", "connected"}, {"ssid", "First"}},
                                         {{"state", "connected"}, {"ssid", "Second"}}}}}, "Second"},
      {"later query fails", {{"interfaces", {{{"state", "connected"}, {"ssid", "First"}},
                                             {{"state", "connected"}, {"ssid", "Second"}, {"fail_query", 5}}}}}, "First"},
      {"chinese", {{"interfaces", {{{"state", "connected"}, {"ssid", "咖啡馆"}}}}}, "咖啡馆"},
      {"invalid utf-8", {{"interfaces", {{{"state", "connected"}, {"ssid_hex", "41ff42"}}}}}, "A\xEF\xBF\xBD" "B"},
      {"empty ssid", {{"interfaces", {{{"state", "connected"}, {"ssid", "First"}}, {{"state", "connected"}, {"ssid", ""}}}}}, ""},
      {"32 bytes at most", {{"interfaces", {{{"state", "connected"}, {"ssid", std::string(40, 'w')}}}}}, std::string(32, 'w')},
  };
  for (const auto& c : cases) {
    Fact("/wifi", c.wifi);
    EXPECT_EQ(GetWifiParam(), c.ssid) << c.name;
    // WifiSsid must agree with GetWifiParam, and after Release its handle must be closed in every
    // case, failing ones included.
    WlanSession session = WifiSsid();
    EXPECT_EQ(session.ssid, c.ssid) << c.name;
    session.Release();
    EXPECT_FALSE(session.handle.open) << c.name;
  }
}

TEST_F(WifiTest, FailuresAreLoggedWithTheirCodes) {
  FileLogger::Instance().Start("probes_wifi", std::ios::trunc);
  Fact("/wifi", {{"fail_open", 1062}});
  GetWifiParam();
  Fact("/wifi", {{"fail_enum", 5}});
  GetWifiParam();
  Fact("/wifi", {{"interfaces", {{{"state", "connected"}, {"fail_query", 87}}}}});
  GetWifiParam();
  FileLogger::Instance().Stop();
  std::string log;
  // The log is read from temp subdir 0 under the name given to Start, with a .log suffix.
  platform::ReadFileBytes(platform::JoinPath(ProductEnv::Instance().GetTempSubdir(0), "probes_wifi.log"), log);
  EXPECT_NE(log.find("[WifiSsid]: WlanOpenHandle failed with error: 1062"), std::string::npos) << log;
  EXPECT_NE(log.find("[WifiSsid]: WlanEnumInterfaces failed with error: 5"), std::string::npos) << log;
  EXPECT_NE(log.find("[WifiSsid]: WlanQueryInterface failed with error: 87"), std::string::npos) << log;
}

}  // namespace
