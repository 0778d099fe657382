// One download with the segmented downloader, for the benchmark script: prints the result,
// the wall time and the file size as one JSON line.
// Usage: bench_downloader URL TARGET THREADS   (TARGET is a Windows path of the machine root
// named by MORVANE_MACHINE_ROOT; "Z:\..." is the host's "/")
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "src/davor/davor.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_downloader URL TARGET THREADS\n");
    return 100;
  }
  if (!platform::EnsureMachineLayout()) {
    std::fprintf(stderr, "machine root not writable\n");
    return 101;
  }
  davor::Davor d;
  d.setThreadNum(std::atoi(argv[3]));
  // Optional overrides for experiments: the memory cache and the slice size in bytes.
  if (const char* e = std::getenv("DAVOR_BENCH_CACHE")) d.options().disk_cache_size = std::atoi(e);
  if (const char* e = std::getenv("DAVOR_BENCH_SLICE")) {
    d.options().slice_policy = davor::SLICE_BY_SIZE;
    d.options().slice_policy_param = std::atoll(e);
  }
  if (std::getenv("DAVOR_BENCH_VERBOSE"))
    d.options().verbose_callback = [](const std::string& t) { std::fputs(t.c_str(), stderr); };
  auto begin = std::chrono::steady_clock::now();
  auto f = d.start(argv[1], argv[2], nullptr, nullptr, nullptr);
  int r = f.get();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  auto size = platform::FileSize(argv[2]);
  std::printf("{\"result\":\"%s\",\"seconds\":%.4f,\"bytes\":%llu}\n", davor::resultName(r), seconds,
              static_cast<unsigned long long>(size ? *size : 0));
  return r;
}
