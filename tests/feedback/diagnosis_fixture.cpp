/*
 * Helpers for the diagnosis tests: they place files on the simulated machine, copy the 7-Zip
 * library into the product's temporary folder, unpack archives with the host's 7z program, and set
 * up the product environment once the back-end fixture is ready.
 */
#include "tests/feedback/diagnosis_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/product_env/product_env.h"

namespace diagnosis_test {

void PutFile(const std::string& path, const std::string& bytes) {
  // Both calls report success as 0. A failed ASSERT here ends only this helper, but the test still
  // records the failure.
  ASSERT_EQ(platform::CreateDirectories(platform::ParentPath(path)), 0u) << path;
  ASSERT_EQ(platform::WriteFileBytes(path, bytes), 0u) << path;
}

void Install7zLibrary() {
  std::ifstream in(MORVANE_7Z_LIBRARY, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  PutFile(ProductEnv::Instance().GetTempSubdir(2) + "\\7za.dll", bytes.str());
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::map<std::string, std::string> UnpackWith7z(const std::string& host_archive, const std::string& host_scratch) {
  std::map<std::string, std::string> out;
  // The scratch folder is emptied first, so entries from an earlier unpack into it cannot show up
  // in this map.
  std::filesystem::remove_all(host_scratch);
  std::filesystem::create_directories(host_scratch);
  if (Shell("7z x -y -bd -o'" + host_scratch + "' '" + host_archive + "' > /dev/null") != 0) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(host_scratch)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Keys are paths relative to the scratch folder, so a file in a sub-folder keeps that folder
    // part.
    out[std::filesystem::relative(entry.path(), host_scratch).string()] = bytes.str();
  }
  return out;
}

void DiagnosisTest::SetUp() {
  BackendTest::SetUp();
  // Runs after the base fixture's set-up, then sets the install path to install_root_.
  ProductEnv::Instance().Init("Morvane");
  ProductEnv::Instance().SetInstallPath(install_root_);
}

}  // namespace diagnosis_test
