// Processes of the simulated machine: start, wait, exit codes, termination, the process list.
//
// Programs are started from one Windows command line (command_line.h splits it); the program
// is the first argument and must be an absolute Windows path (it is never looked up through
// a search path); a program file in a drive folder of the machine that lacks the host's
// execute bit gets it (the simulated NTFS has none, as on Windows any program file runs). The
// child gets MORVANE_MACHINE_ROOT of this process, no descriptor of ours
// (everything above stdio is closed in the child), default signal handling, and /dev/null as
// stdin, stdout and stderr like a GUI program without a console (MORVANE_CHILD_OUTPUT=inherit
// keeps stdout and stderr for debugging).
//
// A Process is a handle: movable, closed by its destructor; closing neither ends nor waits
// for the process. Handles of the same child share one record, so whichever waits first
// collects the exit code for all; a child whose last handle closes before it ends is reaped
// by a detached thread. Results keep the Win32 forms: wait gives 0 or 258 (time-out), the exit
// code is 259 while the process runs. The exit code of a process this one did not start is
// not known here: it reads as 0 once the process has ended (or the code given to Terminate).
// Thread-safe.
#pragma once

#include "platform/core/wait_codes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/file.h"
#include "platform/core/files.h"  // the wait results

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint32_t kErrorBadExeFormat = 193;

struct ProcessRecord;

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool IsValid() const { return record_ != nullptr; }
  explicit operator bool() const { return IsValid(); }
  uint32_t Id() const;
  // WaitForSingleObject: 0 when the process has ended, 258 when `timeout_ms` passed first,
  // kWaitFailed on an invalid handle.
  uint32_t Wait(uint32_t timeout_ms) const;
  // GetExitCodeProcess: 259 while running.
  uint32_t ExitCode() const;
  // TerminateProcess: kills it; its exit code becomes `exit_code`. False when it had ended
  // already or cannot be signalled.
  bool Terminate(uint32_t exit_code) const;
  // Another handle to the same process.
  Process Duplicate() const;
  void Close();

 private:
  friend Process AdoptRecord(std::shared_ptr<ProcessRecord> record);
  std::shared_ptr<ProcessRecord> record_;
};

struct StartOptions {
  // Windows path of the working folder; empty keeps ours.
  std::string working_directory;
  // Extra "NAME=value" entries for the child's environment (replacing ones of the same name).
  std::vector<std::string> environment;
};

// CreateProcess from one command line. 0 and the process, or 2 (the program is missing or
// not given as an absolute path), 3 (its folder or the working folder is missing), 5 (not
// executable), 193 (not a program), 87 (empty command line).
uint32_t StartProcess(std::string_view command_line, const StartOptions& options, Process* out);

// CreateProcess of the program held open in `program`: the command line's first argument
// names it (the child's argv[0]; its image name comes from the file), but the bytes that run
// are those of the open file, whatever that name points at by now, so a program checked
// through its descriptor is the very program started. The same results as StartProcess, and
// 6 when `program` is not open. The program does not inherit the descriptor.
uint32_t StartProcessFromFile(const File& program, std::string_view command_line, const StartOptions& options,
                              Process* out);

// OpenProcess by id: none when no such process exists (the id of a thread names none).
std::optional<Process> OpenProcess(uint32_t pid);

// This process's id, asked of the system once (again in a child made by fork).
uint32_t CurrentProcessId();

// The image name of a running process: the file name of its executable; for a script run by
// an interpreter (sh, bash, python3, perl, ...) the file name of the script; when the
// executable cannot be read, the file name of argv[0]. Empty when the process is gone.
std::string ProcessImageName(uint32_t pid);

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  std::string image_name;
  uint32_t threads = 0;
};
// Toolhelp snapshot: a first entry for the system idle process (id 0, "[System Process]"),
// then every live process of this machine in ascending id order (zombies are left out). A
// process started for another machine root (its MORVANE_MACHINE_ROOT differs) is on another
// machine and is not listed.
std::vector<ProcessEntry> ListProcesses();
// Ids of the live processes whose image name equals `image_name` ignoring case, ascending.
std::vector<uint32_t> FindProcessesByName(std::string_view image_name);

// Times in 100-nanosecond units, as Windows counts them.
struct ProcessTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
};
std::optional<ProcessTimes> GetProcessTimes(uint32_t pid);
// When the process started, in 100-nanosecond units after the machine's boot (the creation
// time of GetProcessTimes, counted from boot): with the id it names one run of a program, as
// an id alone does not once ids are reused. None when no such process runs.
std::optional<uint64_t> ProcessStartTime(uint32_t pid);
// GetSystemTimes: idle, kernel (idle included, as Windows counts it) and user time of all
// processors together.
struct SystemTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
std::optional<SystemTimes> GetSystemTimes();

struct ProcessMemory {
  uint64_t private_bytes = 0;  // anonymous resident memory plus swap
  uint64_t working_set = 0;    // resident memory
};
std::optional<ProcessMemory> GetProcessMemory(uint32_t pid);
// VirtualQueryEx: the region of the process's address space that holds `address`. Regions
// come from the process's memory map (/proc/<pid>/maps): anonymous mappings are private, a
// file's mappings are image regions when one of them is executable (the program and its
// libraries) and mapped otherwise, inaccessible private mappings are reserved, not
// committed, and the gaps between mappings are free regions.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemFree = 0x10000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemMapped = 0x40000;
constexpr uint32_t kMemImage = 0x1000000;
constexpr uint32_t kPageNoAccess = 0x01;
constexpr uint32_t kPageReadOnly = 0x02;
constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kPageWriteCopy = 0x08;
constexpr uint32_t kPageExecute = 0x10;
constexpr uint32_t kPageExecuteRead = 0x20;
constexpr uint32_t kPageExecuteReadWrite = 0x40;
struct MemoryBasicInformation {
  uint64_t base_address = 0;
  uint64_t region_size = 0;
  uint32_t state = 0;    // kMemCommit, kMemReserve or kMemFree
  uint32_t protect = 0;  // kPage*; 0 for reserved and free regions
  uint32_t type = 0;     // kMemPrivate, kMemMapped or kMemImage; 0 for free regions
};
// 0 and the region, 87 for an address at or above the top of the user address space, 6 for
// an invalid handle, 5 when the process's map cannot be read (it has ended, or is not ours).
uint32_t VirtualQueryEx(const Process& process, uint64_t address, MemoryBasicInformation* out);

// Executable of a process as a Windows path ("Z:\usr\bin\..." or a drive path).
std::optional<std::string> ProcessExecutablePath(uint32_t pid);

// Logical processors this process may run on: the processors of its affinity mask (what
// taskset or a container's cpuset leaves it), at least 1; 8 on an unrestricted 8-core host,
// 2 under `taskset -c 0,1`. The 7-Zip library sizes its own default thread pool the same way.
uint32_t AffinityProcessorCount();

// GetModuleHandleEx(from address) with GetModuleFileName and GetModuleInformation, asked of
// another process of this user: the module (the program or a library, from the process's
// memory map) whose file mapping holds `address`, with its full path (a Windows path) and its
// base (the lowest address the file is mapped at). None for an address outside every module.
struct ModuleAtAddress {
  std::string path;
  uint64_t base = 0;
};
std::optional<ModuleAtAddress> FindModuleAtAddress(uint32_t pid, uint64_t address);

// GetTickCount64: milliseconds of the monotonic clock.
uint64_t TickCount64();

}  // namespace platform
