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

// How an attempt to create a named mutex ended.
enum class NamedMutexOutcome {
  kCreated,      // this call holds it now (or its creation failed after the name was found
                 // free: the table then records an empty handle, and nothing is held)
  kTaken,        // some holder has it (this process included), or access to it was refused
  kProbeFailed,  // whether it exists could not be told: the probe failed on this machine
};
struct NamedMutexResult {
  NamedMutexOutcome outcome = NamedMutexOutcome::kCreated;
  uint32_t probe_error = 0;  // the probe's Win32 code for kProbeFailed (4 too many open files)
};
// Creates the named mutex unless it exists. Only an answer that says the object is there
// (it opened, or access to it was refused) makes it taken; any other failure of the probe is
// reported as such, not taken for another holder. "Global\MorvaneInstaller.exe" with
// descriptors run out -> {kProbeFailed, 4}.
[[nodiscard]] NamedMutexResult TryCreateNamedMutex(std::string_view name, bool global);
// TryCreateNamedMutex as a bool: true unless this call created it, so a probe that failed
// counts as taken (callers that cannot tell the cases apart keep off the resource). False
// when this call created it; the handle then stays open in the table until ReleaseNamedMutex.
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
