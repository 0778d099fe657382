/*
 * Keeps at most one release step per descriptor in a process-wide map guarded by a mutex, and runs
 * them once when the process ends through exit or quick_exit.
 */
#include "platform/core/exit_release.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

struct Steps {
  std::mutex mu;
  std::map<int, std::pair<pid_t, std::function<void()>>> by_fd;  // guarded by mu
};

Steps& TheSteps() {
  static auto* steps = new Steps();  // used by the exit handlers, never destroyed
  return *steps;
}

void RunSteps() {
  Steps& s = TheSteps();
  std::lock_guard lk(s.mu);
  const pid_t self = ::getpid();
  // Steps recorded under another pid came from a parent before fork and are skipped. Clearing the
  // map afterward means a second handler run finds nothing.
  for (auto& [fd, entry] : s.by_fd)
    if (entry.first == self && entry.second) entry.second();
  s.by_fd.clear();
}

}  // namespace

void AddExitRelease(int fd, std::function<void()> step) {
  static const bool registered = [] {
    std::atexit(RunSteps);
    std::at_quick_exit(RunSteps);
    return true;
  }();
  (void)registered;
  Steps& s = TheSteps();
  std::lock_guard lk(s.mu);
  // Adding a step for a descriptor that already has one replaces the earlier step.
  s.by_fd[fd] = {::getpid(), std::move(step)};
}

void RemoveExitRelease(int fd) {
  Steps& s = TheSteps();
  std::lock_guard lk(s.mu);
  s.by_fd.erase(fd);
}

}  // namespace platform
