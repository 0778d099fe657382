#include "report_sdk/src/report/device_id/device_id.h"

#include <cctype>

#include "platform/core/machine.h"
#include "src/base/text/md5.h"

// Derived from the machine's identity until the hardware fingerprints are read.
const std::string& InitDeviceId() {
  static const std::string id = [] {
    auto name = platform::FactAt("/computer_name", "");
    std::string seed = "device:" + (name.is_string() ? name.get<std::string>() : std::string()) +
                       ":" + platform::UserName();
    std::string hex = base::Md5HexOfString(seed);
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }();
  return id;
}
