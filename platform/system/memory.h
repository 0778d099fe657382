// The memory status of the simulated machine (GlobalMemoryStatusEx): total and available
// physical memory from the host (/proc/meminfo: MemTotal, MemAvailable), replaced by
// machine.json "/memory/total_bytes" and "/memory/available_bytes" when given. Failure
// switch "/fail/memory_status" (87). The physically installed memory
// (GetPhysicallyInstalledSystemMemory) is what the firmware reports: machine.json
// "/memory/installed_kib"; a machine without it cannot tell. Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

struct MemoryStatus {
  uint64_t total_physical = 0;
  uint64_t available_physical = 0;
};

// 0 and the status, or the failure switch's code.
uint32_t GlobalMemoryStatus(MemoryStatus* out);
// True and the installed memory in KiB, or false when the machine cannot tell.
bool GetPhysicallyInstalledSystemMemory(uint64_t* kib);

}  // namespace platform
