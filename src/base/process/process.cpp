/*
 * Launches build the command line "\"path\" args" and return the started process, while
 * ShellExecuteAndWait can wait for the exit code. ProcessCpuSampler keeps the previous system and
 * process times between calls and turns their differences into a percent. An atomic counter lets
 * only one concurrent caller take a sample. The locale functions read the machine fact "/locale"
 * and split it at its dashes on every call.
 */
#include "src/base/process/process.h"

#include <fmt/format.h>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/shell.h"

namespace base {

uint32_t FindProcessIdByName(std::string_view exe_name) {
  auto list = platform::ListProcesses();
  // The first entry is the system idle process and is never compared.
  for (size_t k = 1; k < list.size(); ++k)
    if (platform::EqualsNoCase(list[k].image_name, exe_name)) return list[k].pid;
  return 0;
}

std::vector<platform::Process> OpenProcessesByName(std::string_view exe_name) {
  std::vector<platform::Process> out;
  if (exe_name.empty()) return out;
  // A pid whose process cannot be opened is skipped, so the result can be shorter than the list of
  // matching pids.
  for (uint32_t pid : platform::FindProcessesByName(exe_name))
    if (auto p = platform::OpenProcess(pid)) out.push_back(std::move(*p));
  return out;
}

uint32_t ShellExecuteAndWait(std::string_view file, std::string_view parameters, bool wait,
                             std::string_view working_directory, uint8_t show,
                             uint32_t timeout_ms) {
  platform::ShellOpenRequest req;
  req.file = std::string(file);
  req.parameters = std::string(parameters);
  req.working_directory = std::string(working_directory);
  req.show = show;
  req.want_process = wait;
  platform::Process process;
  if (uint32_t rc = platform::ShellOpen(req, &process)) return rc;
  if (!wait || !process) return 0;
  process.Wait(timeout_ms);
  return process.ExitCode();  // 259 when it is still running
}

std::optional<platform::Process> StartProcess(std::string_view path, std::string_view arguments) {
  platform::Process p;
  // Only the path is quoted, so spaces in it stay one argument; the arguments are appended as
  // given.
  if (platform::StartProcess(fmt::format("\"{}\" {}", path, arguments), {}, &p) != 0) return std::nullopt;
  return p;
}

std::optional<platform::Process> StartProcessFromFile(const platform::File& program, std::string_view path,
                                                      std::string_view arguments) {
  platform::Process p;
  if (platform::StartProcessFromFile(program, fmt::format("\"{}\" {}", path, arguments), {}, &p) != 0)
    return std::nullopt;
  return p;
}

int32_t RegisterDllSilently(std::string_view dll_path) {
  // Never through a search path: the system folder's own regsvr32.
  std::string line = fmt::format("\"{}\" /s \"{}\"", platform::SystemProgramPath("regsvr32"), dll_path);
  platform::Process p;
  if (platform::StartProcess(line, {}, &p) != 0) return -1;
  p.Wait(platform::kInfinite);
  return static_cast<int32_t>(p.ExitCode());
}

int16_t ProcessCpuSampler::Sample() {
  struct InUse {
    std::atomic<int32_t>& counter;
    ~InUse() { --counter; }
  };
  // Only the caller that raises in_use_ from 0 to 1 samples. The guard lowers the counter again on
  // every return path, early ones included.
  const bool first = ++in_use_ == 1;
  InUse guard{in_use_};
  if (!first) return last_percent_;
  const uint64_t now = platform::TickCount64();
  // A call within 250 ms of the last sample returns the stored percent without reading times. For
  // example, if the last sample was at tick 1000 and now is 1200, the old value comes back.
  if (now - last_sample_tick_ <= 250) return last_percent_;
  auto system = platform::GetSystemTimes();
  auto times = platform::GetProcessTimes(pid_);
  if (!system || !times) return last_percent_;
  // The first successful sample only records baselines, so the percent stays -1 until the second.
  // Example: a process delta of 50 against a system delta of 400 gives 12, truncated from 12.5.
  if (last_sample_tick_ != 0) {
    uint64_t system_delta = (system->kernel + system->user) - (last_system_kernel_ + last_system_user_);
    uint64_t process_delta = (times->kernel + times->user) - (last_process_kernel_ + last_process_user_);
    // A zero system delta keeps the previous percent rather than dividing by zero.
    if (system_delta != 0)
      last_percent_ = static_cast<int16_t>(static_cast<double>(process_delta) * 100.0 /
                                           static_cast<double>(system_delta));
  }
  last_system_kernel_ = system->kernel;
  last_system_user_ = system->user;
  last_process_kernel_ = times->kernel;
  last_process_user_ = times->user;
  last_sample_tick_ = now;
  return last_percent_;
}

namespace {

// "zh-CN" -> {"zh", "CN"}; a missing half is empty.
std::pair<std::string, std::string> LocaleParts() {
  auto v = platform::FactAt("/locale", "");
  std::string locale = v.is_string() ? v.get<std::string>() : "";
  // The language runs up to the first dash and the country comes after the last, so "zh-Hans-CN"
  // gives {"zh", "CN"}.
  size_t dash = locale.find('-');
  if (dash == std::string::npos) return {locale, ""};
  return {locale.substr(0, dash), locale.substr(locale.rfind('-') + 1)};
}

}  // namespace

std::string GetCountryIso() {
  auto country = LocaleParts().second;
  return country.empty() ? "DEFAULT_VALUE" : country;
}

std::string GetLocaleName() {
  auto [language, country] = LocaleParts();
  return fmt::format("{}-{}", language.empty() ? "DEFAULT_VALUE" : language,
                     country.empty() ? "DEFAULT_VALUE" : country);
}

}  // namespace base
