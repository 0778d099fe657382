// The installer's crash filter: a fault on any thread (access violation, illegal
// instruction, arithmetic fault, bus error, abort, an exception that leaves the program) is
// reported twice as "installer_crash", first with the exception code alone, then with the
// faulting module and up to eight stack addresses each placed in its module; the same facts
// go to the process log, and the process then ends as a crashed process does (killed by its
// signal).
//
// Inside the signal handler only async-signal-safe work is done: the crash site is taken
// from the signal context, a helper process is started from the handler (this program with
// the private option kCrashReportOption and the facts as arguments), and the handler waits
// for it, at most kCrashHelperWaitMs. Where the system lets only ancestors trace a process,
// the crashed process names the helper as its tracer once the helper exists, and tells it so
// with one byte on the helper's descriptor kCrashPermissionFd; the helper attaches only after
// that byte. While the crashed process waits, the helper stops the
// faulting thread with ptrace and walks its stack with the system's unwinder (libunwind),
// from the handler's frames through the signal frame to the crash site and beyond, finds the
// modules in the crashed process's memory map, writes the log lines and hands both events to
// the reporter, whose queue database keeps them for
// the next run when they could not be sent before the helper ended. So a fault inside the
// allocator, or one taken with a lock held, is still reported.
//
// Every thread of the product runs on platform::ThreadBody, which gives it an alternate signal
// stack of its own, so a thread that overflows its stack is reported like any other.
//
// Exception codes are those Windows gives: 0xC0000005 access violation (SIGSEGV, SIGBUS),
// 0xC00000FD stack overflow (SIGSEGV in or just below the faulting thread's stack guard),
// 0xC000001D illegal instruction, 0xC0000094 integer division by zero (other SIGFPE
// 0xC0000090), 0x40000015 fatal application exit (SIGABRT), 0xE06D7363 a C++ exception that
// no handler caught.
//
// Threads: InstallCrashFilter once on the main thread during start-up; the handler runs on
// the faulting thread (a second thread faulting meanwhile waits for the first report).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/thread.h"
#include "src/morvane_report/reporter/reporter.h"

constexpr char kCrashReportOption[] = "--morvane-crash-report";
constexpr uint32_t kCrashHelperWaitMs = 15000;
// The helper's end of the permission pipe: one byte arrives once the crashed process allows
// the helper to trace it; the end closes without a byte when the crashed process is gone.
constexpr int kCrashPermissionFd = 3;
constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
constexpr uint32_t kExceptionStackOverflow = 0xC00000FD;
constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
constexpr uint32_t kExceptionFltInvalid = 0xC0000090;
constexpr uint32_t kExceptionFatalAppExit = 0x40000015;
constexpr uint32_t kExceptionCpp = 0xE06D7363;

// Installs the handlers (with an alternate stack for the installing thread) and the terminate
// handler; the earlier handlers are dropped.
void InstallCrashFilter();

// The crash as the helper receives it.
struct CrashFacts {
  uint32_t pid = 0;  // the crashed process, still waiting for the helper
  uint32_t tid = 0;  // its faulting thread
  uint32_t code = 0;
  uint64_t address = 0;
  std::vector<uint64_t> frames;  // from the crash site outward, at most 8
};

// A module record: the file name (after the last "\" or "/") and base; "Unknown" and no base
// for an address outside every module.
struct ModuleRecord {
  std::string name;
  uint64_t base = 0;
};
ModuleRecord FindModuleForAddress(uint32_t pid, uint64_t address);

// The parameters of the two reports.
morvane_report::ReportParams FirstCrashParams(const CrashFacts& facts);
morvane_report::ReportParams SecondCrashParams(const CrashFacts& facts);

// The facts with the crashed thread's frames, walked once the crashed process has allowed the
// helper to trace it (the byte on kCrashPermissionFd, awaited at most kCrashHelperWaitMs);
// the crash site alone when no permission came or the walk failed. Facts that carry frames
// already are returned as they are.
CrashFacts WalkCrashedStack(const CrashFacts& facts);

// Reads the facts from the helper's arguments (those after kCrashReportOption); none when
// they are not a crash report.
std::optional<CrashFacts> ParseCrashArguments(const std::vector<std::string>& args);
// The helper's work: the stack walk of the crashed thread (when the facts carry no frames;
// the crash site alone when the walk fails), log lines and both reports. The caller has
// started the log and the reporter and shuts them down afterwards.
void OnUnhandledException(const CrashFacts& facts);

// The test switch "/test/crash" of the machine facts: "worker_null" makes a worker thread
// dereference a null pointer, "worker_overflow" makes a worker thread recurse until its stack
// runs out, "allocator" corrupts the allocator's bookkeeping so that it
// faults inside itself. Anything else does nothing.
void RunCrashTestSwitch();
