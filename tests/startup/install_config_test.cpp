/*
 * Tests how InstallConfig start-up builds its install parameters from three inputs: a JSON trailer
 * stamped onto the installer file, a `--from-source` JSON argument, and a saved continue-install
 * task file. Each case writes a fake installer with Installer(). It then builds a GConfig through
 * Config() and calls InitInstallConfig on that path. Finally it checks install_params, the source
 * texts, ctrl_flags, app_from_caller and continue_count. SetUp names the product environment and
 * resets the cached install-state answers, so each case's InstallProduct call is seen. Later cases
 * check that unusable task files abort start-up and are removed with the per-user Run value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "tests/startup/startup_fixture.h"

namespace {

using json = nlohmann::json;

// Builds installer bytes with the JSON parameters appended as a trailer. The layout is a fixed
// body, then the JSON padded with NULs to a multiple of 8, then two marker bytes, the padded
// length as four little-endian bytes, the MD5 hex of the padded area and two closing bytes.
std::string StampedFile(const std::string& json_text) {
  // (8 - size % 8) % 8 pads to the next multiple of 8 and adds nothing when the JSON is already
  // aligned: 13 bytes get 3 NULs to reach 16, while 16 bytes get (8 - 0) % 8 = 0.
  std::string area = json_text + std::string((8 - json_text.size() % 8) % 8, '\0');
  std::string t = "\xF4\x0E";
  uint32_t n = static_cast<uint32_t>(area.size());
  // Lowest byte first, so a padded size of 16 is written as 0x10, 0, 0, 0.
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  t += base::Md5HexOfString(area);
  t += std::string("\0\1", 2);
  return "\x7f" "ELF installer body" + area + t;
}

class InstallConfigTest : public testing_support::MachineTest {
 protected:
  // Runs before every case, so no case sees install-state answers cached by an earlier one.
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    ResetInstallStateForTesting();
  }

  // Always writes the same download path, so a second call in one case overwrites the first
  // installer.
  std::string Installer(const std::string& json_text) {
    platform::CreateDirectories("C:\\dl");
    const std::string path = "C:\\dl\\MorvaneInstaller.exe";
    platform::WriteFileBytes(path, StampedFile(json_text));
    return path;
  }

  // Puts the installer's name first, where argv[0] would stand, ahead of the arguments the case
  // gives.
  std::unique_ptr<GConfig> Config(std::vector<std::string> args) {
    args.insert(args.begin(), "MorvaneInstaller.exe");
    return std::make_unique<GConfig>(args);
  }
};

// Every stamped key reaches the record or its own field: ctrl_code fills ctrl_flags, and each
// carousel URL becomes an entry with state 0. Without `--from-source`, the caller's text equals
// the stamped text.
TEST_F(InstallConfigTest, StampedParametersFillTheRecordAndTheTexts) {
  auto c = Config({});
  ASSERT_TRUE(c->InitInstallConfig(Installer(
      R"({"app_id":"com.game","channel_id":4242,"install_mode":2,"ctrl_code":5,)"
      R"("carousel_image_url":["http://a/1.png","http://a/2.png"],"extra_info":{"k":"v"},"oem_type":3})")));
  EXPECT_EQ(c->install_params.app_id, "com.game");
  EXPECT_EQ(c->install_params.channel_id, 4242u);
  EXPECT_EQ(c->install_params.install_mode, 2);
  EXPECT_EQ(c->ctrl_flags, 5u);
  EXPECT_FALSE(c->app_from_caller);
  ASSERT_EQ(c->carousel_images.size(), 2u);
  EXPECT_EQ(c->carousel_images[1].url, "http://a/2.png");
  EXPECT_EQ(c->carousel_images[1].state, 0);
  // Serialised compactly with sorted keys; unknown keys are carried.
  EXPECT_EQ(c->install_source,
            R"({"app_id":"com.game","carousel_image_url":["http://a/1.png","http://a/2.png"],)"
            R"("channel_id":4242,"ctrl_code":5,"extra_info":{"k":"v"},"install_mode":2,"oem_type":3})");
  EXPECT_EQ(c->from_source, c->install_source);
}

// The caller's object overrides top-level keys and merges nested objects key by key: report_info
// keeps a=1 from the stamp and takes b=2 from the caller. Giving app_id marks the app as the
// caller's.
TEST_F(InstallConfigTest, FromSourceMergesNestedObjectsAndMarksTheCallersApp) {
  auto c = Config({"--from-source",
                   R"({"app_id":"com.other","report_info":{"b":"2"}})"});
  ASSERT_TRUE(c->InitInstallConfig(
      Installer(R"({"app_id":"com.game","report_info":{"a":"1","b":"1"}})")));
  EXPECT_TRUE(c->app_from_caller);
  EXPECT_EQ(c->install_params.app_id, "com.other");
  EXPECT_EQ(*c->install_params.report_info, (json{{"a", "1"}, {"b", "2"}}));
}

TEST_F(InstallConfigTest, FromSourceThatIsNotAnObjectLeavesTheStampedJson) {
  // An array passed as `--from-source` is not merged, so the stamped text stands unchanged.
  auto c = Config({"--from-source=[1,2]"});
  ASSERT_TRUE(c->InitInstallConfig(Installer(R"({"app_id":"com.game"})")));
  EXPECT_EQ(c->install_source, R"({"app_id":"com.game"})");
  EXPECT_FALSE(c->app_from_caller);

  // On an unstamped installer the null JSON has become an empty object.
  auto d = Config({"--from-source=[1,2]"});
  platform::WriteFileBytes("C:\\dl\\plain.exe", std::string(100, 'x'));
  ASSERT_TRUE(d->InitInstallConfig("C:\\dl\\plain.exe"));
  EXPECT_EQ(d->install_source, "{}");
}

// With no trailer, the record keeps its defaults (channel_id 2000, pullup_type 1) and the source
// text is the dump of a null JSON.
TEST_F(InstallConfigTest, UnstampedInstallerKeepsDefaultsAndSourceReadsNull) {
  auto c = Config({});
  platform::WriteFileBytes("C:\\dl\\plain.exe", std::string(100, 'x'));
  ASSERT_TRUE(c->InitInstallConfig("C:\\dl\\plain.exe"));
  EXPECT_EQ(c->install_source, "null");
  EXPECT_EQ(c->install_params.channel_id, 2000u);
  EXPECT_EQ(c->install_params.pullup_type, 1);
}

// A caller value of the wrong type fails the fill, yet start-up still returns true. The record
// keeps its defaults, and install_source keeps the stamped text rather than the merged one.
TEST_F(InstallConfigTest, TypeErrorKeepsTheEarlierRecordAndTexts) {
  auto c = Config({"--from-source", R"({"install_mode":true})"});
  ASSERT_TRUE(c->InitInstallConfig(Installer(R"({"app_id":"com.game"})")));
  EXPECT_EQ(c->install_params.app_id, "");  // the defaults it had
  EXPECT_EQ(c->install_params.install_mode, 0);
  EXPECT_EQ(c->install_source, R"({"app_id":"com.game"})");  // the text read from the file
}

// The pseudo-protocol URL stays in the record but is blanked in both source texts, and only at its
// first occurrence.
TEST_F(InstallConfigTest, PseudoProtocolUrlIsCutFromTheSourceTexts) {
  auto c = Config({});
  ASSERT_TRUE(c->InitInstallConfig(Installer(
      R"({"client_pseudo_protocol":"morvane://x?rid=7","display_name":"morvane://x?rid=7"})")));
  EXPECT_EQ(c->install_params.client_pseudo_protocol, "morvane://x?rid=7");
  // The first occurrence, here inside "client_pseudo_protocol", which sorts first.
  EXPECT_EQ(c->install_source,
            R"({"client_pseudo_protocol":"","display_name":"morvane://x?rid=7"})");
  EXPECT_EQ(c->from_source, c->install_source);
}

// With no version stamped, the installed product's version is filled in; a stamped empty string is
// kept as given.
TEST_F(InstallConfigTest, MainVersionComesFromTheInstalledProduct) {
  startup_test::InstallProduct("3.0.90.0", true);
  auto c = Config({});
  ASSERT_TRUE(c->InitInstallConfig(Installer(R"({"app_id":"a"})")));
  EXPECT_EQ(c->install_params.morvane_main_version, "3.0.90.0");

  auto d = Config({});
  ASSERT_TRUE(d->InitInstallConfig(Installer(R"({"morvane_main_version":""})")));
  EXPECT_EQ(d->install_params.morvane_main_version, "");
}

TEST_F(InstallConfigTest, ContinueTaskReplacesTheTrailerAndIsRemoved) {
  namespace aci = auto_continue_install;
  // A saved task with count 2 whose parameters name com.cont; the stamped app_id must then lose to
  // the task's.
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({2, R"({"app_id":"com.cont","install_mode":1})", "", 0}));
  auto c = Config({"--auto-continue-install", "1"});
  ASSERT_TRUE(c->InitInstallConfig(Installer(R"({"app_id":"com.stamped"})")));
  EXPECT_EQ(c->install_params.app_id, "com.cont");
  EXPECT_EQ(c->continue_count, 2u);
  EXPECT_TRUE(c->app_from_caller);
  // Taking the task deletes its file.
  EXPECT_FALSE(platform::PathExists(aci::ContinueInstallTaskPath()));
}

TEST_F(InstallConfigTest, ContinueWithoutUsableTaskAborts) {
  auto c = Config({"--auto-continue-install", "1"});
  // With the continue flag but no task file, InitInstallConfig fails before any parameters are
  // read, so even the stamped app_id is absent.
  EXPECT_FALSE(c->InitInstallConfig(Installer(R"({"app_id":"com.stamped"})")));
  EXPECT_EQ(c->install_source, "");
  EXPECT_EQ(c->install_params.app_id, "");

  // A task with count 3 is refused too (written by hand: a save at 3 is refused).
  platform::CreateDirectories(platform::ParentPath(auto_continue_install::ContinueInstallTaskPath()));
  platform::WriteFileBytes(auto_continue_install::ContinueInstallTaskPath(),
                           R"({"count":3,"display_name":"","installer_param":"{}","timestamp":0})");
  auto d = Config({"--auto-continue-install", "1"});
  EXPECT_FALSE(d->InitInstallConfig(Installer("{}")));
  EXPECT_EQ(d->continue_count, 0u);
}

// Every way a task file can be unusable: start-up refuses it, keeps its defaults, and takes
// the task and the Run value away so that the next logon does not start the installer again.
TEST_F(InstallConfigTest, UnusableTasksAbortAndAreRemovedWithTheRunValue) {
  namespace aci = auto_continue_install;
  // The per-user Run key; each round checks that the installer's value under it is gone.
  constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string path = aci::ContinueInstallTaskPath();
  // The real filesystem path behind the task path, needed by the raw POSIX calls symlink, mkfifo
  // and lstat below.
  const std::string host = platform::HostPath(path);
  // Splices count and installer_param in raw, so a case can give a count that is not an integer or
  // parameters that are an object instead of a string.
  auto task = [](const std::string& count, const std::string& param) {
    return R"({"count":)" + count + R"(,"display_name":"","installer_param":)" + param + R"(,"timestamp":0})";
  };
  // json(text) makes a string value without parsing it, so dump() yields the text as a quoted,
  // escaped JSON string, the form installer_param takes in the task file.
  const std::string good_param = json(R"({"app_id":"com.cont","channel_id":77})").dump();
  // Returns a maker that writes the given bytes at whatever path it is handed.
  auto text = [](const std::string& t) { return [t](const std::string& p) { platform::WriteFileBytes(p, t); }; };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // puts the case at the task's name
  };
  std::string random(4096, '\0');
  // Fills the buffer with pseudo-random bytes computed from each index, so the case writes the
  // same content on every run.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string valid = task("1", good_param);
  // Counts outside 1 to 2, overflowing or not integers; files that are garbage, truncated, empty,
  // too deep, oversized or missing a key; parameters in the wrong form; and paths that are not
  // regular files.
  const Case cases[] = {
      {"count 0", text(task("0", good_param))},
      {"count -1", text(task("-1", good_param))},
      {"count 3", text(task("3", good_param))},
      {"count 2^32+1", text(task("4294967297", good_param))},
      {"count text", text(task("\"1\"", good_param))},
      {"count float", text(task("1.0", good_param))},
      {"random bytes", text(random)},
      {"truncated", text(valid.substr(0, valid.size() / 2))},
      {"empty", text("")},
      {"no timestamp", text(R"({"count":1,"display_name":"","installer_param":"{}"})")},
      {"parameters an object", text(task("1", R"({"app_id":"com.cont"})"))},
      {"parameters not JSON", text(task("1", "\"{app_id\""))},
      {"parameters an array", text(task("1", "\"[1]\""))},
      {"parameters of a wrong type", text(task("1", json(R"({"channel_id":"77"})").dump()))},
      {"200000 levels", text(std::string(200000, '[') + std::string(200000, ']'))},
      {"over 1 MiB", text(R"({"count":1,"display_name":")" + std::string(aci::kMaxTaskFileBytes, 'n') +
                          R"(","installer_param":)" + good_param + R"(,"timestamp":0})")},
      {"link to /dev/zero", [&](const std::string&) { ASSERT_EQ(::symlink("/dev/zero", host.c_str()), 0); }},
      {"fifo", [&](const std::string&) { ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0); }},
      {"folder", [&](const std::string& p) { ASSERT_EQ(platform::CreateDirectories(p), 0u); }},
      {"nothing", [](const std::string&) {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The parent folder must exist before a case writes at the task path.
    platform::CreateDirectories(platform::ParentPath(path));
    k.make(path);
    // Registers the Run value anew each round, so its removal is checked afresh in every case.
    ASSERT_TRUE(aci::RegisterAutoContinueRun());
    auto c = Config({"--auto-continue-install", "1"});
    EXPECT_FALSE(c->InitInstallConfig(Installer(R"({"app_id":"com.stamped","channel_id":5})")));
    EXPECT_TRUE(c->continue_task_unusable);
    // The defaults: neither the stamp's nor the task's values.
    EXPECT_EQ(c->install_params.app_id, "");
    EXPECT_EQ(c->install_params.channel_id, 2000u);
    EXPECT_EQ(c->install_source, "");
    EXPECT_EQ(c->continue_count, 0u);
    struct stat st;
    // Uses lstat rather than stat, so a dangling symlink still counts as present at the task's
    // name.
    EXPECT_NE(::lstat(host.c_str(), &st), 0) << "still at the task's name";
    // The last argument comes back when the value is absent, which is what the check expects.
    EXPECT_EQ(base::ReadRegString(platform::RegHive::kCurrentUser, kRunKey, "MorvaneInstaller", "gone"), "gone");
  }
  // The same task written well is taken.
  platform::WriteFileBytes(path, valid);
  auto c = Config({"--auto-continue-install", "1"});
  EXPECT_TRUE(c->InitInstallConfig(Installer("{}")));
  EXPECT_FALSE(c->continue_task_unusable);
  EXPECT_EQ(c->install_params.channel_id, 77u);
}

// A version from the parameters ends in the registry: what is not a version is dropped and
// the installed product's own takes its place.
TEST_F(InstallConfigTest, MainVersionThatIsNotAVersionIsDropped) {
  namespace aci = auto_continue_install;
  startup_test::InstallProduct("3.0.90.0", false);
  struct Case {
    const char* version;
    const char* taken;
  };
  // Dotted numbers of up to four parts are taken as given. Path pieces, a negative part, a part of
  // 65536 and a fifth part fall back to the installed version, while an empty string stays empty.
  const Case cases[] = {
      {"3.0.80.0", "3.0.80.0"},
      {"3.0.91", "3.0.91"},
      {"..\\..\\..\\..\\Windows", "3.0.90.0"},
      {"3.0.80.0\\..\\x", "3.0.90.0"},
      {"3.0.-1.0", "3.0.90.0"},
      {"3.0.65536.0", "3.0.90.0"},
      {"1.2.3.4.5", "3.0.90.0"},
      {"", ""},
  };
  for (const auto& k : cases) {
    const std::string param = json{{"morvane_main_version", k.version}}.dump();
    // Taking a task deletes its file, so each round saves a fresh one.
    ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({1, param, "", 0}));
    auto c = Config({"--auto-continue-install", "1"});
    ASSERT_TRUE(c->InitInstallConfig(Installer("{}"))) << k.version;
    EXPECT_EQ(c->install_params.morvane_main_version, k.taken) << k.version;
    auto d = Config({});
    ASSERT_TRUE(d->InitInstallConfig(Installer(param))) << k.version;  // stamped alike
    EXPECT_EQ(d->install_params.morvane_main_version, k.taken) << k.version;
  }
}

}  // namespace
