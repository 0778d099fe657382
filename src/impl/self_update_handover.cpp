// The first install's self-update hand-over: before the job starts, the back end's update
// policy may ask for a newer installer. It is downloaded and checked against the policy's
// MD5 (a file that does not match is never started; the checked open file is the one
// started), the images it shows in place of its own skin and its icon written out, the
// single-instance mutex released and the newer installer started with this run's options,
// parameters and window position. When it shows within the wait that it runs, this run ends
// with code 105; when it ends first or hangs, it is stopped, remembered as failed and this
// installer takes the job back. A stop of the job before it has answered ends it too, not
// remembered as failed, and the job ends as cancelled. Runs on the job's worker thread.
#include "src/impl/self_update_handover.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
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
#include "src/morvane_report/http/http_timings.h"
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

// The options of this run, as given, that describe the job and that the installer
// parameters of "from-source" do not carry: the newer installer does the job this run was
// asked to do (engine type, install action, download folder, ...). Not handed on: what
// "from-source" carries (the installer parameters, with what the user chose in the window,
// which must not be overridden by the options this run began with), and what belongs to this
// one run (the continue-install start, whose task this run has read and removed; the window
// handle and position it was given), besides the hand-over's own options.
bool HandedOn(const std::string& option, bool params_in_from_source) {
  static const std::set<std::string> kThisRunOnly = {
      "auto-continue-install", "parent-installer-window-handle", "window-left", "window-top",
      "disable-self-update",   "use-outer-resource",             "from-source", "mode",
      "sdk-product"};
  // auto-authorize has no key in the parameters' JSON: it is handed on as an option.
  static const std::set<std::string> kInstallParams = {
      "force-channel",       "pullup-type",         "auto-start-market",      "client-type",
      "create-desktop-link", "create-start-menu-link", "app-id",              "pseudo-protocol"};
  if (kThisRunOnly.count(option)) return false;
  return !(params_in_from_source && kInstallParams.count(option));
}

std::map<std::string, std::string> ChildOptions(void* window) {
  GConfig& c = Config();
  std::map<std::string, std::string> options;
  bool params_in_from_source = true;
  std::string from_source;
  try {
    from_source = base::DumpJson(InstallParamsToJson(c.install_params));
  } catch (const std::exception& e) {
    MORVANE_LOG("generate install source failed. {}", e.what());
    // The stored text lacks the values given as options: those are handed on instead.
    from_source = c.from_source;
    params_in_from_source = false;
  }
  for (const auto& [name, value] : c.parser.given())
    if (HandedOn(name, params_in_from_source)) options[name] = value;
  options["disable-self-update"] = "1";
  options["use-outer-resource"] = "1";
  options["from-source"] = from_source;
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

// A bound from the settings, in milliseconds, never above `most` (tests shorten waits, never
// lengthen them).
std::chrono::milliseconds SettingBound(const char* pointer, std::chrono::milliseconds most) {
  const nlohmann::json v = platform::SettingAt(pointer);
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= most.count())
    return std::chrono::milliseconds(v.get<int64_t>());
  return most;
}

}  // namespace

std::chrono::milliseconds NewerInstallerStartUpBound() {
  // Before it takes the single-instance mutex an installer's start-up may wait on the app's
  // details: the libcurl attempt, then the WinHTTP fallback up to its connect, send and
  // receive time-outs. The rest of its start-up is local and short.
  const morvane_report::HttpTimings t = morvane_report::GetHttpTimings();
  const int64_t request = int64_t{t.app_info_ms} + t.winhttp.connect_ms + t.winhttp.send_ms + t.winhttp.receive_ms;
  return std::min(std::chrono::milliseconds(request), kNewerInstallerStartUpMost);
}

NewerInstallerWaits NewerInstallerWaitsFromSettings() {
  NewerInstallerWaits waits;
  waits.answer = SettingBound("/self_update/child_answer_wait_ms", kNewerInstallerAnswerWait);
  waits.start_up = SettingBound("/self_update/child_start_up_bound_ms", NewerInstallerStartUpBound());
  return waits;
}

NewerInstallerAnswer WatchNewerInstaller(const platform::Process& child, std::future<void>& message,
                                         bool await_message, const std::function<bool()>& holds_installation,
                                         const std::function<bool()>& stopped, const NewerInstallerWaits& waits) {
  const auto start = std::chrono::steady_clock::now();
  const auto answer_deadline = start + waits.answer;
  // A newer installer that is still alive when its answer is due may still be starting (its
  // start-up waits on the back end before it takes the installation); it is given until its
  // start-up bound before it counts as hung.
  const auto start_up_deadline = start + std::max(waits.answer, waits.start_up);
  bool starting_logged = false;
  for (;;) {
    if (message.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return NewerInstallerAnswer::kAnswered;
    if (!await_message && holds_installation()) return NewerInstallerAnswer::kAnswered;
    if (child.Wait(0) == platform::kWaitObject0) return NewerInstallerAnswer::kEnded;
    if (stopped()) return holds_installation() ? NewerInstallerAnswer::kAnswered : NewerInstallerAnswer::kStopped;
    const auto now = std::chrono::steady_clock::now();
    auto deadline = answer_deadline;
    if (now >= answer_deadline) {
      if (holds_installation()) return NewerInstallerAnswer::kRunsSilently;
      if (now >= start_up_deadline) return NewerInstallerAnswer::kNoAnswer;
      if (!starting_logged) {
        MORVANE_LOG("newer installer still starting. wait up to {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(start_up_deadline - start).count());
        starting_logged = true;
      }
      deadline = start_up_deadline;
    }
    message.wait_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
}

std::optional<int32_t> Install::HandleSelfUpdate() {
  GConfig& c = Config();
  // No newer installer takes this job: a message from one is not taken from now on.
  auto no_hand_over = [this]() -> std::optional<int32_t> {
    CloseChildInstallerWait();
    return std::nullopt;
  };
  // A stop came before the newer installer answered: the job ends as a cancelled one.
  auto stopped = [&]() -> std::optional<int32_t> {
    c.error_code = kInstCancelled;
    return BadExit("self update cancelled", kInstCancelled);
  };
  if (c.disable_self_update) {
    MORVANE_LOG("disable self update.");
    return no_hand_over();
  }
  const std::optional<DownloaderPolicy> policy = GetInstallerUpdateInfo();
  if (!policy || policy->need_update == 0) {
    MORVANE_LOG("not need self update");
    return no_hand_over();
  }
  MORVANE_LOG("need self update");
  morvane_report::ReportWithCommonParams("installer_update_begin");
  // The installer is started from this open file, the one whose bytes were checked.
  platform::File installer;
  const auto [path, ok] = GetLatestInstaller(policy->download_url, policy->md5, &installer);
  if (!ok) {
    MORVANE_LOG("need self update but download installer failed. continue myself");
    morvane_report::ReportUpdateEnd(1);
    return no_hand_over();
  }
  // A stop while it was downloaded: the newer installer is not started.
  if (control() == 2) {
    MORVANE_LOG("stopped before the newer installer started");
    CloseChildInstallerWait();
    return stopped();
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
  auto installation_held = [&] { return InstallerMutexIsHeld(channel, c.install_action, elevated); };

  const std::optional<platform::Process> child =
      base::StartProcessFromFile(installer, path, base::BuildCommandLine(ChildOptions(window)));
  installer.Close();
  if (!child || !child->IsValid()) {
    MORVANE_LOG("sub process create failed");
    morvane_report::ReportUpdateEnd(2);
    CloseChildInstallerWait();
    return continue_myself();
  }
  morvane_report::ReportUpdateEnd(0);
  // A window expects the newer installer's message (1044 at the window); without one it has
  // no window to send it to.
  const bool await_message = window != nullptr && !(IsSilentMode() && !NeedRepair());
  std::future<void> message = child_installer_.get_future();
  NewerInstallerAnswer answer = WatchNewerInstaller(*child, message, await_message, installation_held,
                                                    [this] { return control() == 2; }, NewerInstallerWaitsFromSettings());
  // Taking the job back (or ending it on a stop) and the newer installer's message are
  // decided once: a message that came first keeps the hand-over (the window is leaving for
  // it), one that comes later is not taken.
  if ((answer == NewerInstallerAnswer::kEnded || answer == NewerInstallerAnswer::kNoAnswer ||
       answer == NewerInstallerAnswer::kStopped) &&
      !CloseChildInstallerWait())
    answer = NewerInstallerAnswer::kAnswered;
  switch (answer) {
    case NewerInstallerAnswer::kAnswered: {
      auto result = handed_over();
      if (!await_message) Notify(InstallStateInfo(kStateHandedOver));
      return result;
    }
    case NewerInstallerAnswer::kRunsSilently: {
      MORVANE_LOG("wait for 5s. but not get msg from child. try work");
      morvane_report::ReportUpdateException(3);
      auto result = handed_over();
      Notify(InstallStateInfo(kStateHandedOver));
      return result;
    }
    case NewerInstallerAnswer::kEnded:
      MORVANE_LOG("newer installer ended before it answered. exit code: {}", child->ExitCode());
      // It ended because another installer holds the installation (as this one would): that
      // is no fault of the newer installer, which stays in use.
      if (installation_held()) {
        MORVANE_LOG("another installer holds the installation. newer installer kept");
        morvane_report::ReportUpdateException(3);
        return continue_myself();
      }
      break;
    case NewerInstallerAnswer::kNoAnswer:
      MORVANE_LOG("wait for 5s. but not get msg from child. try work");
      child->Terminate(1);
      child->Wait(platform::kInfinite);
      break;
    case NewerInstallerAnswer::kStopped:
      // Nothing of this run is left running. The stop says nothing about the newer
      // installer: it is not remembered as failed, and a later run starts it again.
      MORVANE_LOG("stopped while waiting for the newer installer. newer installer ended");
      child->Terminate(1);
      child->Wait(platform::kInfinite);
      return stopped();
  }
  // A newer installer that crashed, hung, or ended for a reason of its own is not handed the
  // job again.
  MarkInstallerFailed(policy->md5);
  morvane_report::ReportUpdateException(3);
  return continue_myself();
}
