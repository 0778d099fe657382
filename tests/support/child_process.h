// Starts a program in a child process of a test. A test process often has threads of its
// own (a reporter's pool, a transfer, a logger) when it starts a peer, and a child made by
// fork then holds only the forking thread: a lock another thread held at that moment (the
// allocator's among them) stays locked for good in the child. So everything the child
// needs is made before fork, and the child only calls what is safe there until exec.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ChildOptions {
  std::string dir;              // working folder of the child (the test's when empty)
  bool quiet_stdout = false;    // standard output to /dev/null
  bool quiet_stderr = false;    // standard error to /dev/null
  bool die_with_parent = true;  // killed when the test process ends, however it ends
  // RLIMIT_NOFILE of the child (soft and hard) from before exec on: the lowest descriptor
  // number it can no longer get. 0 leaves the limit as it is.
  rlim_t open_files_limit = 0;
  // RLIMIT_AS of the child (soft and hard) from before exec on, in bytes. 0 leaves it as it is.
  rlim_t address_space_limit = 0;
  std::vector<std::string> environment;  // "NAME=value" entries before the test's own
};

// Runs `argv[0]` (a path) with `argv`; the child's id, or -1 when fork failed. A child
// that cannot change to `dir` or take a limit ends with 126, one that cannot run the
// program with 127.
pid_t StartChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace testing_support
