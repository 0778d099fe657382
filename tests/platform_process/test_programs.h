// Shared helpers of the process tests: the helper program placed into the simulated machine,
// and small file reads.
#pragma once

#include <string>
#include <vector>

namespace process_tests {

// Copies the test helper program to `windows_path` (a drive path) and returns that path.
std::string InstallHelper(const std::string& windows_path);
// Writes a script file with the given text at `windows_path`, executable.
void WriteScript(const std::string& windows_path, const std::string& text);
// Waits up to 20 s for a host file to appear; its content, or "" on time-out.
std::string WaitForFile(const std::string& host_path);
// Host path of a fresh output file inside the machine root.
std::string OutputFile(const std::string& name);

}  // namespace process_tests
