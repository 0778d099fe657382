/*
 * Fills a MemoryStatus from the host's /proc/meminfo, then lets machine facts override each field;
 * the installed size comes from facts alone.
 */
#include "platform/system/memory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/fail_switch.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"

namespace platform {

uint32_t GlobalMemoryStatus(MemoryStatus* out) {
  // A null `out` is refused before the failure switch is consulted.
  if (!out) return kErrorInvalidParameter;
  if (auto code = FailSwitch("/fail/memory_status", kErrorInvalidParameter)) return *code;
  MemoryStatus s;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&line](const char* name, uint64_t& v) {
      size_t len = std::strlen(name);
      // strtoull skips the blanks after the name and stops at " kB": "MemTotal: 16384 kB" gives
      // 16777216 bytes.
      if (line.compare(0, len, name) == 0) v = std::strtoull(line.c_str() + len, nullptr, 10) * 1024;
    };
    field("MemTotal:", s.total_physical);
    field("MemAvailable:", s.available_physical);
  }
  auto total = FactAt("/memory/total_bytes");
  // Only unsigned JSON integers override; a negative or fractional fact leaves the host value,
  // which stays 0 if meminfo was unreadable.
  if (total.is_number_unsigned()) s.total_physical = total.get<uint64_t>();
  auto available = FactAt("/memory/available_bytes");
  if (available.is_number_unsigned()) s.available_physical = available.get<uint64_t>();
  *out = s;
  return 0;
}

bool GetPhysicallyInstalledSystemMemory(uint64_t* kib) {
  auto fact = FactAt("/memory/installed_kib");
  if (!kib || !fact.is_number_unsigned()) return false;
  *kib = fact.get<uint64_t>();
  return true;
}

}  // namespace platform
