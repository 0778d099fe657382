// Process services of the installer: finding, starting and opening processes, running a
// program or URL through the shell, registering a library, the CPU share of a process, and
// the user's language and country.
//
// Free functions on the platform layer; none logs, each reports failure through its result.
// Programs are found by absolute path only; system programs named by bare name ("regsvr32")
// are taken from the simulated system folder. Process handles are platform::Process values
// owned by the caller. Any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace base {

// The first process whose image name equals `exe_name` ignoring case; 0 when none.
uint32_t FindProcessIdByName(std::string_view exe_name);
// Handles of every process of that name, in process-list order (empty for an empty name).
std::vector<platform::Process> OpenProcessesByName(std::string_view exe_name);

// Shell "open" of a file or URL. Without `wait` (or when no process was started) 0 once the
// shell accepted it; with `wait`, the exit code after at most `timeout_ms` (platform::kInfinite
// allowed), 259 when the process still runs then. A launch failure gives its Windows error code.
uint32_t ShellExecuteAndWait(std::string_view file, std::string_view parameters, bool wait,
                             std::string_view working_directory, uint8_t show,
                             uint32_t timeout_ms);

// Starts "\"path\" args"; none on failure.
std::optional<platform::Process> StartProcess(std::string_view path, std::string_view arguments);
// Starts "\"path\" args" from the program file held open in `program` (the file that `path`
// named when it was opened and checked); none on failure.
std::optional<platform::Process> StartProcessFromFile(const platform::File& program, std::string_view path,
                                                      std::string_view arguments);

// Runs the system folder's regsvr32 with /s on the library and waits; its exit code, or -1
// when it cannot be started.
int32_t RegisterDllSilently(std::string_view dll_path);

// CPU share of one process: percent of all processors' time between two samples taken more
// than 250 ms apart; -1 until two such samples exist. Safe to call from several threads: one
// samples, the others get the last percent at once.
class ProcessCpuSampler {
 public:
  explicit ProcessCpuSampler(uint32_t pid) : pid_(pid) {}
  int16_t Sample();
  uint32_t pid() const { return pid_; }

 private:
  uint64_t last_system_kernel_ = 0;  // 100 ns units; kernel time includes idle time
  uint64_t last_system_user_ = 0;
  uint64_t last_process_kernel_ = 0;
  uint64_t last_process_user_ = 0;
  std::atomic<int16_t> last_percent_{-1};
  uint64_t last_sample_tick_ = 0;  // ms of the tick counter; 0 before the first sample
  std::atomic<int32_t> in_use_{0};
  uint32_t pid_;
};

// Country ("CN") and language-country ("zh-CN") of the user's locale (machine fact "locale");
// "DEFAULT_VALUE" for a part that cannot be read.
std::string GetCountryIso();
std::string GetLocaleName();

}  // namespace base
