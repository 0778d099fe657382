// Shared pieces of the probe tests: a fresh machine with the product environment, the
// helper program placed into it, and registry shortcuts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"

namespace probe_tests {

class ProbeTest : public testing_support::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The product's base and Env keys.
  std::string BaseKey() const;
  std::string EnvKey() const;
  // A REG_QWORD under HKLM, sign-extended to 64 bits, or none.
  std::optional<int64_t> HklmQword(const std::string& key, const std::string& name) const;
  // Copies a program of the build tree (relative path) to a Windows path of the machine.
  std::string Place(const std::string& build_relative, const std::string& windows_path) const;
  // Runs the probes helper placed at `windows_path` with the arguments; its JSON output
  // (null when it wrote none within 30 s). `wait` false: started, not waited for.
  nlohmann::json RunHelper(const std::string& windows_path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) const;
  // Writes one fact and reloads.
  static void Fact(const std::string& pointer, const nlohmann::json& value);
};

// A fresh host file path inside the machine root.
std::string OutputFile(const std::string& name);
// Waits up to 30 s for a host file; its content, or "".
std::string WaitForFile(const std::string& host_path);

}  // namespace probe_tests
