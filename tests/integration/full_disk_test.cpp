// Whole first installs on small, full and read-only file systems: the real installer against
// the real back-end service, with the product's folder or the component folder on a tmpfs of
// a mount namespace of the test's own (skipped where none can be made).
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "tests/bit7z/archive_maker.h"
#include "tests/integration/first_install_fixture.h"
#include "tests/integration/installer_run.h"
#include "tests/support/own_mounts.h"

namespace {

namespace fs = std::filesystem;
using integration::LogLines;
using platform::RegHive;

constexpr uint64_t kPage = 4096;

uint64_t Pages(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// The bytes the files below `host_folder` declare, and the bytes a file system that gives
// each file whole pages takes for them.
struct Content {
  uint64_t declared = 0;
  uint64_t in_pages = 0;
};
Content ContentOf(const std::string& host_folder) {
  Content out;
  for (const auto& entry : fs::recursive_directory_iterator(host_folder))
    if (entry.is_regular_file()) {
      out.declared += entry.file_size();
      out.in_pages += Pages(entry.file_size());
    }
  return out;
}

// What a program wrote on its error output, its standard output dropped.
std::string ErrorOutput(const std::string& host_program) {
  std::string out;
  if (FILE* pipe = ::popen(("'" + host_program + "' 2>&1 >/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class FullDisk : public integration::FirstInstall {
 protected:
  void SetUp() override {
    if (auto why = testing_support::OwnMountsUnavailable()) GTEST_SKIP() << *why;
    FirstInstall::SetUp();
  }
  std::string Host(const std::string& windows_path) const { return platform::HostPath(windows_path); }
  std::string ComponentFolder() const { return Host("C:\\Program Files\\Veltrix\\MorvaneData\\Component"); }
  std::string Archive(const std::string& name) const { return archives_ + "/" + name + ".7z"; }
  // What the component's archive holds.
  Content ContentOfComponent(const std::string& name) const { return ContentOf(work_ + "/src/" + name); }
  // The pages that the downloaded archives of the store and the engine take.
  uint64_t ArchivesInPages() const {
    return Pages(fs::file_size(Archive("MorvaneStore"))) + Pages(fs::file_size(Archive("MorvaneEngine")));
  }
};

// The store's setup cannot write the store's programs into the product's folder: a folder on
// a file system with room for one of them, or a read-only one.
struct UnwritableCase {
  const char* name;
  bool read_only;
  const char* said;  // what the store's setup says on its error output, after the folder
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableInstallFolder : public FullDisk, public testing::WithParamInterface<UnwritableCase> {};

// The setup program fails, so the run ends with the failed setup's code 3 and leaves the
// product uninstalled; the store's setup names on its error output the file it could not
// write. With room, the next run installs the whole product: each program in the product's
// folder is the one the component carries, byte for byte.
TEST_P(UnwritableInstallFolder, TheRunFailsWithTheSetupsCodeAndARunWithRoomInstallsEveryFileWhole) {
  const UnwritableCase& c = GetParam();
  const std::string folder = Host(install_root_);
  const std::string windows_programs = install_root_ + "\\Application\\" + integration::kProductVersion;
  const std::string programs = Host(windows_programs);
  const std::string source = work_ + "/src/MorvaneStore";
  const uint64_t program = fs::file_size(source + "/MorvaneStore.exe");
  testing_support::RunWithOwnMounts([&] {
    // Room for the first program the setup places, not for the second.
    ASSERT_EQ(testing_support::MountTmpfs(folder, Pages(program + program / 2), c.read_only), 0);
    const std::string exe = integration::StampInstaller(integration::kFirstInstallStamp);
    EXPECT_EQ(Run(exe), 3) << log_;
    EXPECT_EQ(LogLines(log_, "execute setup fail, code: 1").size(), 1u) << log_;
    EXPECT_TRUE(LogLines(log_, "install success MorvaneStore").empty()) << log_;
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, integration::kProductKey, "Version"), "");
    // The store's setup, as the run left it, says which file it could not write.
    const std::string setup = ComponentFolder() + "/MorvaneStore/Setup.exe";
    ASSERT_TRUE(fs::exists(setup));
    const std::string said = ErrorOutput(setup);
    EXPECT_NE(said.find("cannot write " + windows_programs + c.said), std::string::npos) << said;

    ASSERT_EQ(testing_support::RemountTmpfs(folder, Pages(8 * program), false), 0);
    EXPECT_EQ(Run(exe), 0) << log_;
    EXPECT_EQ(base::ReadRegString(RegHive::kCurrentUser, std::string(integration::kProductKey) + "\\Morvane", "Version"),
              integration::kProductVersion);
    std::vector<std::string> placed;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename();
      placed.push_back(name);
      EXPECT_EQ(entry.path().parent_path(), programs) << name;
      EXPECT_TRUE(bit7z_test::ReadHostFile(entry.path()) == bit7z_test::ReadHostFile(source + "/" + name))
          << name << ": " << entry.file_size() << " bytes of " << fs::file_size(source + "/" + name);
    }
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, (std::vector<std::string>{"Morvane.exe", "Morvane.exe.peer.json", "MorvaneStore.exe",
                                                "MorvaneStore.exe.peer.json"}));
  });
}

INSTANTIATE_TEST_SUITE_P(FullDisk, UnwritableInstallFolder,
                         testing::Values(UnwritableCase{"Full", false,
                                                        "\\Morvane.exe (error 112: There is not enough space on the disk.)"},
                                         UnwritableCase{"ReadOnly", true, " (error 5: Access is denied.)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The component folder, where the archives are downloaded and unpacked, on a file system
// with room for both archives and the store's content, and for half the engine's: the space
// check before the engine's unpack refuses it at each of the three attempts, with the bytes
// to unpack and the bytes free, and the run ends with the unpack's code 5.
TEST_F(FullDisk, AComponentThatDoesNotFitIsRefusedByTheSpaceCheckOfItsFolder) {
  const Content store = ContentOfComponent("MorvaneStore");
  const Content engine = ContentOfComponent("MorvaneEngine");
  testing_support::RunWithOwnMounts([&] {
    ASSERT_EQ(testing_support::MountTmpfs(ComponentFolder(), ArchivesInPages() + store.in_pages + engine.declared / 2), 0);
    EXPECT_EQ(Run(integration::StampInstaller(integration::kFirstInstallStamp)), 5) << log_;
    EXPECT_EQ(LogLines(log_, "install success MorvaneStore").size(), 1u) << log_;
    const std::string refused = "extract file fail, error code: 11, error message: " +
                                std::to_string(engine.declared) + " bytes to unpack, ";
    EXPECT_EQ(LogLines(log_, refused).size(), 3u) << log_;
    EXPECT_EQ(LogLines(log_, "extract file fail").size(), 3u) << log_;
  });
}

// The engine's content passes that check but does not fit: besides its programs it carries
// 256 files of one byte, which the check counts as 256 bytes and the file system gives a page
// each (sizes the check cannot foresee); the folder's file system has room for half of them.
// Each of the three attempts fails with a line that names the file it could not write and
// the system's error; the run ends with the unpack's code 5.
TEST_F(FullDisk, ADiskThatFillsWhileAComponentIsUnpackedGivesTheFileAndTheSystemsError) {
  const std::string tiny = work_ + "/tiny";
  fs::create_directories(tiny);
  for (int i = 0; i < 256; ++i) bit7z_test::WriteHostFile(tiny + "/tiny" + std::to_string(1000 + i) + ".dat", "t");
  ASSERT_EQ(bit7z_test::Run7z({"a", "-bd", "-mx=0", Archive("MorvaneEngine"), "."}, tiny), 0);
  const Content store = ContentOfComponent("MorvaneStore");
  const Content engine = ContentOfComponent("MorvaneEngine");
  testing_support::RunWithOwnMounts([&] {
    ASSERT_EQ(
        testing_support::MountTmpfs(ComponentFolder(), ArchivesInPages() + store.in_pages + engine.in_pages + 128 * kPage),
        0);
    EXPECT_EQ(Run(integration::StampInstaller(integration::kFirstInstallStamp)), 5) << log_;
    EXPECT_EQ(LogLines(log_, "install success MorvaneStore").size(), 1u) << log_;
    const auto failures = LogLines(log_, "extract file fail");
    EXPECT_EQ(failures.size(), 3u) << log_;
    for (const auto& line : failures) {
      EXPECT_NE(line.find("error code: 9, error message: cannot write C:\\Program Files\\Veltrix\\MorvaneData\\"
                          "Component\\MorvaneEngine\\"),
                std::string::npos)
          << line;
      EXPECT_NE(line.find(" (error 112: There is not enough space on the disk.)"), std::string::npos) << line;
    }
  });
}

}  // namespace
