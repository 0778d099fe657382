// Runs the real installer executable on the test's simulated machine: stamps a copy of the
// built MorvaneInstaller.exe with install JSON (the distribution service's stamping tool),
// starts it with options and waits for its exit code; then reads its log.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace integration {

// Host path of the built installer.
std::string BuiltInstaller();
// Stamps a copy into the machine's Downloads folder (a Windows path is returned). Extra
// arguments go to the stamping tool (damaged stamps).
std::string StampInstaller(const std::string& json, const std::vector<std::string>& extra = {});
// Runs the program (a Windows path) with the arguments; the exit code, or none when it did
// not end within `timeout_s` or was killed by a signal.
std::optional<int> RunProgram(const std::string& windows_path, const std::vector<std::string>& args,
                              int timeout_s = 120);
// As RunProgram, with the program's descriptors limited to numbers below `open_files`
// (RLIMIT_NOFILE, set in the child before exec).
std::optional<int> RunProgramWithFileLimit(const std::string& windows_path, const std::vector<std::string>& args,
                                           rlim_t open_files, int timeout_s = 120);
// How a program ended: its exit code, or else the signal that ended it (0 when it did not
// end within its time and was killed).
struct ProgramEnd {
  std::optional<int> exit_code;
  int signal = 0;
};
// Runs the program (a Windows path) with the arguments and its address space held to
// `address_space_bytes` (RLIMIT_AS, set in the child before it execs).
ProgramEnd RunProgramInAddressSpace(const std::string& windows_path, const std::vector<std::string>& args,
                                    uint64_t address_space_bytes, int timeout_s = 120);
// Starts the program (a Windows path) with the arguments in the background: its pid, or -1.
pid_t StartProgram(const std::string& windows_path, const std::vector<std::string>& args);
// Waits for a program started by StartProgram: its exit code, or none when it was killed by a
// signal or had not ended within `timeout_s` (it is then killed).
std::optional<int> WaitProgram(pid_t pid, int timeout_s = 120);
// The installer's log file.
std::string ReadInstallLog();
// Lines of the log that contain `needle`.
std::vector<std::string> LogLines(const std::string& log, const std::string& needle);
// True when every needle occurs, each on a line after the previous one's line.
bool InOrder(const std::string& log, const std::vector<std::string>& needles, std::string* missing);

}  // namespace integration
