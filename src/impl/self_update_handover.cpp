// The first install's self-update hand-over: before the job starts, the back end's update
// policy may ask for a newer installer. It is downloaded and checked against the policy's
// MD5 (a file that does not match is never started), the images it shows in place of its
// own skin and its icon written out, the single-instance mutex released and the newer
// installer started with this run's parameters and window position; this run then ends
// with code 105. Runs on the job's worker thread.
#include "src/impl/self_update_handover.h"

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/process.h"
#include "src/base/process/strings.h"
#include "src/base/shell/shell.h"
#include "src/base/text/json.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/impl/install.h"
#include "src/impl/install_interface.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/events/events.h"
#include "src/oem/oem.h"
#include "src/tool/icon_extract/icon_extract.h"
#include "src/tool/self_update/self_update.h"
#include "uikit/skin.h"
#include "uikit/window.h"

namespace {

// The skin images the newer installer reads back from the resource folder.
constexpr const char* kDuiResources[] = {"img/app_logo.png", "img/main_app_btn_normal.png",
                                         "img/main_app_btn_hover.png", "img/main_app_btn_disable.png"};

}  // namespace

void ReleaseDuiResource() {
  std::shared_ptr<const ui::Skin> skin = ui::CurrentSkin();
  if (!skin) {
    MORVANE_LOG("get zip res handle failed");
    return;
  }
  const std::string app = AppIdAsName(Config());
  for (const char* entry : kDuiResources) {
    const std::string target = BuildInstallerResPath(app, entry);
    if (!skin->HasEntry(entry)) {
      MORVANE_LOG("could not find {} in zip res", entry);
      continue;
    }
    platform::CreateDirectories(platform::ParentPath(target));
    if (!skin->ExtractEntry(entry, target)) {
      MORVANE_LOG("release resource failed {}", entry);
    } else {
      MORVANE_LOG("success release {} to {}", entry, target);
    }
  }
}

void ReleaseResourceForSelfUpdate() {
  GConfig& c = Config();
  if (!HasAppToInstall() || c.app_from_caller) return;
  // The folder is named after the app id, which must not lead anywhere else.
  const std::string app = AppIdAsName(c);
  if (app.empty()) {
    MORVANE_LOG("app id is not a plain name. no resource released");
    return;
  }
  ReleaseDuiResource();
  const std::string icon = BuildInstallerResPath(app, "app.ico");
  platform::CreateDirectories(platform::ParentPath(icon));
  // The icon is written with seeks (entries first, images after them), so it goes to the
  // file itself, where a seek past the end is allowed; a string stream refuses it.
  platform::File file;
  if (file.Open(icon, platform::File::Mode::kCreateTruncate) != 0) {
    MORVANE_LOG("release icon failed. create file failed");
    return;
  }
  platform::FileWriteBuf buffer(file);
  std::ostream out(&buffer);
  ReleaseIconResource(out);
  file.Close();
}

namespace {

std::map<std::string, std::string> ChildOptions(void* window) {
  GConfig& c = Config();
  std::map<std::string, std::string> options = {{"disable-self-update", "1"}, {"use-outer-resource", "1"}};
  try {
    options["from-source"] = base::DumpJson(InstallParamsToJson(c.install_params));
  } catch (const std::exception& e) {
    MORVANE_LOG("generate install source failed. {}", e.what());
    options["from-source"] = c.from_source;
  }
  options["mode"] = IsSilentMode() ? "2" : "1";
  if (!c.sdk_product.empty()) options["sdk-product"] = c.sdk_product;
  if (window) {
    // The newer installer opens its window where this one stands.
    const uintptr_t handle = reinterpret_cast<uintptr_t>(window);
    ui::Rect rect;
    if (ui::GetWindowRect(static_cast<ui::WindowHandle>(handle), &rect)) {
      options["window-left"] = std::to_string(rect.left);
      options["window-top"] = std::to_string(rect.top);
    }
    options["parent-installer-window-handle"] = std::to_string(handle);
  }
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
