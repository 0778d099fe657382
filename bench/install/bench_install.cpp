// Writes the content of one component for the first-install benchmark (bench/install/run):
//   bench_install DIR BYTES FILES SEED TEXT_PERCENT RANDOM_PERCENT
// makes FILES files of BYTES bytes in all below DIR, of mixed compressibility (see
// bench/common/content_tree.h), and prints the bytes written.
//   bench_install --decoding-threads
// prints the decoding threads the installer's unpack step takes in this process's place
// (the processors of its affinity, which the installer inherits from the benchmark).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/common/content_tree.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--decoding-threads") {
    fmt::print("{}\n", platform::AffinityProcessorCount());
    return 0;
  }
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench_install DIR BYTES FILES SEED TEXT_PERCENT RANDOM_PERCENT\n");
    return 2;
  }
  auto number = [](const char* s) { return std::strtoull(s, nullptr, 10); };
  bench_content::Mix mix;
  mix.text_percent = number(argv[5]);
  mix.random_percent = number(argv[6]);
  const uint64_t written = bench_content::MakeTree(argv[1], number(argv[2]), number(argv[3]), number(argv[4]), mix);
  fmt::print("{}\n", written);
  return 0;
}
