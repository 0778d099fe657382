// The process's peak resident memory, for tests that bound what a stretch of work takes at
// most: reset the peak, do the work, read the peak.
#pragma once

#include <cstdint>

namespace testing_support {

// Makes the current resident set the peak again (/proc/self/clear_refs); false where the
// system does not allow it, and under the sanitizers, whose allocators keep freed memory
// aside: there the resident set does not show what the code holds.
bool ResetPeakResident();
// The peak resident set since the last reset (or the process start), in bytes; 0 when it
// cannot be read.
uint64_t PeakResidentBytes();

}  // namespace testing_support
