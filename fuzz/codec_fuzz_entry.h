// Runs every reader of the report codec over one input: the fuzz target's body, and the
// regression test's, so that a crash the fuzzer found stays a test case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace report_fuzz {

// Returns 0; a fault shows up as a crash or a sanitizer report.
int RunCodecReaders(const uint8_t* data, size_t size);

}  // namespace report_fuzz
