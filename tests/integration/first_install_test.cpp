// Whole first installs of the real installer on a fresh simulated machine against the real
// back-end service: a stamped copy run silently asks for the update policy and the component
// list, downloads the archives (made by the 7z program) with the segmented downloader,
// verifies, unpacks and sets them up, registers the product and hands over to the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "src/base/registry/registry.h"
#include "tests/integration/first_install_fixture.h"
#include "tests/integration/installer_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using integration::FirstInstall;
using integration::InOrder;
using integration::LogLines;
using integration::ProgramRunsFrom;
using platform::RegHive;
constexpr const char* kKey = integration::kProductKey;
constexpr const char* kVersion = integration::kProductVersion;
const char* const kStamp = integration::kFirstInstallStamp;

TEST_F(FirstInstall, SilentRunInstallsTheProductAndHandsOverToTheStore) {
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 0) << log_;
  std::string missing;
  EXPECT_TRUE(InOrder(log_,
                      {"request compinfo success",
                       "start download MorvaneStore", "download success MorvaneStore", "start download MorvaneEngine",
                       "download success MorvaneEngine", "download success", "set pre registery success",
                       "install comps success", "set post registery success"},
                      &missing))
      << "missing in order: " << missing << "\n" << log_;
  // Both archives came from the service, through the downloader.
  EXPECT_EQ(peer_->Requests("policy").size(), 1u);
  EXPECT_FALSE(peer_->Requests("client_update").empty());
  size_t store = 0, engine = 0;
  for (const auto& r : peer_->Requests("archives")) {
    store += r["path"] == "/archives/MorvaneStore.7z";
    engine += r["path"] == "/archives/MorvaneEngine.7z";
  }
  EXPECT_GT(store, 0u);
  EXPECT_GT(engine, 0u);
  // Set up and registered.
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
  EXPECT_FALSE(base::ReadRegString(RegHive::kLocalMachine,
                                   "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane",
                                   "UninstallString")
                   .empty());
  // The store was started with the app's URL, its values percent-encoded.
  auto stores = Starts("MorvaneStore.exe");
  ASSERT_EQ(stores.size(), 1u) << log_;
  const nlohmann::json argv = stores[0]["argv"];
  ASSERT_EQ(argv.size(), 4u) << argv;
  EXPECT_EQ(argv[0], "--from");
  EXPECT_EQ(argv[1], "1002");
  EXPECT_EQ(argv[2], "--pseudo-protocol");
  const std::string url = argv[3];
  EXPECT_EQ(url.rfind("morvane://app/callAppAutoAdaptiveEnv?ovk_downloader_channel_id=4242&pkgname=com.example.game&", 0),
            0u)
      << url;
  EXPECT_NE(url.find("spring%26x%3D1"), std::string::npos) << url;
  EXPECT_EQ(url.find("&x=1"), std::string::npos) << url;
}

TEST_F(FirstInstall, ASecondRunOnTheInstalledProductFindsNothingToDo) {
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 0) << log_;
  const size_t downloads = peer_->Requests("archives").size();
  ASSERT_EQ(Run(exe), 0) << log_;
  EXPECT_EQ(peer_->Requests("archives").size(), downloads);
  EXPECT_EQ(Starts("Setup.exe").size(), 2u);
}

// Each failing step ends the run with its code as the exit code; the product key is gone.
TEST_F(FirstInstall, EachFailingStepEndsWithItsCodeAndDropsTheProductKey) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    int code;
  };
  const std::vector<Case> cases = {
      {"component list answers an error", {{"endpoint", "client_update"}, {"kind", "status"}, {"status", 500}}, 1},
      {"component list is not JSON", {{"endpoint", "client_update"}, {"kind", "not_json"}}, 6},
      {"archives are missing", {{"endpoint", "archives"}, {"kind", "status"}, {"status", 404}}, 2},
  };
  const std::string exe = integration::StampInstaller(kStamp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Reset();
    peer_->SetFault(c.fault);
    EXPECT_EQ(Run(exe), c.code) << log_;
    EXPECT_FALSE(base::ReadRegQword(kKey, "ChannelId"));
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), "");
  }
}

// The newer installer is the built one, served by the service; the policy names it.
class SelfUpdate : public FirstInstall {
 protected:
  void SetUp() override {
    newer_ = machine_.host() + "/newer/MorvaneInstaller.exe";
    fs::create_directories(fs::path(newer_).parent_path());
    fs::copy_file(integration::BuiltInstaller(), newer_);
    Start({.installer = newer_});
  }
  void Policy(const std::string& md5) {
    peer_->SetAnswer("policy", testing_support::NewerInstallerPolicy(md5));
  }
  std::string newer_;
};

TEST_F(SelfUpdate, ANewerInstallerTakesOverAndThisRunEndsWith105) {
  Policy("{installer_md5}");
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 105) << log_;
  EXPECT_FALSE(LogLines(log_, "need self update").empty()) << log_;
  // The newer installer does the install without asking for another hand-over.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return base::ReadRegString(RegHive::kCurrentUser, kKey, "Version") == kVersion && Starts("MorvaneStore.exe").size() == 1; },
      std::chrono::seconds(60)));
  EXPECT_EQ(peer_->Requests("policy").size(), 1u);
  // It ends by itself before the machine goes.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !ProgramRunsFrom(machine_.host()); }, std::chrono::seconds(60)));
}

TEST_F(SelfUpdate, AFileThatDoesNotMatchThePolicysMd5IsNeverStarted) {
  Policy("0123456789abcdef0123456789abcdef");
  const std::string exe = integration::StampInstaller(kStamp);
  ASSERT_EQ(Run(exe), 0) << log_;
  EXPECT_FALSE(LogLines(log_, "need self update but download installer failed. continue myself").empty()) << log_;
  EXPECT_TRUE(LogLines(log_, "disable self update.").empty());
  EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, kKey, "Version"), kVersion);
}

}  // namespace
