#include "platform/process/process.h"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "platform/process/command_line.h"

extern char** environ;

namespace platform {

struct ProcessRecord {
  uint32_t pid = 0;
  int pidfd = -1;
  bool child = false;  // started by this process: its exit status can be collected
  std::mutex mu;
  bool ended = false;
  uint32_t exit_code = 0;
  std::optional<uint32_t> forced_code;  // set by Terminate

  ~ProcessRecord();
};

Process AdoptRecord(std::shared_ptr<ProcessRecord> record) {
  Process p;
  p.record_ = std::move(record);
  return p;
}

namespace {

// Children started here, so that OpenProcess of one shares its record (and exit status).
struct ChildTable {
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<ProcessRecord>> children;
};

ChildTable& Children() {
  static ChildTable* t = new ChildTable;  // outlives every record, also at exit
  return *t;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

uint32_t ExitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The NTSTATUS codes a Windows process ends with for the same kind of fault.
    switch (WTERMSIG(status)) {
      case SIGSEGV:
      case SIGBUS: return 0xC0000005u;  // access violation
      case SIGILL: return 0xC000001Du;  // illegal instruction
      case SIGFPE: return 0xC0000094u;  // integer division by zero
      case SIGABRT: return 0xC0000409u;  // fast fail
      case SIGINT: return 0xC000013Au;   // control-C exit
      default: return 1u;                // killed from outside, as TerminateProcess(1)
    }
  }
  return 1u;
}

// Collects the end of a process known to have ended (or checks, with `block` false).
// Caller holds r.mu. Returns whether it has ended.
bool CollectLocked(ProcessRecord& r, bool block) {
  if (r.ended) return true;
  if (r.child) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(static_cast<pid_t>(r.pid), &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    r.ended = true;
    // ECHILD: someone else reaped it; its code is lost.
    r.exit_code = got > 0 ? ExitCodeFromStatus(status) : 0;
  } else {
    if (::kill(static_cast<pid_t>(r.pid), 0) == 0 || errno == EPERM) {
      // Still there, unless it is a zombie nobody reaped yet.
      std::ifstream in("/proc/" + std::to_string(r.pid) + "/stat");
      std::string line;
      std::getline(in, line);
      auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() ||
          (line[close + 2] != 'Z' && line[close + 2] != 'X'))
        return false;
    }
    r.ended = true;
    r.exit_code = 0;
  }
  if (r.forced_code) r.exit_code = *r.forced_code;
  return true;
}

// Waits until the record's process ends or `timeout_ms` passes; true when it ended.
bool WaitEnded(ProcessRecord& r, uint32_t timeout_ms) {
  {
    std::lock_guard lk(r.mu);
    if (CollectLocked(r, false)) return true;
  }
  const uint64_t start = TickCount64();
  for (;;) {
    uint64_t elapsed = TickCount64() - start;
    int slice;
    if (timeout_ms == kInfinite) {
      slice = -1;
    } else {
      if (elapsed >= timeout_ms) return false;
      slice = static_cast<int>(std::min<uint64_t>(timeout_ms - elapsed, INT_MAX));
    }
    if (r.pidfd >= 0) {
      pollfd p{r.pidfd, POLLIN, 0};
      int n = ::poll(&p, 1, slice);
      if (n < 0 && errno != EINTR) return false;
    } else {
      // No pidfd (very old kernel): look again every 20 ms.
      int ms = slice < 0 ? 20 : std::min(slice, 20);
      ::usleep(static_cast<useconds_t>(ms) * 1000);
    }
    std::lock_guard lk(r.mu);
    if (CollectLocked(r, false)) return true;
  }
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The NUL-separated entries of /proc/PID/`file` (its command line, its environment).
std::vector<std::string> ReadNulSeparated(uint32_t pid, const char* file) {
  std::string raw = ReadSmallFile("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    entries.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> ReadCmdline(uint32_t pid) { return ReadNulSeparated(pid, "cmdline"); }

// Last component of a host or Windows path.
std::string BaseName(std::string_view path) {
  size_t pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool IsInterpreter(std::string_view name) {
  static const char* const kExact[] = {"sh", "bash", "dash", "zsh", "ksh", "node", "env"};
  for (const char* e : kExact)
    if (name == e) return true;
  for (std::string_view prefix : {"python", "perl", "ruby", "tclsh", "lua"})
    if (name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

struct StatFields {
  char state = '?';
  uint32_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint32_t threads = 0;
  uint64_t starttime = 0;  // clock ticks after boot
  std::string comm;
};

std::optional<StatFields> ReadStat(uint32_t pid) {
  std::string line = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatFields f;
  f.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> v;
  std::string tok;
  while (rest >> tok) v.push_back(tok);
  // v[0] is field 3 (state); field k is v[k - 3].
  if (v.size() < 18) return std::nullopt;
  try {
    f.state = v[0].empty() ? '?' : v[0][0];
    f.ppid = static_cast<uint32_t>(std::stoul(v[1]));
    f.utime = std::stoull(v[11]);
    f.stime = std::stoull(v[12]);
    f.threads = static_cast<uint32_t>(std::stoul(v[17]));
    if (v.size() > 19) f.starttime = std::stoull(v[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return f;
}

// Whether `pid` is a process (its "Tgid" is itself) rather than another thread of one.
bool IsThreadGroupLeader(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 5, "Tgid:") == 0) return std::strtoul(line.c_str() + 5, nullptr, 10) == pid;
  return false;
}

uint64_t TicksTo100ns(uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return ticks * (10000000ull / static_cast<uint64_t>(hz));
}

std::string ImageNameFrom(uint32_t pid, const std::optional<StatFields>& stat) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    std::string name = BaseName(exe);
    if (IsInterpreter(name)) {
      auto argv = ReadCmdline(pid);
      // A process in the middle of exec has its new executable but not yet its arguments;
      // every other user process has at least argv[0]. Give the exec a moment to finish.
      for (int i = 0; i < 100 && argv.empty(); ++i) {
        ::usleep(1000);
        argv = ReadCmdline(pid);
      }
      if (argv.size() >= 2 && !argv[1].empty() && argv[1][0] != '-') return BaseName(argv[1]);
    }
    return name;
  }
  auto argv = ReadCmdline(pid);
  if (!argv.empty() && !argv[0].empty()) {
    std::string name = BaseName(argv[0]);
    if (IsInterpreter(name) && argv.size() >= 2 && !argv[1].empty() && argv[1][0] != '-')
      return BaseName(argv[1]);
    return name;
  }
  return stat ? stat->comm : std::string();
}

}  // namespace

ProcessRecord::~ProcessRecord() {
  if (child) {
    {
      std::lock_guard lk(Children().mu);
      auto it = Children().children.find(pid);
      if (it != Children().children.end() && it->second.expired()) Children().children.erase(it);
    }
    if (!ended) {
      // Nobody will wait for it any more; reap it when it ends so it leaves no zombie.
      // Without a thread for that it stays a zombie until this process ends.
      pid_t p = static_cast<pid_t>(pid);
      (void)platform::TryStartDetached("process.reap", [p] {
        int status;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
      });
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

// --- Process ---------------------------------------------------------------------------

Process::~Process() { Close(); }
Process::Process(Process&& other) noexcept : record_(std::move(other.record_)) {}
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) record_ = std::move(other.record_);
  return *this;
}
void Process::Close() { record_.reset(); }
uint32_t Process::Id() const { return record_ ? record_->pid : 0; }

uint32_t Process::Wait(uint32_t timeout_ms) const {
  if (!record_) return kWaitFailed;
  return WaitEnded(*record_, timeout_ms) ? kWaitObject0 : kWaitTimeout;
}

uint32_t Process::ExitCode() const {
  if (!record_) return kErrorStillActive;
  std::lock_guard lk(record_->mu);
  return CollectLocked(*record_, false) ? record_->exit_code : kErrorStillActive;
}

bool Process::Terminate(uint32_t exit_code) const {
  if (!record_) return false;
  std::lock_guard lk(record_->mu);
  if (CollectLocked(*record_, false)) return false;
  int rc;
#ifdef SYS_pidfd_send_signal
  if (record_->pidfd >= 0)
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, record_->pidfd, SIGKILL, nullptr, 0));
  else
#endif
    rc = ::kill(static_cast<pid_t>(record_->pid), SIGKILL);
  if (rc != 0) return false;
  record_->forced_code = exit_code;
  return true;
}

Process Process::Duplicate() const { return AdoptRecord(record_); }

// --- Start ------------------------------------------------------------------------------

namespace {

// The child's environment: ours, with the machine root and the caller's additions replacing
// entries of the same name.
std::vector<std::string> ChildEnvironment(const StartOptions& options) {
  std::vector<std::string> env;
  std::vector<std::string> overrides = options.environment;
  overrides.push_back("MORVANE_MACHINE_ROOT=" + MachineRoot());
  auto key_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& o : overrides)
      if (key_of(o) == key_of(entry)) replaced = true;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (size_t k = 0; k < overrides.size(); ++k) {
    bool later = false;  // a later entry of the same name wins
    for (size_t m = k + 1; m < overrides.size(); ++m)
      if (key_of(overrides[m]) == key_of(overrides[k])) later = true;
    if (!later) env.push_back(overrides[k]);
  }
  return env;
}

// The record of a child just started, shared by every handle OpenProcess gives for it.
Process RecordChild(pid_t pid) {
  auto record = std::make_shared<ProcessRecord>();
  record->pid = static_cast<uint32_t>(pid);
  record->child = true;
  record->pidfd = PidfdOpen(pid);
  {
    std::lock_guard lk(Children().mu);
    Children().children[record->pid] = record;
  }
  return AdoptRecord(std::move(record));
}

// A program file of a simulated drive lacks the host's execute bit when it was copied or
// downloaded there; as on Windows it runs anyway. Elsewhere the host's permission holds.
bool MayExecute(const std::string& host, const struct stat& st, int fd) {
  if (fd >= 0 ? (st.st_mode & S_IXUSR) != 0 : ::access(host.c_str(), X_OK) == 0) return true;
  const std::string drives = MachineRoot() + "/drives/";
  if (host.compare(0, drives.size(), drives) != 0 || st.st_uid != ::geteuid()) return false;
  const mode_t mode = (st.st_mode & 07777) | S_IXUSR;
  return fd >= 0 ? ::fchmod(fd, mode) == 0 : ::chmod(host.c_str(), mode) == 0 && ::access(host.c_str(), X_OK) == 0;
}

// What both ways of starting a child prepare alike: its host working folder (empty: this
// process's) and the NUL-ended argument and environment vectors exec takes, which point into
// `args` and `env`.
struct ChildVectors {
  std::string host_dir;
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
};

// 0, or 267 (ERROR_DIRECTORY) when the working folder of `options` is not a folder.
uint32_t PrepareChild(std::vector<std::string> args, const StartOptions& options, ChildVectors* out) {
  if (!options.working_directory.empty()) {
    out->host_dir = HostPath(options.working_directory);
    if (!IsDirectory(options.working_directory)) return 267;  // ERROR_DIRECTORY
  }
  out->args = std::move(args);
  out->env = ChildEnvironment(options);
  for (auto& a : out->args) out->argv.push_back(a.data());
  out->argv.push_back(nullptr);
  for (auto& e : out->env) out->envp.push_back(e.data());
  out->envp.push_back(nullptr);
  return kErrorSuccess;
}

}  // namespace

uint32_t StartProcess(std::string_view command_line, const StartOptions& options, Process* out) {
  if (out) out->Close();
  std::vector<std::string> argv = SplitCommandLine(command_line);
  if (argv.empty() || argv[0].empty()) return kErrorInvalidParameter;
  const std::string& program = argv[0];
  if (!DriveLetter(program) || !IsAbsolutePath(program)) return kErrorFileNotFound;

  const std::string host = HostPath(program);
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    if (errno == ENOENT) return IsDirectory(ParentPath(program)) ? kErrorFileNotFound : kErrorPathNotFound;
    return Win32ErrorFromErrno(errno);
  }
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  if (!MayExecute(host, st, -1)) return kErrorAccessDenied;

  ChildVectors child_vectors;
  if (uint32_t error = PrepareChild(std::move(argv), options, &child_vectors)) return error;
  const std::string& host_dir = child_vectors.host_dir;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  const char* keep = std::getenv("MORVANE_CHILD_OUTPUT");
  const bool inherit = keep && std::string_view(keep) == "inherit";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!inherit) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // No handle is inherited: a lock descriptor leaking into a child would keep a named object
  // alive after its owner has gone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!host_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, host_dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, host.c_str(), &fa, &attr, child_vectors.argv.data(), child_vectors.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOEXEC) return kErrorBadExeFormat;
    return Win32ErrorFromErrno(rc);
  }

  Process child = RecordChild(pid);
  if (out) *out = std::move(child);
  return kErrorSuccess;
}

namespace {

// What the child of StartProcessFromFile needs, prepared before it exists.
struct ChildSetup {
  int program_fd;
  int report_fd;  // close-on-exec pipe: a failed exec writes its errno there
  bool inherit_output;
  const char* working_directory;  // host path, or null
  char* const* argv;
  char* const* envp;
};

// The kernel's own signal action record (rt_sigaction), for a child that must not go through
// the C library's (or a sanitizer's) bookkeeping of handlers, which it shares with its parent.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The child's side: stdio on /dev/null, the program at 3 and the report pipe at 4 (both
// close-on-exec: the program inherits neither), nothing else open, default signal handling,
// then the exec of the open program file. Raw system calls only; never returns. Every way
// out short of the exec writes its errno to the report pipe: the parent takes a child that
// ends without one for a program that ran.
[[noreturn]] void ExecFromDescriptor(const ChildSetup& s) {
  long fail = 0;
  auto sys_fail = [&](long rc) {
    if (rc < 0 && !fail) fail = errno;
    return rc >= 0;
  };
  // The program and the pipe move above the descriptors they are given, so that placing
  // stdio, 3 and 4 overwrites neither. A limit of 10 descriptors or fewer leaves no room
  // there (the kernel says EINVAL): no descriptor is left to start with.
  auto move_up = [&](int fd) {
    const long moved = ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0 && errno == EINVAL) errno = EMFILE;
    return moved;
  };
  // Where the pipe is reached now: the parent's descriptor until the copy above exists.
  long report_fd = s.report_fd;
  const long exec_fd = move_up(s.program_fd);
  const long report_copy = exec_fd >= 0 ? move_up(s.report_fd) : -1;
  if (sys_fail(exec_fd) && sys_fail(report_copy)) {
    report_fd = report_copy;
    const long null_in = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
    const long null_out = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC);
    if (sys_fail(null_in) && sys_fail(null_out) && sys_fail(::syscall(SYS_dup3, null_in, 0, 0)) &&
        (s.inherit_output ||
         (sys_fail(::syscall(SYS_dup3, null_out, 1, 0)) && sys_fail(::syscall(SYS_dup3, null_out, 2, 0)))) &&
        sys_fail(::syscall(SYS_dup3, exec_fd, 3, O_CLOEXEC)) &&
        sys_fail(::syscall(SYS_dup3, report_copy, 4, O_CLOEXEC))) {
      report_fd = 4;
      ::syscall(SYS_close_range, 5u, ~0u, 0u);
      if (!s.working_directory || sys_fail(::syscall(SYS_chdir, s.working_directory))) {
        KernelSigaction dfl{};
        dfl.handler = SIG_DFL;
        for (int sig = 1; sig < 65; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        const uint64_t none = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
        sys_fail(::syscall(SYS_execveat, 3, "", s.argv, s.envp, AT_EMPTY_PATH));
      }
    }
  }
  const int code = static_cast<int>(fail);
  ::syscall(SYS_write, report_fd, &code, sizeof code);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

}  // namespace

uint32_t StartProcessFromFile(const File& program, std::string_view command_line, const StartOptions& options,
                              Process* out) {
  if (out) out->Close();
  std::vector<std::string> argv = SplitCommandLine(command_line);
  if (argv.empty() || argv[0].empty()) return kErrorInvalidParameter;
  const int program_fd = program.HostDescriptor();
  struct stat st;
  if (program_fd < 0 || ::fstat(program_fd, &st) != 0) return kErrorInvalidHandle;
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  const std::string host = DriveLetter(argv[0]) && IsAbsolutePath(argv[0]) ? HostPath(argv[0]) : std::string();
  if (!MayExecute(host, st, program_fd)) return kErrorAccessDenied;
  ChildVectors child_vectors;
  if (uint32_t error = PrepareChild(std::move(argv), options, &child_vectors)) return error;
  const std::string& host_dir = child_vectors.host_dir;
  const char* keep = std::getenv("MORVANE_CHILD_OUTPUT");
  const bool inherit = keep && std::string_view(keep) == "inherit";

  // The child reports a failed exec through this pipe; a successful one closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return LastErrnoError();
  sigset_t all, before;
  sigfillset(&all);
  // No handler of ours may run in the child between fork and exec.
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  ChildSetup setup{program_fd, report[1], inherit, host_dir.empty() ? nullptr : host_dir.c_str(),
                   child_vectors.argv.data(), child_vectors.envp.data()};
  // vfork: the child borrows this process's memory until its exec, so no lock that another
  // thread holds is ever copied frozen into it (as a fork would do); it makes raw system
  // calls only, touching no library state that the parent shares with it.
  const pid_t pid = ::vfork();
  if (pid == 0) ExecFromDescriptor(setup);
  const int fork_error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Win32ErrorFromErrno(fork_error);
  }
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    if (exec_error == 0) exec_error = EIO;  // a report without a cause is still a failed start
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program the kernel cannot run from its descriptor (a script's interpreter cannot
    // open a close-on-exec descriptor by name) is not a program here.
    if (exec_error == ENOEXEC || exec_error == ENOENT) return kErrorBadExeFormat;
    return Win32ErrorFromErrno(exec_error);
  }
  Process child = RecordChild(pid);
  if (out) *out = std::move(child);
  return kErrorSuccess;
}

std::optional<Process> OpenProcess(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  {
    std::lock_guard lk(Children().mu);
    auto it = Children().children.find(pid);
    if (it != Children().children.end())
      if (auto r = it->second.lock()) return AdoptRecord(std::move(r));
  }
  auto stat = ReadStat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  // /proc also answers for the id of any thread; on Windows thread ids are never process ids,
  // and a signal to a thread id would end the whole process that owns the thread.
  if (!IsThreadGroupLeader(pid)) return std::nullopt;
  auto record = std::make_shared<ProcessRecord>();
  record->pid = pid;
  record->pidfd = PidfdOpen(static_cast<pid_t>(pid));
  if (record->pidfd < 0 && errno == ESRCH) return std::nullopt;
  return AdoptRecord(std::move(record));
}

namespace {
std::atomic<uint32_t> g_current_pid{0};
}  // namespace

uint32_t CurrentProcessId() {
  // Asked once per process (messaging needs it for every message); a child made by fork
  // asks again.
  uint32_t pid = g_current_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static bool registered = ::pthread_atfork(nullptr, nullptr, [] { g_current_pid.store(0); }) == 0;
    (void)registered;
    pid = static_cast<uint32_t>(::getpid());
    g_current_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// --- The process list -------------------------------------------------------------------

std::string ProcessImageName(uint32_t pid) {
  auto stat = ReadStat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return {};
  return ImageNameFrom(pid, stat);
}

namespace {

// Whether `pid` runs on this simulated machine. A process started by this layer for another
// machine root carries that root in its environment and is on another machine; a process
// without one (the host's own, or one whose environment is not ours to read) is on every one.
class MachineFilter {
 public:
  MachineFilter() : root_(WithoutTrailingSlash(MachineRoot())) {}
  bool OnThisMachine(uint32_t pid) const {
    static constexpr std::string_view kKey = "MORVANE_MACHINE_ROOT=";
    for (const std::string& entry : ReadNulSeparated(pid, "environ"))
      if (entry.compare(0, kKey.size(), kKey) == 0) return SameRoot(entry.substr(kKey.size()));
    return true;
  }

 private:
  static std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  bool SameRoot(std::string other) const {
    other = WithoutTrailingSlash(std::move(other));
    if (other.empty() || other == root_) return true;
    std::error_code ec;
    return std::filesystem::equivalent(other, root_, ec) && !ec;
  }
  std::string root_;
};

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  out.push_back({0, 0, "[System Process]", 0});
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  std::vector<uint32_t> pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) pids.push_back(static_cast<uint32_t>(v));
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  const MachineFilter machine;
  for (uint32_t pid : pids) {
    auto stat = ReadStat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    if (!machine.OnThisMachine(pid)) continue;
    out.push_back({pid, stat->ppid, ImageNameFrom(pid, stat), stat->threads});
  }
  return out;
}

std::vector<uint32_t> FindProcessesByName(std::string_view image_name) {
  std::vector<uint32_t> out;
  if (image_name.empty()) return out;
  auto list = ListProcesses();
  for (size_t k = 1; k < list.size(); ++k)
    if (EqualsNoCase(list[k].image_name, image_name)) out.push_back(list[k].pid);
  return out;
}

std::optional<uint64_t> ProcessStartTime(uint32_t pid) {
  if (pid == 0 || !IsThreadGroupLeader(pid)) return std::nullopt;
  auto stat = ReadStat(pid);
  if (!stat || stat->starttime == 0) return std::nullopt;
  return TicksTo100ns(stat->starttime);
}

std::optional<ProcessTimes> GetProcessTimes(uint32_t pid) {
  auto stat = ReadStat(pid);
  if (!stat) return std::nullopt;
  return ProcessTimes{TicksTo100ns(stat->stime), TicksTo100ns(stat->utime)};
}

std::optional<SystemTimes> GetSystemTimes() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || cpu != "cpu")
    return std::nullopt;
  in >> steal;
  SystemTimes t;
  t.idle = TicksTo100ns(idle + iowait);
  t.kernel = TicksTo100ns(system + irq + softirq + steal + idle + iowait);
  t.user = TicksTo100ns(user + nice);
  return t;
}

uint32_t AffinityProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (processors <= 0) processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<uint32_t>(processors);
}

std::optional<ProcessMemory> GetProcessMemory(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessMemory m;
  uint64_t anon = 0, swap = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&](const char* name, uint64_t& v) {
      size_t len = std::strlen(name);
      if (line.compare(0, len, name) == 0) v = std::strtoull(line.c_str() + len, nullptr, 10) * 1024;
    };
    field("VmRSS:", m.working_set);
    field("RssAnon:", anon);
    field("VmSwap:", swap);
  }
  m.private_bytes = anon + swap;
  return m;
}

namespace {

constexpr uint64_t kUserSpaceTop = 0x800000000000ull;

struct MapLine {
  uint64_t begin = 0, end = 0;
  std::string perms;
  uint64_t inode = 0;
  std::string path;
};

std::optional<std::vector<MapLine>> ReadMaps(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  std::vector<MapLine> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, offset, dev;
    MapLine m;
    if (!(fields >> range >> m.perms >> offset >> dev >> m.inode)) continue;
    std::getline(fields >> std::ws, m.path);
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    m.begin = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    if (m.begin >= kUserSpaceTop) continue;
    out.push_back(std::move(m));
  }
  return out;
}

uint32_t Protection(const std::string& perms, bool file_backed) {
  const bool r = perms.size() > 0 && perms[0] == 'r';
  const bool w = perms.size() > 1 && perms[1] == 'w';
  const bool x = perms.size() > 2 && perms[2] == 'x';
  const bool priv = perms.size() > 3 && perms[3] == 'p';
  if (x) return w ? kPageExecuteReadWrite : r ? kPageExecuteRead : kPageExecute;
  if (w) return file_backed && priv ? kPageWriteCopy : kPageReadWrite;
  return r ? kPageReadOnly : kPageNoAccess;
}

}  // namespace

uint32_t VirtualQueryEx(const Process& process, uint64_t address, MemoryBasicInformation* out) {
  if (!out) return kErrorInvalidParameter;
  *out = MemoryBasicInformation{};
  if (!process) return kErrorInvalidHandle;
  if (address >= kUserSpaceTop) return kErrorInvalidParameter;
  auto maps = ReadMaps(process.Id());
  if (!maps) return kErrorAccessDenied;
  // Files of which some mapping is executable are images (the program and its libraries).
  std::vector<uint64_t> image_inodes;
  for (const auto& m : *maps)
    if (m.inode != 0 && m.perms.size() > 2 && m.perms[2] == 'x') image_inodes.push_back(m.inode);
  const uint64_t page = address & ~uint64_t{0xFFF};
  uint64_t free_begin = 0;
  for (const auto& m : *maps) {
    if (page < m.begin) {
      out->base_address = std::max(free_begin, uint64_t{0});
      out->region_size = m.begin - out->base_address;
      out->state = kMemFree;
      return 0;
    }
    if (page < m.end) {
      const bool file_backed = m.inode != 0;
      const bool shared = m.perms.size() > 3 && m.perms[3] == 's';
      out->base_address = m.begin;
      out->region_size = m.end - m.begin;
      if (file_backed) {
        bool image = std::find(image_inodes.begin(), image_inodes.end(), m.inode) != image_inodes.end();
        out->type = image ? kMemImage : kMemMapped;
      } else if (m.path == "[vdso]") {
        out->type = kMemImage;
      } else {
        out->type = shared || m.path == "[vvar]" ? kMemMapped : kMemPrivate;
      }
      out->protect = Protection(m.perms, file_backed);
      if (out->protect == kPageNoAccess && !shared) {
        out->state = kMemReserve;
        out->protect = 0;
      } else {
        out->state = kMemCommit;
      }
      return 0;
    }
    free_begin = m.end;
  }
  out->base_address = free_begin;
  out->region_size = kUserSpaceTop - free_begin;
  out->state = kMemFree;
  return 0;
}

std::optional<std::string> ProcessExecutablePath(uint32_t pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return WindowsPath(std::string(buf, static_cast<size_t>(n)));
}

std::optional<ModuleAtAddress> FindModuleAtAddress(uint32_t pid, uint64_t address) {
  // Lines "start-end perms offset dev inode path"; a module's mappings all name its file.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::pair<uint64_t, std::string>> starts;  // start of each file mapping
  std::string line, hit;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 || path_at < 0)
      continue;
    std::string path = line.substr(static_cast<size_t>(path_at));
    if (path.empty() || path[0] != '/') continue;  // anonymous, stack, heap, vdso
    if (address >= start && address < end) hit = path;
    starts.emplace_back(start, std::move(path));
  }
  if (hit.empty()) return std::nullopt;
  ModuleAtAddress out{WindowsPath(hit), UINT64_MAX};
  for (const auto& [start, path] : starts)
    if (path == hit) out.base = std::min<uint64_t>(out.base, start);
  return out;
}

uint64_t TickCount64() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace platform
