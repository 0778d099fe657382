// A fresh simulated machine for one test: a temporary root with the default layout,
// made current for the process (and exported in MORVANE_MACHINE_ROOT for the programs a
// test starts), removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;
  const std::string& host() const { return root_; }

 private:
  std::string root_;
  std::string previous_env_;
  bool had_env_ = false;
};

class MachineTest : public ::testing::Test {
 protected:
  ScopedMachineRoot machine_;
};

// Folder of the build tree and of the sources (from the environment CTest sets).
std::string BinaryDir();
std::string SourceDir();

}  // namespace testing_support
