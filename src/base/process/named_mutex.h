// Process-wide named mutexes that mark a resource as taken (single instance, "is_installing",
// running and queue-owner marks), kept open by name until released or the process ends.
//
// The table maps the full name ("Global\" prefix included) to the handle this process
// created; it lives until exit and is guarded by its own mutex, held only for table updates.
// A mutex exists while any process holds it (platform::HeldMutex), and its objects are
// accessible only to the machine root's user.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// True when the name is taken: some holder (this process included) has it, or it cannot be
// opened for another reason. False when this call created it; the handle then stays open
// in the table until ReleaseNamedMutex.
bool CreateNamedMutex(std::string_view name, bool global);
// True when this process had created the mutex and has now closed its handle.
bool ReleaseNamedMutex(std::string_view name, bool global);
// Whether another process, or this one, holds the name now; asked without opening a handle,
// so it never makes a creator elsewhere find the name taken.
bool NamedMutexIsHeld(std::string_view name, bool global);

// The security attributes the product gives its named objects. Everyone-access is not given
// on this machine: every object is owner-only (0600 in the 0700 objects folder), which is all
// the product's programs need, since they run as the machine root's user. The record is kept
// for the callers that pass it on; handles are never inherited.
struct SecurityAttributes {
  uint32_t length = 24;
  bool inherit_handle = false;
  bool owner_only = true;
};
const SecurityAttributes* NullDaclSecurityAttributes();

}  // namespace base
