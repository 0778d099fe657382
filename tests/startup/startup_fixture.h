// Helpers of the start-up tests: drives and an installed product on the test's simulated
// machine.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/machine_fixture.h"

namespace startup_test {

struct DriveFacts {
  char letter;
  const char* file_system = "NTFS";
  const char* type = "fixed";
  const char* bus = "SATA";
  bool ssd = false;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// Creates the drive's folder and its facts.
void AddDrive(const DriveFacts& drive);

// Registers the main client `version` and puts its programs into its versioned folder;
// with `store_ui` also "store_ui_dll.dll".
void InstallProduct(const std::string& version, bool store_ui);

}  // namespace startup_test
