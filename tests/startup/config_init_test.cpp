/*
 * Tests how GConfig fills itself at startup on a fixture machine. It covers the sorted disk list
 * and default folders, and the folders, request id and version Init sets. It also checks the
 * registry values only RecordInstallSource writes, the pseudo-protocol filter and how the disk
 * requirement is read from a detail JSON. Drives are added with AddDrive before a configuration is
 * built, and SetUp resets the kept install state so one test's record does not reach the next. The
 * ParseCmd tests at the end check how given options are copied into members.
 */
#include <gtest/gtest.h>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/registry/registry.h"
#include "src/base/registry/registry.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/product_env/product_env.h"
#include "tests/startup/startup_fixture.h"

namespace {

using platform::RegHive;
using startup_test::AddDrive;
// 1073741824 bytes. The expected default disk requirement is 20 * kGiB.
constexpr uint64_t kGiB = 1ull << 30;

class ConfigInitTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ProductEnv::Instance().Init("Morvane");
    ResetInstallStateForTesting();
  }
  // Puts the program name the parser expects first, so tests list only options.
  std::unique_ptr<GConfig> Config(std::vector<std::string> args) {
    args.insert(args.begin(), "MorvaneInstaller.exe");
    return std::make_unique<GConfig>(args);
  }
};

TEST_F(ConfigInitTest, DefaultFoldersGoToTheFirstDiskOfTheSortedList) {
  // F is FAT32 and is left out of the list. E is an SSD with enough room for the 20 GiB
  // requirement and comes first, D has enough room and comes second, and C, with 5 GiB free, comes
  // last. The folders therefore go under E.
  AddDrive({'C', "NTFS", "fixed", "SATA", false, 5 * kGiB, 100 * kGiB});   // too small
  AddDrive({'D', "NTFS", "fixed", "SATA", false, 300 * kGiB, 500 * kGiB});
  AddDrive({'E', "NTFS", "fixed", "NVMe", true, 40 * kGiB, 100 * kGiB});   // SSD, enough
  AddDrive({'F', "FAT32", "fixed", "SATA", false, 900 * kGiB, 900 * kGiB});
  auto c = Config({});
  c->InitDefaultDirectory();
  ASSERT_EQ(c->disk_info_list.size(), 3u);
  EXPECT_EQ(c->disk_info_list[0].root, "E:/");
  EXPECT_EQ(c->disk_info_list[1].root, "D:/");
  EXPECT_EQ(c->disk_info_list[2].root, "C:/");
  EXPECT_EQ(c->install_directory, "E:\\Program Files\\Veltrix\\Morvane");
  EXPECT_EQ(c->data_directory, "E:\\Program Files\\Veltrix\\MorvaneData");
  EXPECT_EQ(c->download_directory, "E:\\Program Files\\Veltrix\\MorvaneData\\Component");
  EXPECT_EQ(c->disk_space_required, 20 * kGiB);
  // E's 100 GiB total and 40 GiB free come out as 107374182400 and 42949672960 bytes.
  EXPECT_EQ(FormatDiskInfo(c->disk_info_list[0]),
            "[Root:E:/][Total:107374182400][Free:42949672960][System:N][SSD:Y][USB:N][Enough:Y]");
}

TEST_F(ConfigInitTest, NoUsableDiskKeepsDriveC) {
  // The only drive is FAT32, so the list is empty and the install folder falls back to drive C.
  AddDrive({'C', "FAT32"});
  auto c = Config({});
  c->InitDefaultDirectory();
  EXPECT_TRUE(c->disk_info_list.empty());
  EXPECT_EQ(c->install_directory, "C:\\Program Files\\Veltrix\\Morvane");
  EXPECT_EQ(FormatDiskList(c->disk_info_list), "");
}

TEST_F(ConfigInitTest, InitOnANewMachineWritesNothingUntilTheChannelAndSourceAreRecorded) {
  AddDrive({'C', "NTFS", "fixed", "SATA", false, 5 * kGiB, 100 * kGiB});
  AddDrive({'D', "NTFS", "fixed", "SATA", false, 300 * kGiB, 500 * kGiB});
  auto c = Config({"--download-directory", "X:\\dl", "--force-channel", "4294967301",
                   "--pseudo-protocol", "morvane://app/install?pkgname=a&rid=r42"});
  // C's 5 GiB free is under the requirement, so D comes first and takes the install folder.
  ASSERT_TRUE(c->Init());
  EXPECT_EQ(c->install_directory, "D:\\Program Files\\Veltrix\\Morvane");
  EXPECT_EQ(c->download_directory, "X:\\dl");  // the option replaces only this folder
  // The rid is read from the rid query parameter of the pseudo-protocol URL.
  EXPECT_EQ(c->rid, "r42");
  EXPECT_EQ(c->install_params.version, "1.0.0.0");  // no version record in a test binary
  // Init alone writes no values under the product key.
  EXPECT_TRUE(platform::RegValues(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane").empty());
  c->RecordInstallSource();
  // 4294967301 is 2^32 + 5, and the DWORD ChannelId keeps its low 32 bits, 5.
  EXPECT_EQ(base::ReadRegDword(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane", "ChannelId", 0),
            5u);  // the low 32 bits
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane", "InstallSource"),
            c->install_source);
}

TEST_F(ConfigInitTest, InstalledProductGetsNoFirstInstallValues) {
  startup_test::InstallProduct("3.0.90.0", true);
  auto c = Config({});
  ASSERT_TRUE(c->Init());
  // For an installed product, RecordInstallSource writes neither ChannelId nor InstallSource, so
  // the reads below fall back to their defaults.
  c->RecordInstallSource();
  EXPECT_FALSE(base::ReadRegQword("SOFTWARE\\Veltrix\\Morvane", "ChannelId"));
  EXPECT_EQ(base::ReadRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane", "InstallSource",
                                "absent"),
            "absent");
}

TEST_F(ConfigInitTest, OverrideVersionReplacesUnless1000) {
  auto c = Config({});
  // An override under the current user's key replaces the version even when it is not shaped like
  // a version.
  base::WriteRegString(RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane", "override_install_version",
                       "not a version");
  c->Init();
  EXPECT_EQ(c->install_params.version, "not a version");
  auto d = Config({});
  base::WriteRegString(RegHive::kCurrentUser, "SOFTWARE\\Veltrix\\Morvane", "override_install_version",
                       "1.0.0.0");
  d->Init();
  EXPECT_EQ(d->install_params.version, "1.0.0.0");
}

// Only the product's own scheme reaches the store; the request id comes from what is kept.
TEST_F(ConfigInitTest, PseudoProtocolOfAnotherSchemeIsDropped) {
  struct Case {
    const char* url;
    const char* kept;
  };
  // The product's scheme is matched without regard to case and must start the URL followed by
  // "://". The single-slash form, the form with a leading extra letter, the bare name and other
  // schemes are dropped, each leaving the rid empty.
  const Case cases[] = {
      {"morvane://app/install?rid=7", "morvane://app/install?rid=7"},
      {"MORVANE://client/windowActive", "MORVANE://client/windowActive"},
      {"file:///etc/passwd", ""},
      {"http://example.com/?rid=9", ""},
      {"morvane:/x?rid=9", ""},
      {"xmorvane://x", ""},
      {"morvane", ""},
  };
  for (const auto& k : cases) {
    auto c = Config({"--pseudo-protocol", k.url});
    ASSERT_TRUE(c->Init());
    EXPECT_EQ(c->install_params.client_pseudo_protocol, k.kept) << k.url;
    if (std::string(k.kept).empty()) {
      EXPECT_EQ(c->rid, "") << k.url;
    }
  }
}

TEST_F(ConfigInitTest, RidFromThePseudoProtocol) {
  auto c = Config({"--pseudo-protocol", "morvane://client/windowActive"});
  c->ParseCmd();
  c->rid = "old";
  // A URL with no rid parameter clears the earlier rid.
  c->InitRid();
  EXPECT_EQ(c->rid, "");
  auto d = Config({});
  d->rid = "kept";
  d->InitRid();  // empty URL: unchanged
  EXPECT_EQ(d->rid, "kept");
}

// ext_info must be a string that itself holds JSON with a numeric disk_space_required. An object
// in its place, unparsable text, a string number, empty apps, or an empty or non-object document
// all give the 20 GiB default, while an explicit 0 stays 0. apps may also be an object: one entry
// lacks the field and the other's 7 is found.
TEST(DiskSpaceRequired, ReadsTheNestedExtInfo) {
  struct Case {
    const char* json;
    uint64_t expected;
  } cases[] = {
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":0}"}]})", 0},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":123456}"}]})", 123456},
      {R"({"apps":{"b":{"ext_info":"{}"},"a":{"ext_info":"{\"disk_space_required\":7}"}}})", 7},
      {R"({"apps":[{"ext_info":{"disk_space_required":5}}]})", 20 * kGiB},
      {R"({"apps":[]})", 20 * kGiB},
      {R"({"apps":null})", 20 * kGiB},
      {R"({"apps":[{"ext_info":"not json"}]})", 20 * kGiB},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":\"5\"}"}]})", 20 * kGiB},
      {"", 20 * kGiB},
      {"[]", 20 * kGiB},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDiskSpaceRequired(c.json), c.expected) << c.json;
}

// The requirement over the edges of outside numbers: a byte count it can hold, or the default.
TEST(DiskSpaceRequired, NumbersWithoutAByteCountGiveTheDefault) {
  // 1024.7 is cut to 1024. Any negative number, 2^64 (18446744073709551616), 1e30, true or a
  // string gives the 20 GiB default, while values up to UINT64_MAX are kept.
  struct Case {
    const char* number;
    uint64_t expected;
  } cases[] = {
      {"2147483648", 2147483648u},
      {"4294967298", 4294967298u},
      {"9223372036854775808", 9223372036854775808u},
      {"18446744073709551615", UINT64_MAX},
      {"1024.7", 1024},
      {"-1", 20 * kGiB},
      {"-4294967294", 20 * kGiB},
      {"-9223372036854775808", 20 * kGiB},
      {"-0.5", 20 * kGiB},
      {"18446744073709551616", 20 * kGiB},
      {"1e30", 20 * kGiB},
      {"true", 20 * kGiB},
      {"\\\"1\\\"", 20 * kGiB},
  };
  for (const auto& c : cases) {
    // The number sits inside the ext_info string, so in the quoted case the backslashes escape its
    // quotes in the outer JSON and the inner value is the string "1".
    const std::string detail =
        std::string(R"({"apps":[{"ext_info":"{\"disk_space_required\":)") + c.number + R"(}"}]})";
    EXPECT_EQ(ReadDiskSpaceRequired(detail), c.expected) << detail;
  }
}

TEST(ParseCmd, CopiesTheGivenOptions) {
  GConfig c({"x", "--app-install-mode", "0", "--use-outer-resource", "2", "--mode=2",
             "--pullup-type", "0", "--window-top", "-5", "--sdk-product", "Kitbay",
             "--install-action", "1", "--app-id", "com.cmd", "--from", "9",
             "--parent-installer-window-handle", "18446744073709551615", "--full-install", "3"});
  c.ParseCmd();
  // app-install-mode 0 sets the kCtrlShowProgress bit. use-outer-resource 2 is not 1 and leaves
  // the flag false, full-install 3 counts as true, and window_left was not given so it stays
  // empty.
  EXPECT_EQ(c.ctrl_flags & kCtrlShowProgress, kCtrlShowProgress);
  EXPECT_FALSE(c.use_outer_resource);
  EXPECT_EQ(c.install_params.install_mode, 2);
  EXPECT_EQ(c.install_params.pullup_type, 0);
  EXPECT_EQ(c.window_top, -5);
  EXPECT_FALSE(c.window_left.has_value());
  EXPECT_EQ(c.sdk_product, "Kitbay");
  EXPECT_EQ(c.install_action, 1);
  EXPECT_EQ(c.install_params.app_id, "com.cmd");
  EXPECT_EQ(c.from, 9);
  EXPECT_EQ(c.parent_installer_window_handle, UINT64_MAX);
  EXPECT_TRUE(c.full_install);
  EXPECT_EQ(c.install_params.auto_start_market, 1);  // not given: untouched
}

TEST(ParseCmd, UseOuterResourceOnlyOnOne) {
  // Unlike the 2 given above, the value 1 turns use_outer_resource on.
  GConfig c({"x", "--use-outer-resource=1"});
  c.ParseCmd();
  EXPECT_TRUE(c.use_outer_resource);
}

}  // namespace
