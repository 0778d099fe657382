/*
 * Runs an external OpenGL checker program at most once per process, on a detached thread, and
 * shares its exit code with later calls and other processes through a registry value.
 * GetOpenglDemoResult reads the stored value first and starts the thread only while that value is
 * absent. The thread entry runs RunOpenglChecker under a one-time flag and keeps its result in an
 * atomic. RunOpenglChecker skips the run when 0 is stored or the program is missing; otherwise it
 * launches the program hidden, waits with no time limit and writes the exit code. Callers never
 * wait and get the absent sentinel until a later call finds the written value.
 */
#include "src/common/opengl_check/opengl_check.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "platform/process/shell.h"
#include "src/base/registry/registry.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"

namespace {

constexpr char kValueName[] = "OpenglDemoResult";
// Passed as the show mode, so the checker starts without a visible window.
constexpr int kHide = 0;  // SW_HIDE

// Stays 0 until the checker thread has finished; it is written once, by OpenglCheckerThreadMain.
std::atomic<int32_t> g_thread_result{0};

// `absent` is the default for the 64-bit read; widening through int64_t and narrowing back keeps a
// negative default such as -10240 unchanged.
int32_t ReadStoredResult(int32_t absent) {
  return static_cast<int32_t>(base::ReadRegDword(platform::RegHive::kLocalMachine,
                                                  ProductEnv::Instance().GetEnvKey(), kValueName,
                                                  static_cast<uint64_t>(static_cast<int64_t>(absent))));
}

}  // namespace

int32_t GetOpenglDemoResult() {
  const int32_t stored = ReadStoredResult(kOpenglDemoResultAbsent);
  if (stored != kOpenglDemoResultAbsent) return stored;
  static std::once_flag once;
  // Repeated calls while the value is absent start at most one thread per process; a failed start
  // is logged and not retried, because the flag is already used.
  std::call_once(once, [] {
    if (const int error = platform::TryStartDetached("probe.opengl", OpenglCheckerThreadMain))
      MORVANE_LOG("opengl check thread not started: {}", platform::ThreadStartErrorText(error));
  });
  return kOpenglDemoResultAbsent;
}

void OpenglCheckerThreadMain() {
  static std::once_flag once;
  std::call_once(once, [] { g_thread_result.store(RunOpenglChecker()); });
}

int32_t OpenglCheckerThreadResult() { return g_thread_result.load(); }

int32_t RunOpenglChecker() {
  // The default of 1 makes an absent value count as due, so only a stored 0 skips the run.
  if (ReadStoredResult(1) == 0) return 0;
  const std::string folder = ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, false);
  const std::string program = platform::JoinPath(folder, "opengl_checker.exe");
  if (!platform::PathExists(program)) return 0;
  // The shell's own result tells a launch failure from the checker's exit code: only the
  // checker's answer is stored.
  platform::ShellOpenRequest request;
  request.file = program;
  request.working_directory = folder;
  request.show = kHide;
  request.want_process = true;
  platform::Process process;
  // A nonzero shell status or an empty process returns 0 without writing anything, so a later
  // process tries again.
  if (platform::ShellOpen(request, &process) != 0 || !process) return 0;
  process.Wait(platform::kInfinite);
  // Written sign-extended, matching the cast in ReadStoredResult, so negative exit codes read back
  // unchanged.
  const auto code = static_cast<int32_t>(process.ExitCode());
  base::WriteRegDword(platform::RegHive::kLocalMachine, ProductEnv::Instance().GetEnvKey(), kValueName,
                      static_cast<uint64_t>(static_cast<int64_t>(code)));
  return code;
}
