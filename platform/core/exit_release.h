// Kernel objects a process still holds when it ends normally (exit, or quick_exit, which the
// installer ends with) are let go as Windows would close their handles: each holder of an
// object registers one step, run once at the end of the process, in which the last holder
// removes the object's file and any other stops counting as a holder, as closing would. The
// step leaves the handle itself as it is (its memory stays mapped, its descriptor open), so
// threads still running meanwhile go on unharmed.
//
// Threads: any thread may add and remove steps; removal waits while the steps run. Steps are
// keyed by the object's descriptor, unique in the process while it is open. A step runs only
// in the process that added it (never in a forked child that inherited the descriptor).
#pragma once

#include <functional>

namespace platform {

void AddExitRelease(int fd, std::function<void()> step);
// Before the descriptor is closed: its step will not run.
void RemoveExitRelease(int fd);

}  // namespace platform
