// The first install's self-update hand-over: before the job starts, the back end's update
// policy may ask for a newer installer. It is downloaded and checked against the policy's
// MD5 (a file that does not match is never started), its icon written out, the
// single-instance mutex released and the newer installer started with this run's
// parameters; this run then ends with code 105. Runs on the job's worker thread.
#include <fmt/format.h>

#include <map>
#include <sstream>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/process.h"
#include "src/base/process/strings.h"
#include "src/base/shell/shell.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install.h"
#include "src/impl/install_interface.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/events/events.h"
#include "src/oem/oem.h"
#include "src/tool/icon_extract/icon_extract.h"
#include "src/tool/self_update/self_update.h"

namespace {

GConfig& Config() { return GConfig::Instance(); }

// The newer installer shows the app's icon from the resource folder in place of its own.
void ReleaseResourceForSelfUpdate() {
  GConfig& c = Config();
  if (!HasAppToInstall() || c.app_from_caller) return;
  const std::string icon = BuildInstallerResPath(c.install_params.app_id.value_or(""), "app.ico");
  std::ostringstream bytes;
  ReleaseIconResource(bytes);
  platform::CreateDirectories(platform::ParentPath(icon));
  if (bytes.str().empty() || platform::WriteFileBytes(icon, bytes.str()) != 0)
    MORVANE_LOG("release icon failed. create file failed");
}

std::map<std::string, std::string> ChildOptions(void* window) {
  GConfig& c = Config();
  std::map<std::string, std::string> options = {{"disable-self-update", "1"}, {"use-outer-resource", "1"}};
  try {
    options["from-source"] = InstallParamsToJson(c.install_params).dump();
  } catch (const std::exception& e) {
    MORVANE_LOG("generate install source failed. {}", e.what());
    options["from-source"] = c.from_source;
  }
  options["mode"] = IsSilentMode() ? "2" : "1";
  if (!c.sdk_product.empty()) options["sdk-product"] = c.sdk_product;
  if (window) options["parent-installer-window-handle"] = std::to_string(reinterpret_cast<uintptr_t>(window));
  return options;
}

}  // namespace

std::optional<int32_t> Install::HandleSelfUpdate() {
  GConfig& c = Config();
  if (c.disable_self_update) {
    MORVANE_LOG("disable self update.");
    return std::nullopt;
  }
  const std::optional<DownloaderPolicy> policy = GetInstallerUpdateInfo();
  if (!policy || policy->need_update == 0) {
    MORVANE_LOG("not need self update");
    return std::nullopt;
  }
  MORVANE_LOG("need self update");
  morvane_report::ReportWithCommonParams("installer_update_begin");
  const auto [path, ok] = GetLatestInstaller(policy->download_url, policy->md5);
  if (!ok) {
    MORVANE_LOG("need self update but download installer failed. continue myself");
    morvane_report::ReportUpdateEnd(1);
    return std::nullopt;
  }
  ReleaseResourceForSelfUpdate();
  const uint64_t channel = c.install_params.channel_id.value_or(0);
  ReleaseInstallerMutex(channel, c.install_action, base::IsElevated());
  auto front_end = front_end_.lock();
  void* window = front_end ? front_end->GetWindowHandle() : nullptr;
  front_end.reset();
  const std::optional<platform::Process> child = base::StartProcess(path, base::BuildCommandLine(ChildOptions(window)));
  if (child && child->IsValid()) {
    morvane_report::ReportUpdateEnd(0);
    if (IsSilentMode() && !NeedRepair()) {
      Notify(InstallStateInfo(kStateHandedOver));
    } else if (child_installer_.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      MORVANE_LOG("wait for 5s. but not get msg from child. try work");
      morvane_report::ReportUpdateException(3);
      Notify(InstallStateInfo(kStateHandedOver));
    }
    c.error_code = kInstHandedOver;
    return kInstHandedOver;
  }
  MORVANE_LOG("sub process create failed");
  morvane_report::ReportUpdateEnd(2);
  if (AcquireInstallerMutex(channel, c.install_action, base::IsElevated())) {
    MORVANE_LOG("too bad! get singleton mutex failed");
    Notify(InstallStateInfo(kStateOtherInstaller));
    morvane_report::ReportUpdateException(2);
    c.error_code = kInstOtherInstaller;
    return kInstOtherInstaller;
  }
  MORVANE_LOG("continue myself");
  morvane_report::ReportUpdateException(1);
  return std::nullopt;
}
