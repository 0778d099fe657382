// The store launch: the pseudo-protocol URLs built from the configuration (every value
// percent-encoded, so none can add parameters), the report-info merge, the silent rules, and
// the start of "MorvaneStore.exe" with its options when no store runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/core/paths.h"
#include "src/base/process/strings.h"
#include "src/global_config/global_config.h"
#include "src/product_env/product_env.h"
#include "src/tool/launch_market/launch_market.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

// GConfig is one instance for the whole process, so each case starts from the same install
// parameters and empty window and source texts; 4242 and the other values reappear in the expected
// URLs.
class LaunchMarketTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    GConfig& c = GConfig::Instance();
    c.install_params.channel_id = 4242;
    c.install_params.app_id = "com.example.game";
    c.install_params.app_type = 1;
    c.install_params.client_type = -1;
    c.install_params.pullup_type = 1;
    // Emptied so that no earlier case's value carries over.
    c.install_params.app_pullup_type.reset();
    c.window_config.clear();
    c.install_source.clear();
  }
};

// Returns a query value up to the next '&' or the end. "&name=" is tried before "?name=", and both
// keys have the same length, so one offset fits either; the leading sign keeps a name from
// matching the end of a longer one. With "u?a=1&b=2", b gives "2" and c gives "<absent>".
std::string Param(const std::string& url, const std::string& name) {
  const std::string key = "&" + name + "=";
  size_t at = url.find(key);
  if (at == std::string::npos) {
    at = url.find("?" + name + "=");
    if (at == std::string::npos) return "<absent>";
  }
  at += key.size();
  return url.substr(at, url.find('&', at) - at);
}

TEST_F(LaunchMarketTest, UrlsCarryTheConfigurationWithEveryValueEncoded) {
  GConfig& c = GConfig::Instance();
  c.install_params.app_id = "com.game&silent=0";
  c.window_config = "{\"w\":1}&x=2";
  c.install_source = R"({"extra_info":{"apk_channel":"ch 1&a=b","k":1},"report_info":{"src":"web","is_show_progress":true}})";

  const std::string with_app = BuildWithAppUrl();
  EXPECT_EQ(with_app.rfind("morvane://app/callAppAutoAdaptiveEnv?ovk_downloader_channel_id=4242&", 0), 0u);
  // The '&' and '=' of the package name arrive as %26 and %3D, so silent is still the URL's own
  // parameter, with the value 0.
  EXPECT_EQ(Param(with_app, "pkgname"), "com.game%26silent%3D0");
  EXPECT_EQ(Param(with_app, "window_config"), base::UrlEncode("{\"w\":1}&x=2"));
  EXPECT_EQ(Param(with_app, "silent"), "0");
  EXPECT_EQ(Param(with_app, "app_pullup_type"), "2");
  EXPECT_EQ(Param(with_app, "game_type"), "1");
  EXPECT_EQ(Param(with_app, "client_type"), "-1");
  EXPECT_EQ(Param(with_app, "is_new_install"), "true");
  // The install JSON's extra_info gains "source":"installer"; its values, the raw '&' included,
  // stay inside the one encoded text.
  EXPECT_EQ(Param(with_app, "extra_info"),
            base::UrlEncode(R"({"apk_channel":"ch 1&a=b","k":1,"source":"installer"})"));
  // report_info: the flags with the install JSON's member over them.
  EXPECT_EQ(Param(with_app, "report_info"),
            base::UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":true,"src":"web"})"));

  // The install-app URL adds show_env_check to extra_info, takes apk_channel out of it as a
  // parameter of its own, and its report_info holds only the three flags, not the install JSON's
  // members.
  const std::string install_app = BuildInstallAppUrl(true);
  EXPECT_EQ(Param(install_app, "apk_channel"), "ch%201%26a%3Db");
  EXPECT_EQ(Param(install_app, "extra_info"),
            base::UrlEncode(R"({"apk_channel":"ch 1&a=b","k":1,"show_env_check":true,"source":"installer"})"));
  EXPECT_EQ(Param(install_app, "report_info"),
            base::UrlEncode(R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})"));

  c.install_params.pullup_type = 2;
  EXPECT_EQ(Param(BuildWindowActiveUrl(), "silent"), "1");
  EXPECT_EQ(Param(BuildWithAppUrl(), "silent"), "1");
}

TEST_F(LaunchMarketTest, BrokenInstallJsonFallsBackToWhatCanBeRead) {
  GConfig& c = GConfig::Instance();
  c.install_source = R"({"extra_info":[1],"report_info":"text"})";
  // An extra info that is no object stays as it is; a report info that is no object is left out.
  EXPECT_EQ(Param(BuildWithAppUrl(), "extra_info"), base::UrlEncode("[1]"));
  EXPECT_EQ(GetReportInfoJson(), R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})");
  // Text that is no JSON at all gives a null extra info and an empty channel.
  c.install_source = "{not json";
  EXPECT_TRUE(GetExtraInfo().is_null());
  EXPECT_EQ(GetApkChannel(), "");
}

// The stub program is copied in as the store executable, with a side file naming where it records
// each start; LaunchMarketWindowActive then starts it and returns the URL it passed.
TEST_F(LaunchMarketTest, WithoutARunningStoreTheStoreIsStartedWithTheUrl) {
  const std::string dir = ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, true);
  const std::string host = platform::HostPath(dir);
  const std::string record = machine_.host() + "/starts.jsonl";
  fs::copy_file(testing_support::BinaryDir() + "/peers/product_stub/product_stub", host + "/MorvaneStore.exe");
  std::ofstream(host + "/MorvaneStore.exe.peer.json") << nlohmann::json{{"record", record}}.dump();

  GConfig::Instance().install_params.pullup_type = 2;
  std::string url;
  ASSERT_TRUE(LaunchMarketWindowActive(url));
  std::string line;
  ASSERT_TRUE(testing_support::WaitFor([&] {
    std::ifstream in(record);
    return std::getline(in, line) && !in.eof();  // a whole line, not one still being written
  }));
  const auto argv = nlohmann::json::parse(line)["argv"];
  // The start carries the source 1002, the URL as built, and, with pull-up type 2, --silent
  // followed by an empty argument.
  EXPECT_EQ(argv, (nlohmann::json{"--from", "1002", "--pseudo-protocol", url, "--silent", ""})) << argv;
}

// Nothing is copied into the store's directory, so the start fails; the URL is still built,
// beginning with the window-active path, the channel id and report_info.
TEST_F(LaunchMarketTest, AStoreThatCannotBeStartedIsAFailure) {
  std::string url;
  EXPECT_FALSE(LaunchMarketWindowActive(url));
  EXPECT_EQ(url.rfind("morvane://client/windowActive?ovk_downloader_channel_id=4242&report_info=", 0), 0u);
}

}  // namespace
