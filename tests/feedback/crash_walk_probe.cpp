// A small program with the installer's crash filter, started by the crash filter's tests to
// look at the helper's stack walk alone, without a reporter:
//   crash_walk_probe crash        installs the filter and faults three calls deep on a worker
//                                 thread, as the installer's own threads run;
//   crash_walk_probe park FILE    writes the return address of its parked function to FILE
//                                 (decimal, then a line end) and waits to be killed;
//   crash_walk_probe --morvane-crash-report FACTS...
//                                 the helper: walks the crashed thread as the installer's
//                                 helper does and writes one "module|offset" line per frame
//                                 to the file named by MORVANE_CRASH_WALK_OUT.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/thread.h"
#include "src/common/crash_filter/crash_filter.h"

namespace {

__attribute__((noinline)) void CrashWalkSite() {
  volatile int* nothing = nullptr;
  *nothing = 1;
  asm volatile("");  // keeps the call below from becoming a jump
}

__attribute__((noinline)) void CrashWalkMiddle() {
  CrashWalkSite();
  asm volatile("");
}

__attribute__((noinline)) void CrashWalkOuter() {
  CrashWalkMiddle();
  asm volatile("");
}

__attribute__((noinline)) void ParkHere(const char* file) {
  if (FILE* f = std::fopen(file, "w")) {
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(
                                  reinterpret_cast<uintptr_t>(__builtin_return_address(0))));
    std::fclose(f);
  }
  for (;;) pause();
}

__attribute__((noinline)) void ParkCaller(const char* file) {
  ParkHere(file);
  asm volatile("");
}

int Helper(const std::vector<std::string>& args) {
  const auto facts = ParseCrashArguments(args);
  const char* out = std::getenv("MORVANE_CRASH_WALK_OUT");
  if (!facts || !out) return 1;
  const CrashFacts walked = WalkCrashedStack(*facts);
  FILE* f = std::fopen(out, "w");
  if (!f) return 1;
  for (uint64_t frame : walked.frames) {
    const ModuleRecord module = FindModuleForAddress(facts->pid, frame);
    std::fprintf(f, "%s|%llu\n", module.name.c_str(), static_cast<unsigned long long>(frame - module.base));
  }
  std::fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == kCrashReportOption) return Helper(std::vector<std::string>(argv + 2, argv + argc));
  if (mode == "crash") {
    InstallCrashFilter();
    std::thread walker;
    if (platform::TryStartThread(walker, "crash_walk", CrashWalkOuter) == 0) walker.join();
    return 0;
  }
  if (mode == "park" && argc > 2) ParkCaller(argv[2]);
  return 2;
}
