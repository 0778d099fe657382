/*
 * Simulates a process token's privileges: three fixed name tables say which privileges exist, and
 * elevation decides which of them the token holds. Enabled privileges live in one process-wide
 * set, stored upper-cased under a mutex so lookups ignore case. AdjustPrivilege changes that set
 * and IsPrivilegeEnabled reads it, and both refuse privileges the token does not hold.
 */
#include "platform/system/token.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/core/machine.h"
#include "platform/core/paths.h"

namespace platform {

namespace {

// Held only while the process is elevated.
constexpr const char* kAdminPrivileges[] = {
    "SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeBackupPrivilege",
    "SeCreateGlobalPrivilege", "SeCreatePagefilePrivilege", "SeCreateSymbolicLinkPrivilege",
    "SeDebugPrivilege", "SeImpersonatePrivilege", "SeIncreaseBasePriorityPrivilege",
    "SeIncreaseQuotaPrivilege", "SeLoadDriverPrivilege", "SeManageVolumePrivilege",
    "SeProfileSingleProcessPrivilege", "SeRemoteShutdownPrivilege", "SeRestorePrivilege",
    "SeSecurityPrivilege", "SeSystemEnvironmentPrivilege", "SeSystemProfilePrivilege",
    "SeSystemtimePrivilege", "SeTakeOwnershipPrivilege", "SeDelegateSessionUserImpersonatePrivilege"};
// Held by every token, elevated or not.
constexpr const char* kUserPrivileges[] = {"SeShutdownPrivilege", "SeChangeNotifyPrivilege",
                                           "SeUndockPrivilege", "SeIncreaseWorkingSetPrivilege",
                                           "SeTimeZonePrivilege"};
// Known to LookupPrivilege but never held, so adjusting one returns kErrorNotAllAssigned.
constexpr const char* kOtherPrivileges[] = {
    "SeCreateTokenPrivilege", "SeLockMemoryPrivilege", "SeMachineAccountPrivilege",
    "SeTcbPrivilege", "SeEnableDelegationPrivilege", "SeSyncAgentPrivilege",
    "SeTrustedCredManAccessPrivilege", "SeRelabelPrivilege", "SeCreatePermanentPrivilege",
    "SeUnsolicitedInputPrivilege"};

struct TokenState {
  std::mutex mu;
  // Names are kept upper-cased for case-insensitive lookup; change notify starts enabled.
  std::set<std::string> enabled{"SECHANGENOTIFYPRIVILEGE"};
};

TokenState& Token() {
  // The function-local static gives one shared state for the process, initialised on first use in
  // a thread-safe way.
  static TokenState t;
  return t;
}

template <size_t N>
bool In(const char* const (&list)[N], std::string_view name) {
  for (const char* p : list)
    if (EqualsNoCase(p, name)) return true;
  return false;
}

bool Holds(std::string_view name) {
  if (In(kUserPrivileges, name)) return true;
  // Administrator privileges count only while IsElevated returns true at the time of the call.
  return IsElevated() && In(kAdminPrivileges, name);
}

}  // namespace

bool LookupPrivilege(std::string_view name) {
  return In(kAdminPrivileges, name) || In(kUserPrivileges, name) || In(kOtherPrivileges, name);
}

uint32_t AdjustPrivilege(std::string_view name, bool enable) {
  if (!LookupPrivilege(name)) return kErrorNoSuchPrivilege;
  // Both checks run before the lock is taken; disabling a held privilege that is not enabled still
  // returns 0.
  if (!Holds(name)) return kErrorNotAllAssigned;
  std::lock_guard lk(Token().mu);
  if (enable)
    Token().enabled.insert(ToUpperAscii(name));
  else
    Token().enabled.erase(ToUpperAscii(name));
  return 0;
}

bool IsPrivilegeEnabled(std::string_view name) {
  // A privilege the token does not hold reads as disabled even if its name is in the set, for
  // example an administrator privilege whenever IsElevated is false.
  if (!Holds(name)) return false;
  std::lock_guard lk(Token().mu);
  return Token().enabled.count(ToUpperAscii(name)) > 0;
}

}  // namespace platform
