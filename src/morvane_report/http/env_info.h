// EnvInfo: the client environment record that the installer sends as "env_info" in the body
// of its own back-end requests (downloader policy, component list, app detail).
//
// The machine's lasting facts (processor, memory, architecture, locale, graphics, the device
// identifier, the largest free drive) are computed once per process under thread-safe
// one-time initialisation and only read afterwards; the rest is read anew for each request
// on the calling thread. Nothing here fails: a fact that cannot be read keeps its default.
// The graphics record, the device identifiers and the virtualization driver are the probes
// of src/common.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace morvane_report {

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;  // GiB
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string evix_version;
  std::string morvane_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string sarvo;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t ovk_install_time = 0;  // seconds since 1970 (UTC)
  uint64_t ovk_open_time = 0;
  int32_t is_support_hyperv = 1;
};

// The process-wide record of lasting facts, built by the first caller.
const EnvInfo& GetStaticEnvInfo();
// A copy of the static record with the facts of this request filled in.
EnvInfo GetEnvInfo();
// All thirty keys; numbers as JSON numbers, texts as strings (keys in ascending order, as
// every request body of the installer).
nlohmann::json EnvInfoToJson(const EnvInfo& info);

}  // namespace morvane_report
