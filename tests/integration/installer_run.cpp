/*
 * Starts programs for integration tests and waits for them to end. Host programs go through
 * posix_spawn, and limited ones through StartChild with a resource limit. WaitEnd then polls each
 * one until it gives an exit code or a signal, and kills it once its deadline passes.
 * StampInstaller writes the JSON into the simulated Downloads folder and runs the stamping script
 * under python3 to make a stamped copy. ReadInstallLog, LogLines and InOrder read the installer's
 * log and search it.
 */
#include "tests/integration/installer_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

// Passed to posix_spawn, so each spawned program inherits this process's environment.
extern char** environ;

namespace integration {

std::string BuiltInstaller() {
  return testing_support::BinaryDir() + "/src/main/MorvaneInstaller.exe";
}

namespace {

pid_t StartHost(const std::string& host_path, const std::vector<std::string>& args) {
  std::vector<std::string> all = {host_path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into the strings of `all`, which lives until the function returns and
  // so outlasts the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number rather than setting errno; any failure here becomes the -1
  // that callers test for.
  if (posix_spawn(&pid, host_path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

ProgramEnd WaitEnd(pid_t pid, int timeout_s) {
  ProgramEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  while (true) {
    // With WNOHANG the call returns 0 while the child still runs, so the loop can check the
    // deadline every 20 ms.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // A failed wait, such as for a pid that is not our child, leaves the result empty: no exit
    // code and signal 0.
    if (r < 0) return end;
    // Past the deadline the child is killed and then reaped, so no zombie remains; signal stays 0,
    // which tells a timeout apart from death by a signal.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

std::optional<int> RunHost(const std::string& host_path, const std::vector<std::string>& args, int timeout_s) {
  const pid_t pid = StartHost(host_path, args);
  if (pid < 0) return std::nullopt;
  return WaitProgram(pid, timeout_s);
}

}  // namespace

std::optional<int> WaitProgram(pid_t pid, int timeout_s) { return WaitEnd(pid, timeout_s).exit_code; }

ProgramEnd RunProgramInAddressSpace(const std::string& windows_path, const std::vector<std::string>& args,
                                    uint64_t address_space_bytes, int timeout_s) {
  std::vector<std::string> argv = {platform::HostPath(windows_path)};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = testing_support::StartChild(argv, {.address_space_limit = address_space_bytes});
  if (pid < 0) return ProgramEnd{};
  return WaitEnd(pid, timeout_s);
}

std::string StampInstaller(const std::string& json, const std::vector<std::string>& extra) {
  const std::string folder = platform::KnownFolderPath(platform::KnownFolder::kProfile) + "\\Downloads";
  platform::CreateDirectories(folder);
  const std::string target = folder + "\\MorvaneInstaller.exe";
  // Long texts go through a file: one argument may not exceed 128 KiB.
  const std::string json_file = platform::HostPath(folder + "\\stamp.json");
  // A failed write gives the same empty result as a failed stamping.
  if (platform::WriteFileBytes(folder + "\\stamp.json", json) != platform::kErrorSuccess) return "";
  std::vector<std::string> args = {testing_support::SourceDir() + "/peers/stamp/stamp.py",
                                   BuiltInstaller(), platform::HostPath(target), "--json-file",
                                   json_file};
  args.insert(args.end(), extra.begin(), extra.end());
  auto rc = RunHost("/usr/bin/python3", args, 60);
  // An empty rc (spawn failure, timeout or signal) or a nonzero exit code both give an empty path.
  if (!rc || *rc != 0) return "";
  return target;
}

std::optional<int> RunProgram(const std::string& windows_path, const std::vector<std::string>& args,
                              int timeout_s) {
  return RunHost(platform::HostPath(windows_path), args, timeout_s);
}

std::optional<int> RunProgramWithFileLimit(const std::string& windows_path, const std::vector<std::string>& args,
                                           rlim_t open_files, int timeout_s) {
  std::vector<std::string> argv = {platform::HostPath(windows_path)};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = testing_support::StartChild(argv, {.open_files_limit = open_files});
  if (pid < 0) return std::nullopt;
  return WaitProgram(pid, timeout_s);
}

pid_t StartProgram(const std::string& windows_path, const std::vector<std::string>& args) {
  return StartHost(platform::HostPath(windows_path), args);
}

std::string ReadInstallLog() {
  std::string text;
  // If the log cannot be read, the returned text stays empty.
  platform::ReadFileBytes(
      platform::KnownFolderPath(platform::KnownFolder::kTemp) + "\\Veltrix\\Morvane\\morvane_install.log",
      text);
  return text;
}

std::vector<std::string> LogLines(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  // getline drops the '\n', so the returned lines carry no newline.
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

bool InOrder(const std::string& log, const std::vector<std::string>& needles, std::string* missing) {
  size_t pos = 0;
  for (const auto& n : needles) {
    size_t at = log.find(n, pos);
    if (at == std::string::npos) {
      if (missing) *missing = n;
      return false;
    }
    // The next search starts at the newline that ends the matched line, so the next needle must
    // sit on a later line. For "a b\nb" with needles {"a","b"}, "a" is found at 0, pos becomes 3,
    // and "b" is found at 4; with the log "a b" alone the second needle fails.
    size_t eol = log.find('\n', at);
    pos = eol == std::string::npos ? log.size() : eol;
  }
  return true;
}

}  // namespace integration
