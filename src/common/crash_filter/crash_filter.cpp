// The signal side of the crash filter. Everything the handler touches is made ready when the
// filter is installed; the handler itself uses only async-signal-safe calls: it takes the
// crash site from the signal context, starts the helper and waits; the helper walks the
// stack.
#include "src/common/crash_filter/crash_filter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <exception>

#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "platform/process/process.h"

extern char** environ;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxFrames = 8;
// option, pid, tid, code, address, frames, then the program's path first and a null last.
constexpr size_t kArgCount = 1 + 1 + 4 + kMaxFrames + 1 + 1;

char g_exe[PATH_MAX];
char g_arg_text[kArgCount][24];
char* g_argv[kArgCount + 1];
// The permission pipe, made when the filter is installed so that a crash in a process out of
// descriptors still has it: the helper reads its end as kCrashPermissionFd, the handler
// writes the byte. -1 when it could not be made.
int g_permission[2] = {-1, -1};
std::atomic<int> g_busy{0};
std::atomic<int> g_uncaught_cpp{0};

// Decimal digits of `value` into `out` (at least 21 bytes).
void FormatUnsigned(uint64_t value, char* out) {
  char digits[21];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// A fault just below the faulting thread's stack, or in its guard, is the stack running out.
bool IsStackOverflow(const siginfo_t* info) {
  uintptr_t low = 0, high = 0;
  if (!info || !platform::CurrentThreadStack(&low, &high)) return false;
  const auto fault = reinterpret_cast<uintptr_t>(info->si_addr);
  constexpr uintptr_t kBelow = 1024 * 1024;  // a large frame can step over the guard page
  return fault < low + 4096 && fault + kBelow >= low;
}

uint32_t ExceptionCode(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
      return IsStackOverflow(info) ? kExceptionStackOverflow : kExceptionAccessViolation;
    case SIGBUS:
      return kExceptionAccessViolation;
    case SIGILL:
      return kExceptionIllegalInstruction;
    case SIGFPE:
      return info && info->si_code == FPE_INTDIV ? kExceptionIntDivideByZero : kExceptionFltInvalid;
    default:
      return g_uncaught_cpp.load() ? kExceptionCpp : kExceptionFatalAppExit;
  }
}

uint64_t CrashSite(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uint64_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Starts the helper and waits for it, at most kCrashHelperWaitMs.
void RunHelper() {
  const pid_t child = _Fork();
  if (child == 0) {
    // The read end goes to the helper at the agreed number; without the pipe that number is
    // closed, so the helper learns that it may not trace.
    if (g_permission[0] < 0 || dup2(g_permission[0], kCrashPermissionFd) != kCrashPermissionFd ||
        fcntl(kCrashPermissionFd, F_SETFD, 0) != 0)
      close(kCrashPermissionFd);
    execve(g_exe, g_argv, environ);
    _exit(127);
  }
  if (child < 0) return;
  // Where the system limits ptrace to ancestors the helper may walk this stack only after
  // this call, so it attaches only once the byte below has come: before, its attach would
  // be refused and the report would carry the crash site alone.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  if (g_permission[1] >= 0) {
    const char permitted = 1;
    while (write(g_permission[1], &permitted, 1) < 0 && errno == EINTR) {
    }
  }
  for (uint32_t waited = 0; waited < kCrashHelperWaitMs; waited += 10) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return;
    SleepMs(10);
  }
}

void CrashHandler(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (g_busy.exchange(1)) {
    // Another thread is reporting its crash; the process ends with that report.
    for (;;) pause();
  }
  const uint64_t site = CrashSite(context);
  // The stack is walked by the helper, from this process's memory, while this thread waits.
  size_t at = 1;
  FormatUnsigned(static_cast<uint64_t>(getpid()), g_arg_text[at++]);
  FormatUnsigned(static_cast<uint64_t>(syscall(SYS_gettid)), g_arg_text[at++]);
  FormatUnsigned(ExceptionCode(sig, info), g_arg_text[at++]);
  FormatUnsigned(site, g_arg_text[at++]);
  g_argv[0] = g_exe;
  for (size_t i = 0; i < at; ++i) g_argv[i + 1] = g_arg_text[i];
  g_argv[at + 1] = nullptr;
  RunHelper();

  // End as the crash would have ended the process: the default action of the same signal,
  // delivered when the handler returns (the signal is blocked until then).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
  errno = saved_errno;
}

[[noreturn]] void TerminateHandler() {
  g_uncaught_cpp.store(1);
  abort();
}

}  // namespace

void InstallCrashFilter() {
  const auto exe = platform::ProcessExecutablePath(platform::CurrentProcessId());
  const std::string host = exe ? platform::HostPath(*exe) : std::string();
  if (host.empty() || host.size() >= sizeof g_exe) return;
  std::memcpy(g_exe, host.c_str(), host.size() + 1);
  std::strncpy(g_arg_text[0], kCrashReportOption, sizeof g_arg_text[0] - 1);
  if (g_permission[0] < 0 && pipe2(g_permission, O_CLOEXEC) != 0) g_permission[0] = g_permission[1] = -1;

  // The installing thread's own alternate stack; every other thread of the product gets one
  // from platform::ThreadBody.
  static auto* main_stack = new platform::ScopedSignalStack;
  (void)main_stack;

  struct sigaction action {};
  action.sa_sigaction = CrashHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
  std::set_terminate(TerminateHandler);
}
