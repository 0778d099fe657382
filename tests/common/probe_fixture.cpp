/*
 * Shared helpers for the probe tests. SetUp initializes the product environment, the key getters
 * and HklmQword read the registry, and Place copies a built program into the machine. RunHelper
 * starts that program with HELPER_OUT naming a fresh file from OutputFile, waits, and parses the
 * JSON it wrote. Fact writes one fact and fails the test if it cannot.
 */
#include "tests/common/probe_fixture.h"

#include <chrono>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "src/base/text/json.h"
#include "src/product_env/product_env.h"

namespace probe_tests {

void ProbeTest::SetUp() { ProductEnv::Instance().Init("Morvane"); }

void ProbeTest::TearDown() {}

std::string ProbeTest::BaseKey() const { return ProductEnv::Instance().GetRegKey(ComponentType::kOther); }

std::string ProbeTest::EnvKey() const { return ProductEnv::Instance().GetEnvKey(); }

std::optional<int64_t> ProbeTest::HklmQword(const std::string& key, const std::string& name) const {
  auto v = platform::RegReadQword(platform::RegHive::kLocalMachine, key, name);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Parent folders are created before the copy; the destination path is returned so it can be passed
// straight to RunHelper.
std::string ProbeTest::Place(const std::string& build_relative, const std::string& windows_path) const {
  platform::CreateDirectories(platform::ParentPath(windows_path));
  platform::CopyFileTo(platform::WindowsPath(testing_support::BinaryDir() + "/" + build_relative),
                       windows_path, false);
  return windows_path;
}

// A failed start, a wait that does not return 0 within 30000 ms (the process is then terminated),
// or an unreadable output file each give null. Otherwise the text goes through
// ParseJsonOrDiscarded.
nlohmann::json ProbeTest::RunHelper(const std::string& windows_path, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) const {
  // A fresh file per call means a result left by an earlier run cannot be read as this one's.
  const std::string out = OutputFile("helper_out.json");
  std::string line = "\"" + windows_path + "\"";
  for (const auto& a : args) line += " \"" + a + "\"";
  platform::StartOptions options;
  options.environment.push_back("HELPER_OUT=" + out);
  for (const auto& [k, v] : env) options.environment.push_back(k + "=" + v);
  platform::Process p;
  if (platform::StartProcess(line, options, &p) != 0) return nullptr;
  if (p.Wait(30000) != 0) {
    p.Terminate(1);
    return nullptr;
  }
  std::string text;
  if (platform::ReadFileBytes(platform::WindowsPath(out), text) != 0) return nullptr;
  return base::ParseJsonOrDiscarded(text);
}

void ProbeTest::Fact(const std::string& pointer, const nlohmann::json& value) {
  // Inside a void helper a failed ASSERT returns only from Fact; the failure is recorded and the
  // calling test goes on.
  ASSERT_TRUE(platform::SetFact(pointer, value)) << pointer;
}

std::string OutputFile(const std::string& name) {
  // The counter prefix keeps two requests for the same name apart, and any file already at the
  // path is deleted.
  static int counter = 0;
  const std::string path = platform::MachineRoot() + "/" + std::to_string(++counter) + "_" + name;
  platform::DeleteFileAt(platform::WindowsPath(path));
  return path;
}

std::string WaitForFile(const std::string& host_path) {
  // 3000 tries 10 ms apart give about 30 s. An empty file reads the same as a timeout: "".
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    if (platform::ReadFileBytes(platform::WindowsPath(host_path), s) == 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace probe_tests
