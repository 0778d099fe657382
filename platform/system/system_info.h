// Processor counts of the simulated machine: GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)
// and the dwNumberOfProcessors of GetSystemInfo. From the host (online and configured
// processors) unless machine.json gives "/processor/active_count" or "/processor/count".
// Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

// Active logical processors of all processor groups; 0 when the system cannot tell.
uint32_t ActiveProcessorCount();
// The processor count of the system information.
uint32_t SystemInfoProcessorCount();

}  // namespace platform
