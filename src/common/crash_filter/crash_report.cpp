// The helper side of the crash filter: what the helper process does with the facts the
// crashed process handed it, and the test switches that make the installer crash.
#include <dlfcn.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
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

// The stack unwinder, used on the crashed thread from this process: the system's libunwind
// ("libunwind-x86_64.so.8") with its ptrace accessors ("libunwind-ptrace.so.0", which names
// no library it needs, so the first is loaded into the global scope before it), loaded when
// needed. Declared from its published interface; the cursor is opaque and given more room
// than it needs.
struct Unwinder {
  using CreateAddrSpace = void* (*)(void* accessors, int byte_order);
  using DestroyAddrSpace = void (*)(void* space);
  using UptCreate = void* (*)(pid_t tid);
  using UptDestroy = void (*)(void* info);
  using InitRemote = int (*)(void* cursor, void* space, void* info);
  using Step = int (*)(void* cursor);
  using GetReg = int (*)(void* cursor, int reg, uint64_t* value);
  static constexpr int kRegIp = 16;  // x86-64 instruction pointer

  void* accessors = nullptr;
  CreateAddrSpace create_addr_space = nullptr;
  DestroyAddrSpace destroy_addr_space = nullptr;
  UptCreate upt_create = nullptr;
  UptDestroy upt_destroy = nullptr;
  InitRemote init_remote = nullptr;
  Step step = nullptr;
  GetReg get_reg = nullptr;

  bool Load() {
#if defined(__x86_64__)
    void* unwind = dlopen("libunwind-x86_64.so.8", RTLD_NOW | RTLD_GLOBAL);
    if (!unwind) return false;
    void* lib = dlopen("libunwind-ptrace.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    accessors = dlsym(lib, "_UPT_accessors");
    create_addr_space = reinterpret_cast<CreateAddrSpace>(dlsym(unwind, "_Ux86_64_create_addr_space"));
    destroy_addr_space = reinterpret_cast<DestroyAddrSpace>(dlsym(unwind, "_Ux86_64_destroy_addr_space"));
    upt_create = reinterpret_cast<UptCreate>(dlsym(lib, "_UPT_create"));
    upt_destroy = reinterpret_cast<UptDestroy>(dlsym(lib, "_UPT_destroy"));
    init_remote = reinterpret_cast<InitRemote>(dlsym(unwind, "_Ux86_64_init_remote"));
    step = reinterpret_cast<Step>(dlsym(unwind, "_Ux86_64_step"));
    get_reg = reinterpret_cast<GetReg>(dlsym(unwind, "_Ux86_64_get_reg"));
    return accessors && create_addr_space && destroy_addr_space && upt_create && upt_destroy && init_remote &&
           step && get_reg;
#else
    return false;
#endif
  }
};

// The return addresses of the crashed thread from the crash site outward, at most 8, read
// from the crashed process while its handler waits for this helper: the thread is stopped
// with ptrace, unwound through the handler's frames and its signal frame, and let go. Empty
// when the unwinder is missing or the thread cannot be stopped.
std::vector<uint64_t> WalkCrashedThread(const CrashFacts& facts) {
  Unwinder unwinder;
  if (facts.tid == 0 || !unwinder.Load()) return {};
  const pid_t tid = static_cast<pid_t>(facts.tid);
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return {};
  std::vector<uint64_t> walked;
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && waitpid(tid, &status, __WALL) == tid) {
    void* space = unwinder.create_addr_space(unwinder.accessors, 0);
    void* info = unwinder.upt_create(tid);
    alignas(16) unsigned char cursor[4096];
    if (space && info && unwinder.init_remote(cursor, space, info) == 0) {
      do {
        uint64_t ip = 0;
        if (unwinder.get_reg(cursor, Unwinder::kRegIp, &ip) != 0 || ip == 0) break;
        walked.push_back(ip);
      } while (walked.size() < 128 && unwinder.step(cursor) > 0);
    }
    if (info) unwinder.upt_destroy(info);
    if (space) unwinder.destroy_addr_space(space);
  }
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  // The walk starts in the handler's wait; the crash site is the frame after its signal frame.
  std::vector<uint64_t> frames;
  for (size_t i = 0; i < walked.size(); ++i) {
    if (walked[i] != facts.address) continue;
    for (size_t j = i; j < walked.size() && frames.size() < 8; ++j) frames.push_back(walked[j]);
    break;
  }
  return frames;
}

// Waits for the crashed process's byte on the permission pipe. False when the descriptor is
// not there, ends without a byte, or nothing came in time.
bool TracePermitted() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCrashHelperWaitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{kCrashPermissionFd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (p.revents & POLLNVAL)) return false;
    char byte = 0;
    ssize_t n;
    while ((n = ::read(kCrashPermissionFd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
  }
}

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

CrashFacts WalkCrashedStack(const CrashFacts& facts) {
  if (!facts.frames.empty()) return facts;
  CrashFacts walked = facts;
  if (TracePermitted()) walked.frames = WalkCrashedThread(facts);
  if (walked.frames.empty()) walked.frames.push_back(facts.address);  // the site at least
  return walked;
}

void OnUnhandledException(const CrashFacts& facts) { kReportCrash(WalkCrashedStack(facts)); }

void RunCrashTestSwitch() {
  const auto which = platform::FactAt("/test/crash");
  if (!which.is_string()) return;
  std::thread worker;
  if (which == "worker_null") {
    (void)platform::TryStartThread(worker, "crash_test", [] {
      volatile int* nothing = nullptr;
      *nothing = 1;
    });
  } else if (which == "worker_overflow") {
    (void)platform::TryStartThread(worker, "crash_test", [] {
      volatile uint64_t sink = Recurse(0);
      (void)sink;
    });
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
  if (worker.joinable()) worker.join();
}
