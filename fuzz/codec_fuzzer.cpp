// libFuzzer target for the report codec's readers (built with clang by run_codec_fuzzer).
#include <cstddef>
#include <cstdint>

#include "fuzz/codec_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return report_fuzz::RunCodecReaders(data, size);
}
