// Long-held named mutexes (single-instance, running and queue-owner marks).
//
// Such a mutex is only ever created, tested for existence and closed: it exists while any
// handle to it is open in any process, this one included, and vanishes with its last holder
// (close, exit or SIGKILL alike). Its lifetime is an ObjectLifetime on the file
// "mutex.<name>" of the objects folder's "Global" or "Local" folder. The creator is its
// initial owner; nobody waits on it, so ownership is not modelled further. The short-held,
// waitable mutexes of the messaging layer are a different kind (robust mutexes in shared
// memory). Thread-safe per handle.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/mutex/object_lifetime.h"

namespace platform {

// Removes what held mutexes whose holders were all killed left in the objects folder.
void RemoveAbandonedHeldMutexes();

class HeldMutex {
 public:
  // CreateMutex: 0 for a new mutex, 183 when it existed already (the handle is open in both
  // cases), otherwise a Win32 error code (87 empty name, 3 bad namespace, 5 not ours) and no
  // handle.
  uint32_t Create(std::string_view name);
  // OpenMutex: 0 when some holder has it open, 2 when it does not exist.
  uint32_t Open(std::string_view name);
  // Whether some process holds the mutex, asked without opening a handle to it (so a
  // process about to create it still finds it new).
  static bool IsHeld(std::string_view name);
  void Close() { lifetime_.Close(); }
  bool IsOpen() const { return lifetime_.IsOpen(); }

 private:
  ObjectLifetime lifetime_;
};

}  // namespace platform
