/*
 * Every probe returns its failure value: empty text for the four strings, and -1 (undetermined)
 * for the driver.
 */
#include "src/morvane_report/http/env_probes.h"

namespace morvane_report::env_probes {

std::string GraphicsModel() { return {}; }
std::string GraphicsVendor() { return {}; }
std::string GuidIfNotTesk() { return {}; }
std::string SarvoIdIfNotTesk() { return {}; }
int32_t VtStateByDriver() { return -1; }

}  // namespace morvane_report::env_probes
