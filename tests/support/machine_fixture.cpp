#include "tests/support/machine_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "platform/core/machine.h"
#include "src/morvane_report/http/backend_endpoints.h"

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
  // Programs run in a test never ask a real name server for the product's back end, nor wait
  // 2 s between component-list attempts: its hosts lead to loopback, where nothing listens,
  // so every request fails at once. Tests of the back end point the settings at its service.
  nlohmann::json overrides = nlohmann::json::object();
  for (std::string url : {morvane_report::kDefaultProductionBaseUrl, morvane_report::kDefaultTestBaseUrl})
    overrides[url.substr(url.find("://") + 3)] = "127.0.0.1";
  platform::SetSetting("/resolver/overrides", overrides);
  platform::SetSetting("/backend/client_update_retry_ms", 0);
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
