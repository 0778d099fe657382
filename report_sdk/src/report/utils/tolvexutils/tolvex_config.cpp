#include "report_sdk/src/report/utils/tolvexutils/tolvex_config.h"

namespace Tolvex {

TolvexConfig& MutableSdkConfig() {
  static TolvexConfig* config = new TolvexConfig();  // lives to the end of the process
  return *config;
}

const TolvexConfig& SdkConfig() { return MutableSdkConfig(); }

}  // namespace Tolvex
