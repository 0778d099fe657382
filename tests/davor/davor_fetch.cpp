// A downloader process for the crash tests: downloads one URL to one Windows path in the
// machine root named by MORVANE_MACHINE_ROOT and exits with the run's result code.
// Usage: davor_fetch URL TARGET THREADS SAVE_INTERVAL_MS [LIFE]
// LIFE is sent as the header "X-Life", so the server can tell the processes' requests apart.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/davor/davor.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: davor_fetch URL TARGET THREADS SAVE_INTERVAL_MS\n");
    return 100;
  }
  davor::Davor d;
  d.setThreadNum(std::atoi(argv[3]));
  d.options().timings.index_save_interval_ms = std::atoll(argv[4]);
  if (argc > 5) d.options().http_headers["X-Life"] = argv[5];
  auto f = d.start(argv[1], argv[2], nullptr, nullptr, nullptr);
  int r = f.get();
  std::printf("%s\n", davor::resultName(r));
  return r;
}
