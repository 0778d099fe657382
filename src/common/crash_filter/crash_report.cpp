// The helper side of the crash filter: what the helper process does with the facts the
// crashed process handed it, and the test switches that make the installer crash.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "platform/process/process.h"
#include "src/common/crash_filter/crash_filter.h"
#include "src/logger/file_logger.h"

namespace {

const void* AsPointer(uint64_t value) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(value)); }

std::optional<uint64_t> ParseUnsigned(const std::string& text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The handler body. Its log lines carry the crashed thread's id.
const auto kReportCrash = [](const CrashFacts& facts) {
  auto log = [&](auto format, auto&&... args) {
    FileLogger::Instance().Log(format, LogLocation{static_cast<uint32_t>(__LINE__), 0, __FILE__, __func__}, facts.tid,
                               args...);
  };
  morvane_report::ReportParams params = FirstCrashParams(facts);
  morvane_report::Reporter::Instance().Report("installer_crash", params);
  log(FMT_STRING("Crash detected! Code: 0x{:X}, Address: {:p}"), facts.code, AsPointer(facts.address));
  const ModuleRecord module = FindModuleForAddress(facts.pid, facts.address);
  log(FMT_STRING("Module: {} Base: {}"), module.name, AsPointer(module.base));
  log(FMT_STRING("frames {}"), facts.frames.size());
  for (size_t i = 0; i < facts.frames.size() && i < 8; ++i) {
    const ModuleRecord frame = FindModuleForAddress(facts.pid, facts.frames[i]);
    log(FMT_STRING("[{}] {} {:p} {:p}"), i, frame.name, AsPointer(frame.base), AsPointer(facts.frames[i]));
  }
  morvane_report::Reporter::Instance().Report("installer_crash", SecondCrashParams(facts));
};

// Recurses until the stack runs out: each frame keeps a buffer alive and adds to the result
// after the call, so the recursion can be neither folded nor turned into a loop.
__attribute__((noinline)) uint64_t Recurse(uint64_t depth) {
  volatile unsigned char frame[512];
  frame[0] = static_cast<unsigned char>(depth);
  frame[sizeof frame - 1] = frame[0];
  if (depth == UINT64_MAX) return 0;
  return Recurse(depth + 1) + frame[sizeof frame - 1];
}

}  // namespace

ModuleRecord FindModuleForAddress(uint32_t pid, uint64_t address) {
  const auto module = platform::FindModuleAtAddress(pid, address);
  if (!module) return {"Unknown", 0};
  return {platform::FileName(module->path), module->base};
}

morvane_report::ReportParams FirstCrashParams(const CrashFacts& facts) {
  return {{"code", std::to_string(facts.code)}, {"type", "0"}};
}

morvane_report::ReportParams SecondCrashParams(const CrashFacts& facts) {
  morvane_report::ReportParams params = FirstCrashParams(facts);
  params["type"] = "1";
  const ModuleRecord module = FindModuleForAddress(facts.pid, facts.address);
  params["extra_code"] = fmt::format("{}|{:p}|{:p}", module.name, AsPointer(module.base), AsPointer(facts.address));
  for (size_t i = 0; i < facts.frames.size() && i < 8; ++i) {
    const ModuleRecord frame = FindModuleForAddress(facts.pid, facts.frames[i]);
    params["detail_code_" + std::to_string(i)] = fmt::format("{}|{}", frame.name, facts.frames[i] - frame.base);
  }
  return params;
}

std::optional<CrashFacts> ParseCrashArguments(const std::vector<std::string>& args) {
  if (args.size() < 4 || args.size() > 4 + 8) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const auto& arg : args) {
    const auto value = ParseUnsigned(arg);
    if (!value) return std::nullopt;
    numbers.push_back(*value);
  }
  if (numbers[0] > UINT32_MAX || numbers[1] > UINT32_MAX || numbers[2] > UINT32_MAX) return std::nullopt;
  CrashFacts facts;
  facts.pid = static_cast<uint32_t>(numbers[0]);
  facts.tid = static_cast<uint32_t>(numbers[1]);
  facts.code = static_cast<uint32_t>(numbers[2]);
  facts.address = numbers[3];
  facts.frames.assign(numbers.begin() + 4, numbers.end());
  return facts;
}

void OnUnhandledException(const CrashFacts& facts) { kReportCrash(facts); }

void RunCrashTestSwitch() {
  const auto which = platform::FactAt("/test/crash");
  if (!which.is_string()) return;
  if (which == "worker_null") {
    platform::StartThread([] {
      volatile int* nothing = nullptr;
      *nothing = 1;
    }).join();
  } else if (which == "worker_overflow") {
    platform::StartThread([] {
      volatile uint64_t sink = Recurse(0);
      (void)sink;
    }).join();
  } else if (which == "allocator") {
    // Writes over the bookkeeping in front of a block, then frees it: the allocator fails
    // inside itself on the damaged header.
    void* block = std::malloc(64);
    auto* header = reinterpret_cast<volatile unsigned char*>(reinterpret_cast<uintptr_t>(block) - 16);
    for (int i = 0; i < 16; ++i) header[i] = 0x5a;
    std::free(block);
    void* again = std::malloc(64);
    std::free(again);
  }
}
