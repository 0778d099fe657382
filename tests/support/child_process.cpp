/*
 * Forks and execs a program, building the argument and environment arrays before fork so that the
 * child makes only async-signal-safe calls until execve. In the child the options apply in order:
 * the parent-death signal, then the folder, the limits and the silenced streams.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

pid_t StartChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  // The copy supplies the non-const char* pointers execve takes; `argv[0]` is passed on as a path,
  // with no PATH search.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  args.reserve(copy.size() + 1);
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  // The added entries come first: a name found twice is read from its first entry.
  std::vector<std::string> added = options.environment;
  std::vector<char*> env;
  for (auto& e : added) env.push_back(e.data());
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  // The parent gets the child's id here, or -1 when fork failed.
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  if (options.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only guards a parent still alive when it is set: a parent that already
    // ended left the child with another parent id than the one read before fork. `_exit` skips the
    // atexit handlers and stdio flushing copied from the parent.
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the request took hold
  }
  if (dir && ::chdir(dir) != 0) ::_exit(126);
  if (options.open_files_limit != 0) {
    const struct rlimit limit = {options.open_files_limit, options.open_files_limit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  }
  if (options.address_space_limit != 0) {
    const struct rlimit limit = {options.address_space_limit, options.address_space_limit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  }
  if (options.quiet_stdout || options.quiet_stderr) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      if (options.quiet_stdout) ::dup2(null, 1);
      if (options.quiet_stderr) ::dup2(null, 2);
    }
  }
  ::execve(args[0], args.data(), env.data());
  ::_exit(127);
}

}  // namespace testing_support
