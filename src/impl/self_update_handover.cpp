// The first install's self-update hand-over: before the job starts, the back end's update
// policy may ask for a newer installer. It is downloaded and checked against the policy's
// MD5 (a file that does not match is never started; the checked open file is the one
// started), the images it shows in place of its own skin and its icon written out, the
// single-instance mutex released and the newer installer started with this run's options,
// parameters and window position. When it shows within the wait that it runs, this run ends
// with code 105; when it ends first or hangs, it is stopped, remembered as failed and this
// installer takes the job back. Runs on the job's worker thread.
#include "src/impl/self_update_handover.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/process/process.h"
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

// How long a started newer installer has to show that it runs (5 s; the settings may shorten
// it for tests, never lengthen it).
constexpr int64_t kChildAnswerWaitMs = 5000;

std::chrono::milliseconds ChildAnswerWait() {
  const nlohmann::json v = platform::SettingAt("/self_update/child_answer_wait_ms");
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= kChildAnswerWaitMs)
    return std::chrono::milliseconds(v.get<int64_t>());
  return std::chrono::milliseconds(kChildAnswerWaitMs);
}

// The options of this run as it was given them, then the hand-over's own on top: the newer
// installer does the job this run was asked to do (engine type, install action, download
// folder, ...), as the newer installer of this run.
std::map<std::string, std::string> ChildOptions(void* window) {
  GConfig& c = Config();
  std::map<std::string, std::string> options = c.parser.given();
  options["disable-self-update"] = "1";
  options["use-outer-resource"] = "1";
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

// What a started newer installer did within the wait.
enum class ChildAnswer {
  kAnswered,      // its message came, or (without a window to send it to) it took the installation
  kRunsSilently,  // it holds the installation but its window's message did not come
  kEnded,         // it ended first
  kNoAnswer,      // neither: it hangs
};

// Watches the newer installer until it answers, ends or the wait runs out. With a window it
// answers with its message; without one (silent, or no display) by taking the single-instance
// mutex, which it does at start-up once it may install.
ChildAnswer WatchNewerInstaller(const platform::Process& child, std::future<void>& message, bool await_message,
                                const std::function<bool()>& holds_installation) {
  const auto deadline = std::chrono::steady_clock::now() + ChildAnswerWait();
  for (;;) {
    if (message.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return ChildAnswer::kAnswered;
    if (!await_message && holds_installation()) return ChildAnswer::kAnswered;
    if (child.Wait(0) == platform::kWaitObject0) return ChildAnswer::kEnded;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return holds_installation() ? ChildAnswer::kRunsSilently : ChildAnswer::kNoAnswer;
    message.wait_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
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
  // The installer is started from this open file, the one whose bytes were checked.
  platform::File installer;
  const auto [path, ok] = GetLatestInstaller(policy->download_url, policy->md5, &installer);
  if (!ok) {
    MORVANE_LOG("need self update but download installer failed. continue myself");
    morvane_report::ReportUpdateEnd(1);
    return std::nullopt;
  }
  ReleaseResourceForSelfUpdate();
  const uint64_t channel = c.install_params.channel_id.value_or(0);
  const bool elevated = base::IsElevated();
  ReleaseInstallerMutex(channel, c.install_action, elevated);
  auto front_end = front_end_.lock();
  void* window = front_end ? front_end->GetWindowHandle() : nullptr;
  front_end.reset();

  // This installer takes the job back: the single-instance mutex first, unless another
  // installer has it by now.
  auto continue_myself = [&]() -> std::optional<int32_t> {
    if (AcquireInstallerMutex(channel, c.install_action, elevated)) {
      MORVANE_LOG("too bad! get singleton mutex failed");
      c.error_code = kInstOtherInstaller;
      SetFinalState(kStateOtherInstaller);
      Notify(InstallStateInfo(kStateOtherInstaller));
      morvane_report::ReportUpdateException(2);
      return kInstOtherInstaller;
    }
    MORVANE_LOG("continue myself");
    morvane_report::ReportUpdateException(1);
    return std::nullopt;
  };
  auto handed_over = [&]() -> std::optional<int32_t> {
    // The job ends here: the front end's exit need not wait for it.
    c.error_code = kInstHandedOver;
    SetFinalState(kStateHandedOver);
    return kInstHandedOver;
  };

  const std::optional<platform::Process> child =
      base::StartProcessFromFile(installer, path, base::BuildCommandLine(ChildOptions(window)));
  installer.Close();
  if (!child || !child->IsValid()) {
    MORVANE_LOG("sub process create failed");
    morvane_report::ReportUpdateEnd(2);
    return continue_myself();
  }
  morvane_report::ReportUpdateEnd(0);
  // A window expects the newer installer's message (1044 at the window); without one it has
  // no window to send it to.
  const bool await_message = window != nullptr && !(IsSilentMode() && !NeedRepair());
  std::future<void> message = child_installer_.get_future();
  const ChildAnswer answer = WatchNewerInstaller(*child, message, await_message, [&] {
    return InstallerMutexIsHeld(channel, c.install_action, elevated);
  });
  switch (answer) {
    case ChildAnswer::kAnswered: {
      auto result = handed_over();
      if (!await_message) Notify(InstallStateInfo(kStateHandedOver));
      return result;
    }
    case ChildAnswer::kRunsSilently: {
      MORVANE_LOG("wait for 5s. but not get msg from child. try work");
      morvane_report::ReportUpdateException(3);
      auto result = handed_over();
      Notify(InstallStateInfo(kStateHandedOver));
      return result;
    }
    case ChildAnswer::kEnded:
      MORVANE_LOG("newer installer ended before it answered. exit code: {}", child->ExitCode());
      break;
    case ChildAnswer::kNoAnswer:
      MORVANE_LOG("wait for 5s. but not get msg from child. try work");
      child->Terminate(1);
      child->Wait(platform::kInfinite);
      break;
  }
  // A newer installer that failed once is not handed the job again.
  MarkInstallerFailed(policy->md5);
  morvane_report::ReportUpdateException(3);
  return continue_myself();
}
