/*
 * Resets and reads the kernel's peak resident set through procfs.
 */
#include "tests/support/peak_memory.h"

#include <fstream>
#include <string>

namespace testing_support {

bool ResetPeakResident() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 to clear_refs resets the peak resident size the kernel reports.
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
#endif
}

uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoull skips the padding and stops at the kB unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmHWM:   1234 kB"
  }
  return 0;
}

}  // namespace testing_support
