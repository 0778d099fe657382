/*
 * Builds the client environment record that callers send and EnvInfoToJson turns into JSON.
 * BuildStaticEnvInfo gathers the machine facts once, through the function-local static of
 * GetStaticEnvInfo, and every later caller reads that same record. GetEnvInfo copies it and fills
 * the facts of one request on the calling thread each time, so the shared record is never written
 * after it is built.
 */
#include "src/morvane_report/http/env_info.h"

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/process.h"
#include "src/common/graphics/graphic_info_detector.h"
#include "src/common/sarvo_tesk/sarvo_tesk.h"
#include "src/common/virtualization/vt_driver_probe.h"
#include "src/global_config/store_switches.h"
#include "src/machine_facts/machine_facts.h"
#include "src/product_env/product_env.h"

namespace morvane_report {

namespace {

EnvInfo BuildStaticEnvInfo() {
  EnvInfo info;
  const MachineBasics& basics = GetMachineBasics();
  info.cpu_core_number = basics.logical_processors;
  info.physical_memory = basics.memory_gib;
  info.architecture = basics.arch;
  info.architecture_machine = basics.machine_arch;
  info.cpu_vendor = basics.cpu_vendor;
  info.cpu_model = basics.cpu_model;
  info.system_version = basics.os_version;
  info.locale = base::GetLocaleName();
  // Only the free byte count of the drive that PickLargestFreeDrive chooses is kept, not the drive
  // itself.
  info.max_disk_size = PickLargestFreeDrive().free_bytes;
  GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
  // Called before the renderer and vendor class are read below; because the record is built only
  // once, any wait here falls on the first caller of GetStaticEnvInfo alone.
  graphics.WaitOpenglInfo();
  info.graphics_model = graphics.OpenglRenderer;
  info.graphics_vendor = graphics.vendor_class;
  info.guid = GetGuidIfNotTesk();
  return info;
}

// Outside Windows 7 the general VT state answers; on Windows 7 a CPU capability result other than
// 1 (0 or -1, say) gives 0 without asking the driver probe.
int32_t VtStateOfRequest() {
  if (!IsWindows7()) return static_cast<int32_t>(GetVtState());
  if (IsCpuVirtualizationCapable() != 1) return 0;
  return QueryVtStateByDriver(GetVtDriverProbe());
}

// The install root's creation time; 0 without an install root or when it cannot be read.
uint64_t InstallRootCreationTime(const ProductEnv& env) {
  std::string root = env.GetInstallRoot(false);
  if (root.empty()) return 0;
  auto created = platform::CreationTime(root);
  // An unreadable time or one of 0 or less both give 0, so a bad reading never turns negative into
  // a huge unsigned value.
  return created && *created > 0 ? static_cast<uint64_t>(*created) : 0;
}

}  // namespace

const EnvInfo& GetStaticEnvInfo() {
  // C++ runs this initialiser once even when threads race on the first call; later calls return
  // the same object.
  static const EnvInfo info = BuildStaticEnvInfo();
  return info;
}

EnvInfo GetEnvInfo() {
  // A copy, so the per-request fields below never change the shared record.
  EnvInfo info = GetStaticEnvInfo();
  const ProductEnv& env = ProductEnv::Instance();
  info.evix_version = env.GetComponentVersion(ComponentType::kEngine);
  info.morvane_version = env.GetComponentVersion(ComponentType::kMainClient);
  info.client_type = static_cast<int32_t>(ReadClientType(env));
  info.oem_type = 0;
  info.hyperv_state = IsHyperVEnabled();
  info.image_version = env.GetComponentVersion(ComponentType::kImage);
  info.main_version = env.GetMainVersion();
  // The channel id as decimal text, for example 12 becomes "12".
  info.media_channel = std::to_string(env.GetChannelId());
  info.vt_state = VtStateOfRequest();
  // The login fields are sent empty on every request.
  info.login_openid.clear();
  info.login_type.clear();
  info.sarvo = GetSarvoIdIfNotTesk();
  info.region = platform::ToUpperAscii(base::GetCountryIso());
  info.is_auto_pre_download = static_cast<int32_t>(GetPreDownloadSwitch());
  // 1 only when a process named MorvaneStore.exe is found, that is when its id is not 0.
  info.is_open_market = base::FindProcessIdByName("MorvaneStore.exe") != 0 ? 1 : 0;
  info.ovk_install_time = InstallRootCreationTime(env);
  info.ovk_open_time = ReadAppStoreLaunchTime(env);
  return info;
}

nlohmann::json EnvInfoToJson(const EnvInfo& i) {
  // is_support_hyperv is never set in this file and keeps its default of 1. The default
  // nlohmann::json object keeps its keys sorted, so the text comes out in ascending key order
  // whatever the order of this list.
  return nlohmann::json{
      {"client_type", i.client_type},
      {"oem_type", i.oem_type},
      {"cpu_core_number", i.cpu_core_number},
      {"physical_memory", i.physical_memory},
      {"is_auto_pre_download", i.is_auto_pre_download},
      {"is_open_market", i.is_open_market},
      {"vt_state", i.vt_state},
      {"hyperv_state", i.hyperv_state},
      {"evix_version", i.evix_version},
      {"morvane_version", i.morvane_version},
      {"architecture", i.architecture},
      {"architecture_machine", i.architecture_machine},
      {"cpu_vendor", i.cpu_vendor},
      {"cpu_model", i.cpu_model},
      {"graphics_model", i.graphics_model},
      {"graphics_vendor", i.graphics_vendor},
      {"guid", i.guid},
      {"image_version", i.image_version},
      {"locale", i.locale},
      {"login_openid", i.login_openid},
      {"login_type", i.login_type},
      {"main_version", i.main_version},
      {"media_channel", i.media_channel},
      {"sarvo", i.sarvo},
      {"region", i.region},
      {"system_version", i.system_version},
      {"max_disk_size", i.max_disk_size},
      {"ovk_install_time", i.ovk_install_time},
      {"ovk_open_time", i.ovk_open_time},
      {"is_support_hyperv", i.is_support_hyperv},
  };
}

}  // namespace morvane_report
