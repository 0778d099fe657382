/*
 * Shared setup for the process tests: the built helper is copied to a Windows path on the
 * simulated machine, scripts are written there and made executable, and a test reads what a
 * started program leaves on the host by polling a fresh output path under the machine root.
 */
#include "tests/platform_process/test_programs.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "tests/support/machine_fixture.h"

namespace process_tests {

namespace fs = std::filesystem;

std::string InstallHelper(const std::string& windows_path) {
  std::string helper = testing_support::BinaryDir() + "/tests/platform_process/process_test_helper";
  platform::CreateDirectories(platform::ParentPath(windows_path));
  platform::CopyFileTo(platform::WindowsPath(helper), windows_path, false);
  return windows_path;
}

void WriteScript(const std::string& windows_path, const std::string& text) {
  platform::CreateDirectories(platform::ParentPath(windows_path));
  platform::WriteFileBytes(windows_path, text);
  fs::permissions(platform::HostPath(windows_path), fs::perms::owner_all);
}

std::string WaitForFile(const std::string& host_path) {
  // Tries 2000 times, 10 ms apart, about 20 s; a timeout returns an empty string, the same as an
  // empty file.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(host_path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::string OutputFile(const std::string& name) {
  std::string path = platform::MachineRoot() + "/" + name;
  std::error_code ec;
  fs::remove(path, ec);
  return path;
}

}  // namespace process_tests
