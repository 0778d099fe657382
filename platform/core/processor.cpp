/*
 * Answers processor questions from three sources: the brand override in machine.json, the CPUID
 * instruction on x86 builds, and the flags line of the host's /proc/cpuinfo.
 */
#include "platform/core/processor.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define MORVANE_HAS_CPUID 1
#endif

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

// Without the instruction the registers stay zero, so ProcessorBrand then finds a zero first byte
// and returns empty.
CpuidRegs Cpuid(uint32_t leaf) {
  CpuidRegs r;
#ifdef MORVANE_HAS_CPUID
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
#endif
  return r;
}

std::string ProcessorBrand() {
  auto fact = FactAt("/processor/brand");
  if (fact.is_string()) return fact.get<std::string>();
  std::string bytes;
  for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    CpuidRegs r = Cpuid(leaf);
    for (uint32_t word : {r.eax, r.ebx, r.ecx, r.edx})
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
  }
  auto nul = bytes.find('\0');
  return nul == std::string::npos ? bytes : bytes.substr(0, nul);
}

bool ProcessorHasFlag(const std::string& flag) {
  static const std::string flags = [] {
    std::string info;
    // The host file is passed as "Z:\proc\cpuinfo" to ReadFileBytes. Only the first line starting
    // with "flags" is kept, and a trailing blank is added so that the last flag also matches "
    // flag ".
    ReadFileBytes(WindowsPath("/proc/cpuinfo"), info);
    size_t pos = info.find("\nflags");
    if (pos == std::string::npos) return std::string();
    size_t end = info.find('\n', pos + 1);
    return info.substr(pos, end == std::string::npos ? std::string::npos : end - pos) + " ";
  }();
  return flags.find(" " + flag + " ") != std::string::npos;
}

}  // namespace platform
