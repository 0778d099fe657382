#include "tests/support/machine_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "platform/core/machine.h"

namespace testing_support {

ScopedMachineRoot::ScopedMachineRoot() {
  char tmpl[] = "/tmp/morvane-machine-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  root_ = dir;
  if (const char* e = std::getenv("MORVANE_MACHINE_ROOT")) {
    had_env_ = true;
    previous_env_ = e;
  }
  ::setenv("MORVANE_MACHINE_ROOT", root_.c_str(), 1);
  platform::UseMachineRoot(root_);
  if (!platform::EnsureMachineLayout()) throw std::runtime_error("machine layout failed");
}

ScopedMachineRoot::~ScopedMachineRoot() {
  if (had_env_)
    ::setenv("MORVANE_MACHINE_ROOT", previous_env_.c_str(), 1);
  else
    ::unsetenv("MORVANE_MACHINE_ROOT");
  std::error_code ec;
  if (!std::getenv("MORVANE_KEEP_TEST_ROOTS")) {
    std::filesystem::remove_all(platform::ObjectsFolder(), ec);
    std::filesystem::remove_all(root_, ec);
  }
  platform::UseMachineRoot(had_env_ ? previous_env_ : std::string());
}

std::string BinaryDir() {
  const char* e = std::getenv("MORVANE_BINARY_DIR");
  return e && *e ? e : MORVANE_BINARY_DIR_DEFAULT;
}

std::string SourceDir() {
  const char* e = std::getenv("MORVANE_SOURCE_DIR");
  return e && *e ? e : MORVANE_SOURCE_DIR_DEFAULT;
}

}  // namespace testing_support
