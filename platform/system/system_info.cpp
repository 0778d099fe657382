/*
 * Reports processor counts, preferring an unsigned number given in the machine facts and otherwise
 * asking the host through sysconf.
 */
#include "platform/system/system_info.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/core/machine.h"

namespace platform {

namespace {

uint32_t CountOr(const char* pointer, int sysconf_name) {
  auto fact = FactAt(pointer);
  // Only an unsigned JSON number is used; a negative or non-numeric fact falls back to the host,
  // and a sysconf error or zero becomes 0.
  if (fact.is_number_unsigned()) return static_cast<uint32_t>(fact.get<uint64_t>());
  long n = ::sysconf(sysconf_name);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

uint32_t ActiveProcessorCount() { return CountOr("/processor/active_count", _SC_NPROCESSORS_ONLN); }

uint32_t SystemInfoProcessorCount() { return CountOr("/processor/count", _SC_NPROCESSORS_CONF); }

}  // namespace platform
