// The process token's privileges, as the simulated machine gives them.
//
// Elevation comes from machine.json (platform::IsElevated in platform/core/machine.h). An
// elevated token holds the administrator's privileges, a standard one only the few Windows
// gives every user (shutdown, change notify, undock, increase working set, time zone). All
// start disabled except change notify; AdjustPrivilege switches one for this process.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

constexpr uint32_t kErrorNotAllAssigned = 1300;
constexpr uint32_t kErrorNoSuchPrivilege = 1313;

// LookupPrivilegeValue: whether the name is a privilege Windows knows (case-insensitive).
bool LookupPrivilege(std::string_view name);
// AdjustTokenPrivileges for one privilege: 0, 1313 (unknown name) or 1300 (the token does not
// hold it, so nothing changed).
uint32_t AdjustPrivilege(std::string_view name, bool enable);
bool IsPrivilegeEnabled(std::string_view name);

}  // namespace platform
