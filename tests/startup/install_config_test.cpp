#include <gtest/gtest.h>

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

std::string StampedFile(const std::string& json_text) {
  std::string area = json_text + std::string((8 - json_text.size() % 8) % 8, '\0');
  std::string t = "\xF4\x0E";
  uint32_t n = static_cast<uint32_t>(area.size());
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  t += base::Md5HexOfString(area);
  t += std::string("\0\1", 2);
  return "\x7f" "ELF installer body" + area + t;
}

class InstallConfigTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    ResetInstallStateForTesting();
  }

  std::string Installer(const std::string& json_text) {
    platform::CreateDirectories("C:\\dl");
    const std::string path = "C:\\dl\\MorvaneInstaller.exe";
    platform::WriteFileBytes(path, StampedFile(json_text));
    return path;
  }

  std::unique_ptr<GConfig> Config(std::vector<std::string> args) {
    args.insert(args.begin(), "MorvaneInstaller.exe");
    return std::make_unique<GConfig>(args);
  }
};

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

TEST_F(InstallConfigTest, UnstampedInstallerKeepsDefaultsAndSourceReadsNull) {
  auto c = Config({});
  platform::WriteFileBytes("C:\\dl\\plain.exe", std::string(100, 'x'));
  ASSERT_TRUE(c->InitInstallConfig("C:\\dl\\plain.exe"));
  EXPECT_EQ(c->install_source, "null");
  EXPECT_EQ(c->install_params.channel_id, 2000u);
  EXPECT_EQ(c->install_params.pullup_type, 1);
}

TEST_F(InstallConfigTest, TypeErrorKeepsTheEarlierRecordAndTexts) {
  auto c = Config({"--from-source", R"({"install_mode":true})"});
  ASSERT_TRUE(c->InitInstallConfig(Installer(R"({"app_id":"com.game"})")));
  EXPECT_EQ(c->install_params.app_id, "");  // the defaults it had
  EXPECT_EQ(c->install_params.install_mode, 0);
  EXPECT_EQ(c->install_source, R"({"app_id":"com.game"})");  // the text read from the file
}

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
  ASSERT_TRUE(aci::SaveContinueInstallTaskInfo({2, R"({"app_id":"com.cont","install_mode":1})", "", 0}));
  auto c = Config({"--auto-continue-install", "1"});
  ASSERT_TRUE(c->InitInstallConfig(Installer(R"({"app_id":"com.stamped"})")));
  EXPECT_EQ(c->install_params.app_id, "com.cont");
  EXPECT_EQ(c->continue_count, 2u);
  EXPECT_TRUE(c->app_from_caller);
  EXPECT_FALSE(platform::PathExists(aci::ContinueInstallTaskPath()));
}

TEST_F(InstallConfigTest, ContinueWithoutUsableTaskAborts) {
  auto c = Config({"--auto-continue-install", "1"});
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

}  // namespace
