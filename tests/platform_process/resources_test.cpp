#include "platform/resources/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/resources/version.h"
#include "tests/support/machine_fixture.h"

namespace {

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Resources, EmbeddedBytesComeBackByTypeAndId) {
  const std::string dir = testing_support::SourceDir() + "/tests/platform_process/data/";
  uint32_t error = 1;
  auto bin = platform::FindResource("CUSTOM", 103, &error);
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(std::string(*bin), ReadHost(dir + "sample.bin"));
  auto txt = platform::FindResource("zipres", "102");
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(std::string(*txt), ReadHost(dir + "sample.txt"));

  EXPECT_FALSE(platform::FindResource("CUSTOM", 104, &error).has_value());
  EXPECT_EQ(error, platform::kErrorResourceNameNotFound);
  EXPECT_FALSE(platform::FindResource("ICON", 1, &error).has_value());
  EXPECT_EQ(error, platform::kErrorResourceTypeNotFound);
}

TEST(Resources, ABuiltTargetCanBeEmbedded) {
  auto helper = platform::FindResource("CUSTOM", 200);
  ASSERT_TRUE(helper.has_value());
  EXPECT_EQ(std::string(*helper), ReadHost(testing_support::BinaryDir() + "/tests/platform_process/process_test_helper"));
}

TEST(Resources, ModulePathIsTheRunningExecutableAsAWindowsPath) {
  std::string path = platform::ModuleFilePath();
  EXPECT_EQ(path.substr(0, 3), "Z:\\");
  EXPECT_EQ(platform::FileName(path), "platform_process_test");
  EXPECT_EQ(platform::HostPath(path), platform::HostPath(platform::ModulePathOf(reinterpret_cast<const void*>(&ReadHost))));
}

class VersionRecordTest : public testing_support::MachineTest {};

TEST_F(VersionRecordTest, ReadsTheRecordOfAnotherProgramEvenWithATrailer) {
  std::string helper = platform::WindowsPath(testing_support::BinaryDir() +
                                             "/tests/platform_process/process_test_helper");
  auto r = platform::ReadVersionRecord(helper);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->file_version, (std::array<uint16_t, 4>{3, 0, 91, 7}));
  EXPECT_EQ(r->product_version, (std::array<uint16_t, 4>{3, 0, 91, 0}));
  EXPECT_EQ(r->strings["FileVersion"], "3.0.91.7 (build)");
  EXPECT_EQ(r->strings["ProductVersion"], "3.0.91");
  EXPECT_EQ(r->strings["CompanyName"], "Veltrix");

  // A copy with bytes appended (the stamped trailer) keeps its record.
  std::string copy = "C:\\Temp\\Stamped.exe";
  platform::CreateDirectories("C:\\Temp");
  ASSERT_EQ(platform::CopyFileTo(helper, copy, false), 0u);
  std::string bytes;
  platform::ReadFileBytes(copy, bytes);
  platform::WriteFileBytes(copy, bytes + std::string(40, '\x01'));
  auto stamped = platform::ReadVersionRecord(copy);
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->file_version, r->file_version);

  // Files without a record.
  EXPECT_FALSE(platform::ReadVersionRecord(platform::ModuleFilePath()).has_value());
  platform::WriteFileBytes("C:\\Temp\\text.exe", "plain text");
  EXPECT_FALSE(platform::ReadVersionRecord("C:\\Temp\\text.exe").has_value());
  EXPECT_FALSE(platform::ReadVersionRecord("C:\\Temp\\missing.exe").has_value());
}

}  // namespace
