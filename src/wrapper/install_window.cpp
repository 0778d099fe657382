/*
 * Implements the concrete installer window on top of InstallUI. It creates and shows the window
 * and moves it between the start, custom, installing and complete cards. It turns the install
 * job's notices and the store's per-app notices into progress texts, close-button states and
 * boxes, and ends the run through Exit. Job notices arrive on other threads and are copied into
 * posted messages that the UI thread unpacks in OnCustomMessage. Worker threads for the carousel,
 * the app details, the free space and the store wait hold only the shared block and post their
 * results back. They reach the window only while `shared_->window` is set, which the destructor
 * clears before it stops and joins the store wait.
 */
#include "src/wrapper/install_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "src/base/process/registry_mark.h"
#include "src/base/process/strings.h"
#include "src/base/text/json.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/global_config/store_switches.h"
#include "src/logger/file_logger.h"
#include "src/logger/log_text.h"
#include "src/machine_facts/machine_facts.h"
#include "src/morvane_report/events/events.h"
#include "src/product_env/product_env.h"
#include "src/tool/app_info_fetcher/app_info_fetcher.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "src/tool/check_environment/check_environment.h"
#include "src/tool/installer_state/installer_state.h"
#include "src/tool/self_update/self_update.h"
#include "src/wrapper/message_box.h"
#include "uikit/app.h"
#include "uikit/skin.h"

namespace {

// Card names serve both as the value of current_card() and as report keys; kNoneCard is for a box
// shown with no card behind it.
constexpr const char* kStartCard = "install_start_card";
constexpr const char* kCustomCard = "custom_install_card";
constexpr const char* kInstallingCard = "installing_card";
constexpr const char* kCompleteCard = "install_complete_card";
constexpr const char* kNoneCard = "none_card";

// The arguments are the percentage, with two decimals, and the component's display name.
constexpr const char* kDownloadText = "{:.2f}% 正在下载{}，请稍候...";
// The arguments are verb_ and the component's display name.
constexpr const char* kInstallingText = "正在{}{}，请稍候...";
constexpr uint32_t kFailureColor = 0xFFFF0055;
constexpr const char* kStoreProcess = "MorvaneStore.exe";
// The registry mark set when an install driven by install_ui 1 ends.
constexpr const char* kSdkMark = "zezuv.sdk.mark";

// Apps whose install button also waits for enough free space.
const char* const kSpaceCheckedApps[] = {"com.vovavodi.game.starfall", "com.vovavodi.game.starfall.dwkq_client"};

// The steady clock is used so that measured durations do not jump when the wall clock is changed.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HasCtrl(uint32_t flag) { return (Config().ctrl_flags & flag) != 0; }

// A missing source trace compares as empty text.
bool FromStoreSdkTrace() { return Config().install_params.source_trace.value_or("") == kStoreSdkTag; }

// A file under the outer resources that a self-updating installer leaves for its successor:
// "<temp>\installer_res\<app id>\<name>" (as the hand-over writes it); empty when the app id
// is no plain name.
std::string InstallerResPath(const std::string& name) {
  const std::string app = AppIdAsName(Config());
  if (app.empty()) return {};
  return BuildInstallerResPath(app, name);
}

std::string CarouselFolder() {
  // One folder per channel and app: channel 7 with app "foo" gives "7_foo" under temp subdir 2,
  // and an app id that is no usable name falls back to a fixed name.
  const std::string app = AppIdAsName(Config());
  return platform::JoinPath(ProductEnv::Instance().GetTempSubdir(2),
                            fmt::format("{}_{}", Config().install_params.channel_id.value_or(0),
                                        app.empty() ? "Morvane" : app));
}

// A decimal fraction as the store sends it; none for anything else, "inf" and "nan" too:
// the value becomes a bar position, and a cast of a non-finite double is undefined.
std::optional<double> ParseProgress(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Only a text that parses completely is accepted: "0.5" gives 0.5, while "0.5%" stops at the '%'
  // and is refused, as is an empty text.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

struct ButtonImages {
  std::string normal, hover, disabled;
};

}  // namespace

std::string ComponentTypeDisplayName(int32_t type) {
  static const char* const kNames[] = {"Other", "拾光盒组件", "虚拟化组件", "Android子系统",
                                       "悦聊小程序组件", "云游戏组件", "KVX小程序组件"};
  // Any type outside 0 to 6, such as -1 or 9, gets the name at index 0.
  if (type < 0 || type > 6) return kNames[0];
  return kNames[type];
}

InstallWindow::InstallWindow() {
  GConfig& c = Config();
  // The carousel download starts only when the configuration lists images.
  if (!c.carousel_images.empty()) StartCarouselDownload();
  // Install mode 1 skips the start card; ShowStartUI then goes straight to StartInstall.
  install_immediately_ = c.install_params.install_mode.value_or(0) == 1;
  // With the show-progress flag, the job's own download fills the first 18% of the bar and the
  // app's download the rest (see OnAppInstallCtrl); otherwise the job fills the whole bar.
  progress_scale_ = HasCtrl(kCtrlShowProgress) ? 0.18 : 1.0;
  // Details are fetched only for an app named by the caller.
  if (c.app_from_caller) FetchAppDetail();
  StartFeedbackCfgFetch();
  // Last: from here on the store's messages reach this window.
  AttachToMessaging();
}

InstallWindow::~InstallWindow() {
  {
    std::lock_guard lk(shared_->mu);
    // Cleared under the lock, so workers and posted tasks that look the window up afterwards find
    // null.
    shared_->window = nullptr;
  }
  // The environment watcher was given this window; it is released while the window is still whole.
  env_watcher_.reset();
  // Its waits end with the stop, so the store wait ends at once: it never outlives the window.
  store_wait_.request_stop();
  if (store_wait_.joinable()) store_wait_.join();
  // Detaching comes last, after the workers can no longer reach the window.
  DetachFromMessaging();
}

bool InstallWindow::window_ready() const {
  // The ready flag is shared with the fetch thread, which checks it in OnFeedbackCfgFetched.
  std::lock_guard lk(ready_mu_);
  return window_ready_;
}

// ------------------------------------------------------------------ construction and cards

void InstallWindow::Exec() {
  GConfig& c = Config();
  ui::CreateParams params;
  // The window is created hidden and only becomes visible once it has been placed and ShowModal
  // runs.
  params.visible = false;
  // Both coordinates must be given; with either one missing the window is centred.
  const bool placed = c.window_left && c.window_top;
  if (placed) {
    MORVANE_LOG("specify window pos {} {}", *c.window_left, *c.window_top);
    params.x = *c.window_left;
    params.y = *c.window_top;
  }
  params.width = 664;
  params.height = 480;
  if (!ui::IsInitialized()) ui::Init(ui::BackendKind::kAuto);
  if (!Create(0, title_, params)) {
    // Nothing was installed and nobody was asked: the run ends as a failure, never as 0.
    MORVANE_LOG("create install window failed");
    // compare_exchange replaces only a code that is still the success value, so an earlier error
    // code is kept.
    int32_t expected = kInstSuccess;
    c.error_code.compare_exchange_strong(expected, kInstWindowNotCreated);
    InstallWrapper::Exit();
    return;
  }
  SetIcon(kWindowIconId);
  if (!placed) CenterWindow();
  ChooseVerb();
  // With no app to install and the product fully installed there is nothing to do: the store is
  // launched and the start card never shows.
  if (!HasAppToInstall() && IsInstalled() && IsFullyInstalled()) {
    MORVANE_LOG("morvane already install");
    LaunchStoreAndExit();
    return;
  }
  ShowStartUI();
  MORVANE_LOG("disable self update {} parent installer window handle {}", c.disable_self_update,
              c.parent_installer_window_handle);
  // A child installer started with self-update disabled tells its parent's window that it has
  // taken over; that window handles kChildInstallerMsg in OnChildInstallerNotifyWindowClose.
  if (c.disable_self_update && c.parent_installer_window_handle != 0) {
    const bool posted =
        ui::PostMessage(static_cast<ui::WindowHandle>(c.parent_installer_window_handle), kChildInstallerMsg, 0, 0);
    MORVANE_LOG("do send msg. result {} error {}", posted ? 1 : 0, posted ? 0 : ui::LastPostError());
  }
  ui::BringWindowToFront(GetHWND());
  ShowModal();
}

// The verb of the installing texts follows the app's type, which the app's details may
// bring after Exec: it is chosen again when they arrive.
void InstallWindow::ChooseVerb() {
  const int32_t type = Config().install_params.app_type.value_or(0);
  // The second verb is used only for install_ui 1 with app type 2 or 3; every other combination
  // keeps the install verb.
  verb_ = Config().install_ui == 1 && (type == 2 || type == 3) ? "运行" : "安装";
}

void InstallWindow::InitWindow() {
  InitControls();
  mini_btn_ = Find<ui::Button>("mini_btn");
  display_card_ = Find<ui::Container>("display_card");
  main_display_card_ = Find<ui::Container>("main_display_card");
  main_logo_card_ = Find<ui::Container>("main_logo_card");
  app_logo_card_ = Find<ui::Container>("app_logo_card");
  app_label_ = Find<ui::Label>("app_label");
  app_install_name_label_ = Find<ui::Label>("app_install_name_label");
  app_install_tips_label_ = Find<ui::Label>("app_install_tips_label");
  installing_display_card_ = Find<ui::Container>("installing_display_card");
  // The button names run carousel_0_btn, carousel_1_btn and onward, one for each slot in
  // carousel_btns_.
  for (size_t i = 0; i < carousel_btns_.size(); ++i)
    carousel_btns_[i] = Find<ui::Button>(fmt::format("carousel_{}_btn", i));
  expand_btn_ = Find<ui::Button>("expand_btn");
  expand_label_ = Find<ui::Button>("expand_label");
  custom_install_card_ = Find<ui::Container>("custom_install_card");
  options_panel_ = Find<ui::Container>("options_panel");
  browse_label_ = Find<ui::Label>("browse_label");
  browse_layout_ = Find<ui::HorizontalLayout>("browse_layout");
  install_path_edit_ = Find<ui::Edit>("install_path_edit");
  need_space_label_ = Find<ui::Label>("need_space_label");
  left_space_label_ = Find<ui::Label>("left_space_label");
  space_info_layout_ = Find<ui::HorizontalLayout>("space_info_layout");
  disk_label_ = Find<ui::Label>("disk_label");
  browse_btn_ = Find<ui::Button>("browse_btn");
  start_menu_option_ = Find<ui::Option>("start_menu_option");
  desktop_link_option_ = Find<ui::Option>("desktop_link_option");
  auto_start_option_ = Find<ui::Option>("auto_start_option");
  feedback_icon_ = Find<ui::Button>("feedback_icon");
  feedback_label_ = Find<ui::Button>("feedback_label");
  install_complete_card_ = Find<ui::Container>("install_complete_card");
  complete_btn_ = Find<ui::Button>("complete_btn");
  // Lets kChildInstallerMsg, which a child installer posts from its own process (see Exec), reach
  // this window.
  AllowRemoteMessage(kChildInstallerMsg);

  if (auto* tag = Find<ui::Label>("title_tag_label")) tag->SetVisible(false);
  if (auto* tag = Find<ui::Label>("main_logo_tag_label")) tag->SetVisible(false);
  if (mini_btn_) mini_btn_->SetPadding({340, 16, 0, 0});

  GConfig& c = Config();
  // The edit starts with the configured folder, and chosen_folder_ keeps a copy for the space
  // checks.
  if (install_path_edit_) install_path_edit_->SetText(c.install_directory);
  chosen_folder_ = c.install_directory;
  if (start_menu_option_) start_menu_option_->Selected(c.install_params.create_start_menu_link.value_or(0) != 0, false);
  if (desktop_link_option_) desktop_link_option_->Selected(c.install_params.create_desktop_link.value_or(0) != 0, false);
  // An auto-start option given as no number leaves the box as the layout has it.
  if (auto_start_option_ && c.install_params.auto_start_market)
    auto_start_option_->Selected(*c.install_params.auto_start_market != 0, false);
  SetupAppLogo();
  if (auto* hint = Find<ui::Label>("installing_brand_hint")) {
    hint->SetText(GetNativeArch(true) == 12 ? "维创移动应用引擎｜Powered by Ardentis® X Series"
                                            : "维创移动应用引擎｜Powered by Arvion® Layer Technology and Pellora");
  }
  // With zero space required the whole space row is hidden; otherwise a timer keeps refreshing the
  // free space while the window lives.
  if (c.disk_space_required != 0 && need_space_label_ && left_space_label_) {
    SetTimer(left_space_label_, kFreeSpaceTimerId, free_space_interval_ms_);
    need_space_label_->SetText(fmt::format("所需剩余空间{}", FormatByteSize(c.disk_space_required)));
    left_space_label_->SetText(FormatFreeSpaceText(chosen_folder_));
    const bool enough = GetDirectoryDiskInfo(chosen_folder_).free_bytes >= c.disk_space_required;
    // The text is grey when the free space is enough and red when it is short.
    left_space_label_->SetTextColor(enough ? 0xFF888888 : 0xFFFF5F5D);
    free_space_sufficient_ = enough;
    // For the listed apps this may leave the button disabled even with the box ticked.
    UpdateMainButtonWithSpaceCheck(authorize_option_ && authorize_option_->IsSelected());
  } else if (space_info_layout_) {
    space_info_layout_->SetVisible(false);
  }
  if (disk_label_) SetDiskLabel(chosen_folder_);

  bool post_cfg = false;
  {
    // window_ready_ and cfg_fetched_early_ are only touched under ready_mu_, so a fetch that
    // finished before this point is not lost: it set the early flag, and the post below stands in
    // for its own.
    std::lock_guard lk(ready_mu_);
    window_ready_ = true;
    post_cfg = cfg_fetched_early_;
  }
  ready_cv_.notify_all();
  // The post goes out after the lock is released.
  if (post_cfg) ui::PostMessage(GetHWND(), kFeedbackCfgReadyMsg, 0, 0);
}

void InstallWindow::OnFirstPaint() { MORVANE_LOG("window painted. card {}", current_card()); }

void InstallWindow::OnFeedbackCfgFetched() {
  // The message is for a window that has finished its set-up; a fetch that came first leaves
  // the post to InitWindow rather than holding this thread.
  std::lock_guard lk(ready_mu_);
  if (!window_ready_) {
    cfg_fetched_early_ = true;
    return;
  }
  ui::PostMessage(GetHWND(), kFeedbackCfgReadyMsg, 0, 0);
}

void InstallWindow::SetDiskLabel(const std::string& folder) {
  if (!disk_label_) return;
  // SSD and HDD differ only in text and left padding.
  if (GetDirectoryDiskInfo(folder).ssd) {
    disk_label_->SetText("SSD");
    disk_label_->SetTextPadding({8, 0, 0, 3});
  } else {
    disk_label_->SetText("HDD");
    disk_label_->SetTextPadding({4, 0, 0, 3});
  }
}

void InstallWindow::ShowStartUI() {
  SetCurrentCard(kStartCard);
  morvane_report::ReportStartCardExposure(true, false);
  // The start time feeds the start-page duration reported in StartInstall.
  start_card_time_ns_ = SteadyNs();
  GConfig& c = Config();
  // The icon left by a self-updating installer is used only for an app install; a missing file or
  // a failed load keeps the current icon.
  if (c.use_outer_resource && HasAppToInstall()) {
    const std::string icon = InstallerResPath("app.ico");
    if (icon.empty() || !SetIconFile(icon)) {
      MORVANE_LOG("try load outer icon failed");
    } else {
      MORVANE_LOG("try set outer icon");
    }
  }
  // Install mode 1 or a continued run (continue_count above 0) skips the start card and installs
  // at once.
  if (!install_immediately_ && c.continue_count == 0) {
    SetStartCardTexts(kStartCard);
    if (IsInstalled()) {
      // An installed product hides the expand controls, so the custom card cannot be reached.
      if (expand_label_) expand_label_->SetVisible(false);
      if (expand_btn_) expand_btn_->SetVisible(false);
    }
    UpdateMainButtonWithSpaceCheck(authorize_option_ && authorize_option_->IsSelected());
    if (install_start_card_) install_start_card_->SetVisible(true);
    if (custom_install_card_) custom_install_card_->SetVisible(false);
  } else {
    StartInstall();
  }
}

void InstallWindow::SetStartCardTexts(const std::string& /*card*/) {
  // Without an app the product's logo card shows and the app texts stay as the layout has them.
  if (!HasAppToInstall()) {
    if (main_logo_card_) main_logo_card_->SetVisible(true);
    if (app_logo_card_) app_logo_card_->SetVisible(false);
    return;
  }
  if (main_logo_card_) main_logo_card_->SetVisible(false);
  if (app_logo_card_) app_logo_card_->SetVisible(true);
  if (app_install_name_label_) app_install_name_label_->SetText(title_);
  if (app_install_tips_label_) app_install_tips_label_->SetText(fmt::format("安装{}，在电脑端使用{}", title_, "维创拾光盒"));
}

void InstallWindow::UpdateMainButton(bool enable) {
  const std::string card = current_card();
  // Only the start and custom cards have a choosable button; on later cards the call changes
  // nothing.
  if (card != kStartCard && card != kCustomCard) return;
  SetInstallButtonImages(enable);
  // For an app install, outside the store SDK trace, the button text moves 25 pixels right.
  if (HasAppToInstall() && !FromStoreSdkTrace() && install_btn_) install_btn_->SetTextPadding({25, 0, 0, 0});
}

void InstallWindow::UpdateMainButtonWithSpaceCheck(bool enable) {
  const std::string app = Config().install_params.app_id.value_or("");
  bool checked = false;
  // `checked` becomes true only when a configured app id equals one of the listed ids; an unset id
  // never matches.
  for (const char* id : kSpaceCheckedApps) checked = checked || (Config().install_params.app_id && app == id);
  // For those apps the button needs both the caller's enable and enough free space; other apps
  // follow `enable` alone.
  UpdateMainButton(checked ? (enable && free_space_sufficient_) : enable);
}

void InstallWindow::ShowCard(const std::string& from, const std::string& to) {
  // Moving to the same card does nothing, not even a report.
  if (from == to) return;
  GConfig& c = Config();
  auto show = [](ui::Control* control, bool visible) {
    if (control) control->SetVisible(visible);
  };
  auto expand_images = [this](const char* normal, const char* hover) {
    if (!expand_btn_) return;
    expand_btn_->SetNormalImage(normal);
    expand_btn_->SetHotImage(hover);
    expand_btn_->SetPushedImage(hover);
  };
  auto to_installing = [&] {
    show(main_display_card_, false);
    show(install_start_card_, false);
    show(installing_display_card_, true);
    show(installing_card_, true);
    ShowFirstCarouselImage();
    if (installing_card_) SetTimer(installing_card_, kCarouselTimerId, carousel_interval_ms_);
  };
  if (from == kStartCard && to == kCustomCard) {
    // The custom card is 580 high, or 596 with the space row; the relate-engine flag hides the
    // options and takes off 16, so 596 becomes 580.
    const int base = c.disk_space_required == 0 ? 580 : 596;
    ResizeClient(664, base);
    if (main_card_) main_card_->SetBkImage("img/bkg_custom_install.png");
    expand_images("img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png");
    show(custom_install_card_, true);
    if (c.ctrl_flags & kCtrlRelateEngine) {
      show(options_panel_, false);
      ResizeClient(664, base - 16);
    }
    morvane_report::ReportCustomCardExposure(true);
  } else if (from == kCustomCard && to == kStartCard) {
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    expand_images("img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png");
    show(install_start_card_, true);
    show(custom_install_card_, false);
    morvane_report::ReportCustomCardExposure(false);
  } else if (from == kStartCard && to == kInstallingCard) {
    to_installing();
    morvane_report::ReportStartCardExposure(false, false);
    morvane_report::ReportInstallingCardExposure(true);
  } else if (from == kCustomCard && to == kInstallingCard) {
    ResizeClient(664, 480);
    if (main_card_) main_card_->SetBkImage("img/bkg_main.png");
    show(custom_install_card_, false);
    to_installing();
    morvane_report::ReportStartCardExposure(false, false);
    morvane_report::ReportCustomCardExposure(false);
    morvane_report::ReportInstallingCardExposure(true);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    // The completion hand-over: the complete card is never shown, the window leaves.
    if (installing_card_) KillTimer(installing_card_, kCarouselTimerId);
    morvane_report::ReportInstallingCardExposure(false);
    // The card is switched to complete before the reports and Exit, so Exit reports the complete
    // card as hidden.
    SetCurrentCard(kCompleteCard);
    morvane_report::ReportCompleteCardExposure(true, false);
    CreateShortcutsAfterInstall();
    if (c.install_params.pullup_type.value_or(1) != 0) LaunchStoreAfterInstall();
    // This branch returns on its own; any pair not listed above, such as start to complete, only
    // renames the card below and changes no controls.
    Exit();
    return;
  }
  SetCurrentCard(to);
}

// ------------------------------------------------------------------ notices

void InstallWindow::OnInstallState(const InstallStateInfo& info) {
  // This runs on the job's thread. The state is copied to the heap and its pointer posted;
  // OnCustomMessage takes ownership, and the kit is also given a deleter for the copy.
  auto* copy = new InstallStateInfo(info);
  ui::PostMessage(GetHWND(), kInstallStateMsg, reinterpret_cast<uintptr_t>(copy), 0, [copy] { delete copy; });
}

void InstallWindow::OnAppInstallState(const InstallerAppInstallState& state) {
  auto* copy = new InstallerAppInstallState(state);
  ui::PostMessage(GetHWND(), kAppInstallStateMsg, reinterpret_cast<uintptr_t>(copy), 0, [copy] { delete copy; });
}

void InstallWindow::OnCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t /*lparam*/, bool& handled) {
  // Every message is marked handled except those that reach the default branch.
  handled = true;
  switch (msg) {
    case kInstallStateMsg: {
      // unique_ptr takes ownership, so the copy is freed once it has been handled.
      std::unique_ptr<InstallStateInfo> info(reinterpret_cast<InstallStateInfo*>(wparam));
      if (info) OnInstallCtrl(*info);
      break;
    }
    case kAppInstallStateMsg: {
      std::unique_ptr<InstallerAppInstallState> state(reinterpret_cast<InstallerAppInstallState*>(wparam));
      if (state) OnAppInstallCtrl(*state);
      break;
    }
    case kFeedbackCfgReadyMsg:
      // Marked handled with no further step in this handler.
      break;
    case kChildInstallerMsg:
      OnChildInstallerNotifyWindowClose();
      break;
    default:
      handled = false;
  }
}

void InstallWindow::ShowFailure(const std::string& text) {
  if (!installing_precent_label_) return;
  installing_precent_label_->SetText(text);
  installing_precent_label_->SetTextColor(kFailureColor);
}

void InstallWindow::OnInstallCtrl(const InstallStateInfo& info) {
  GConfig& c = Config();
  // A notice without a component type is named as type 1.
  const std::string name = ComponentTypeDisplayName(info.component_type.value_or(1));
  switch (info.state) {
    case kStateDownloading: {
      // A job percentage of 50 with a scale of 0.18 gives the text "9.00%" and a bar of 9; with a
      // scale of 1.0 it stays at 50.
      const double percent = info.percent.value_or(0) * progress_scale_;
      if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kDownloadText, percent, name));
      // The cast truncates, so 9.9 shows as 9 on the bar.
      if (installing_progress_) installing_progress_->SetValue(static_cast<int>(percent));
      break;
    }
    case kStateInstallStart:
      HideCloseButtonForInstall(true);
      break;
    case kStateInstalling:
      if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kInstallingText, verb_, name));
      MORVANE_LOG("set progress {} {} {}", 100, progress_scale_, progress_scale_ * 100);
      // The bar jumps to the end of the job's share: 18 with the show-progress flag, otherwise
      // 100.
      if (installing_progress_) installing_progress_->SetValue(static_cast<int>(progress_scale_ * 100));
      break;
    case kStateInstalled:
    case kStateComplete:
      if (close_btn_) {
        close_btn_->SetVisible(true);
        close_btn_->SetEnabled(true);
      }
      close_disabled_ = false;
      // Installed only gives the close button back; complete also runs the completion.
      if (info.state == kStateComplete) InstallComplete();
      break;
    case kStateEnvCheckPassed:
      // A result that is discarded (true) changes nothing; a first requested result continues
      // below.
      if (HandleCheckEnvironmentResult(kStateEnvCheckPassed)) break;
      store_app_install_ = true;
      Services().launch_market_install_app(false);
      // The store installs the app, and the window waits for the store to exit before it hands
      // over to the complete card.
      WaitStoreExitThenComplete();
      break;
    case kStateEnvCheckCancelled:
      if (HandleCheckEnvironmentResult(kStateEnvCheckCancelled)) break;
      // An installed product gets a box; a fresh install with the flag is uninstalled. Either way,
      // and also with neither, the window exits.
      if (IsInstalled()) {
        ShowTinyMessageBox(GetHWND(), "check_env_cancel_card", current_card(), "已为你取消安装", "期待您再次回来",
                           GroupConfig(), "完成", "");
      } else if (HasCtrl(kCtrlUninstallOnFail)) {
        Services().uninstall();
      }
      Exit();
      break;
    case kStateEnvWatchTimedOut:
    case kStateEnvNotSupported:
      OnCheckEnvironmentFailed(info);
      break;
    case kStateOtherInstaller: {
      const bool kitbay = c.sdk_product == "Kitbay";
      // Owner 0 and the default group: this box uses neither the window nor the fetched
      // configuration.
      ShowTinyMessageBox(0, "existing_install_card", kNoneCard, kitbay ? "提示" : "下载提示",
                         kitbay ? "检测到拾光盒引擎已在运行中，请稍候" : "检测到有另一安装进程运行中。",
                         DefaultKvxGroupConfig(), "确认", "");
      Exit();
      break;
    }
    case kStateHandedOver:
      Exit();
      break;
    case kStateError:
    case kStateCancelled: {
      if (close_btn_) {
        close_btn_->SetVisible(true);
        close_btn_->SetEnabled(true);
      }
      close_disabled_ = false;
      const int32_t code = c.error_code.load();
      MORVANE_LOG("install ended without success. state {} code {}", info.state, code);
      // install_ui 1 always gets the first text; otherwise error codes 1, 2 and 6 get the network
      // text and any other code gets the general one.
      ShowFailure(c.install_ui == 1                           ? "安装失败，请重新尝试下载"
                  : (code == 1 || code == 2 || code == 6) ? "网络下载失败，请检查网络后重新安装"
                                                           : "安装失败，请重试");
      morvane_report::ReportInstallError({});
      // Without the uninstall-on-fail flag the window stays open and shows the failure text.
      if (HasCtrl(kCtrlUninstallOnFail)) {
        // The end of a stop that was asked for (the quit question, the store's stop request)
        // is no failure to tell the user about: the stop sequence has begun, the window is
        // leaving. The fresh install is still taken away, once.
        if (finished()) {
          MORVANE_LOG("install ended by a stop, no failure box");
        } else {
          ShowTinyMessageBox(GetHWND(), "install_failed_card", current_card(), fmt::format("{}安装失败", title_),
                             "请重新安装", GroupConfig(), "取消安装", "");
        }
        // UninstallOnce skips this when the quit question already started the uninstaller.
        UninstallOnce();
        Exit();
      }
      break;
    }
    default:
      break;
  }
}

bool InstallWindow::HandleCheckEnvironmentResult(int32_t result) {
  const bool requested = HasCtrl(kCtrlRequestEnvTest);
  MORVANE_LOG("[check env] result {} is_already_handled {} is_required_check_env {}", result, env_result_handled_,
              requested);
  // Only the first result of a check that was asked for is acted on; later results, or results no
  // one asked for, are discarded by returning true.
  if (requested && !env_result_handled_) {
    GConfig& c = Config();
    auto_continue_install::RemoveContinueInstallTask(c.from_source, static_cast<int32_t>(c.continue_count), 0);
    env_result_handled_ = true;
    if (env_watcher_) {
      // Releasing the watcher here leaves later results with no source.
      env_watcher_.reset();
      MORVANE_LOG("check environ thread stoped");
    }
    return false;
  }
  MORVANE_LOG("discard check environment result");
  return true;
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallStateInfo& info) {
  if (HandleCheckEnvironmentResult(info.state)) return;
  // The notice's own message becomes the title when it has one.
  const std::string title = info.message ? *info.message : "环境检测不支持";
  ShowTinyMessageBox(GetHWND(), "check_env_failed_card", current_card(), title, "当前设备无法运行软件，期待您再次回来",
                     GroupConfig(), "取消安装", "");
  if (!IsInstalled() && HasCtrl(kCtrlUninstallOnFail)) {
    MORVANE_LOG("this time is new install. check env user canceled. do uninstall");
    Services().uninstall();
  }
  Exit();
}

std::string InstallWindow::AppComponentName(const InstallerAppInstallState& state) const {
  // No component name unless the engine is being installed; app types 2 and 3 get the first name
  // and every other type the second.
  if (!state.is_installing_engine) return {};
  return (state.app_type == 2 || state.app_type == 3) ? "悦聊小程序组件" : "虚拟化组件";
}

void InstallWindow::OnAppInstallCtrl(const InstallerAppInstallState& state) {
  GConfig& c = Config();
  // Notices for other apps are ignored; a missing configured id compares as empty text.
  if (state.app_id != c.install_params.app_id.value_or("")) return;
  const std::string name = AppComponentName(state);
  const std::string& s = state.state;
  if (s == "app_downloading") {
    const std::optional<double> p = ParseProgress(state.progress);
    if (!p) {
      MORVANE_LOG("app progress not a number: {}", state.progress);
      return;
    }
    store_app_install_ = true;
    // Progress above 0.9 locks the close button; at or below 0.9 the button is given back.
    if (*p > 0.9) {
      HideCloseButtonForInstall(true);
    } else {
      if (close_btn_) {
        close_btn_->SetVisible(true);
        close_btn_->SetEnabled(true);
      }
      close_disabled_ = false;
    }
    // With a scale of 0.18 and p = 0.5 the value is 18 + 82 * 0.5 = 59, shown as "59.00%" with a
    // bar of 59; with a scale of 1.0 it is always 100.
    const double value = progress_scale_ * 100 + (1 - progress_scale_) * *p * 100;
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kDownloadText, value, name));
    // The clamp keeps the bar within 0 to 100 for a progress outside 0 to 1; the label shows the
    // value unclamped.
    if (installing_progress_) installing_progress_->SetValue(static_cast<int>(std::clamp(value, 0.0, 100.0)));
  } else if (s == "app_download_complete") {
    HideCloseButtonForInstall(true);
    if (installing_precent_label_) {
      // App type 1 shows a starting text instead of a full download.
      installing_precent_label_->SetText(c.install_params.app_type.value_or(0) == 1
                                             ? std::string("正在启动虚拟化组件，请稍候...")
                                             : fmt::format(kDownloadText, 100.0, name));
    }
    store_app_install_ = true;
    // For install_ui 1 and one engine name, this notice already ends the run as InstallComplete
    // would: end state, registry mark and shortcuts.
    if (c.install_ui == 1 && state.engine_name == "JzwApp") {
      if (installing_progress_) installing_progress_->SetValue(100);
      SendInstallerState("end_install", c.sdk_product, std::nullopt);
      base::RegistryMark(kSdkMark).Set();
      CreateShortcutsAfterInstall();
    }
  } else if (s == "app_download_error" || s == "app_install_error") {
    HideCloseButtonForInstall(false);
    MORVANE_LOG("app install error. state: {}", s);
    store_app_install_ = false;
    if (HasCtrl(kCtrlUninstallOnFail)) {
      ShowTinyMessageBox(GetHWND(), "install_app_failed_card", current_card(), fmt::format("{}安装失败", title_),
                         fmt::format("请重新安装，错误码{}", state.error_code.value_or(0)), GroupConfig(), "取消安装",
                         "");
      Services().uninstall();
      Exit();
    } else {
      // Without the flag the error ends as a completion: from the installing card this runs the
      // hand-over, while from any other card only the card's name changes.
      ShowCard(current_card(), kCompleteCard);
    }
  } else if (s == "app_install_start" || s == "app_installing") {
    HideCloseButtonForInstall(true);
    store_app_install_ = true;
    MORVANE_LOG("app install state: {}, set progress max", s);
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(kInstallingText, verb_, name));
    if (installing_progress_) installing_progress_->SetValue(100);
  } else if (s == "app_install_complete") {
    HideCloseButtonForInstall(false);
    store_app_install_ = false;
    MORVANE_LOG("app install complete");
    LaunchStoreAndExit();
  } else if (s == "app_download_pause" || s == "app_download_removed" || s == "morvane_store_exit") {
    // These notices close the window only after the app's install has begun; before that they are
    // logged and ignored.
    if (store_app_install_) {
      HideCloseButtonForInstall(false);
      store_app_install_ = false;
      MORVANE_LOG("error happended. close. {}", s);
      Close(1);
    } else {
      MORVANE_LOG("not start install yet. ignore app ctrl msg state {}", s);
    }
  }
}

// ------------------------------------------------------------------ completion

void InstallWindow::InstallComplete() {
  GConfig& c = Config();
  // For install_ui 1 the end state is sent and the mark set before anything else.
  if (c.install_ui == 1) {
    SendInstallerState("end_install", c.sdk_product, std::nullopt);
    base::RegistryMark(kSdkMark).Set();
  }
  CreateShortcutsAfterInstall();
  // Without an app, or without the show-progress flag, the run ends here: the store is launched
  // unless pullup_type is 0, and the window exits.
  if (!HasAppToInstall() || !HasCtrl(kCtrlShowProgress)) {
    LaunchStoreAndExit();
    return;
  }
  const bool engine_new = IsEngineAtLeast3_0_91();
  const bool env_test = HasCtrl(kCtrlRequestEnvTest);
  // With an engine older than 3.0.91 or no env test requested, the store installs the app and the
  // window waits for it to exit.
  if (!engine_new || !env_test) {
    MORVANE_LOG("not do env check. {} {}", engine_new, env_test);
    store_app_install_ = true;
    Services().launch_market_install_app(env_test);
    WaitStoreExitThenComplete();
    return;
  }
  MORVANE_LOG("check env require");
  // Only fewer than 3 earlier continuations get a new task; the task's count is one more, so 2
  // becomes 3, and at 3 no task is saved.
  if (c.continue_count < 3) {
    MORVANE_LOG("is ok to auto continue install");
    const bool installed = IsInstalled();
    // Auto-start is registered for an installed product whose store auto-start switch is not 1, or
    // for a fresh install whose auto-start option was explicitly 0.
    const bool register_run =
        (installed && GetAppStoreAutoStartSwitch() != 1) ||
        (!installed && c.install_params.auto_start_market && *c.install_params.auto_start_market == 0);
    auto_continue_install::ContinueInstallTask task;
    task.count = static_cast<int32_t>(c.continue_count) + 1;
    task.installer_param = base::DumpJson(InstallParamsToJson(c.install_params));
    // The Run value only starts the installer for a task: registered without one (a save
    // refused at the limit), the next logon would find none.
    if (auto_continue_install::SaveContinueInstallTaskInfo(task) && register_run) {
      MORVANE_LOG("set morvane installer auto start");
      auto_continue_install::RegisterAutoContinueRun();
    }
  }
  // Any earlier watcher is released before the new one is made.
  env_watcher_.reset();
  // The watcher is told whether the store process is running now and which window to notify.
  env_watcher_ = Services().start_env_watcher(Services().process_running(kStoreProcess), this);
  nlohmann::json flags;
  ReportFlagsToJson(flags, GetCtrlFlagBits());
  // The flag object is dumped to JSON and then URL-encoded as a single parameter value.
  const std::string report_info = base::UrlEncode(base::DumpJson(flags));
  // The app id comes from outside: encoded like every other value, it cannot add parameters.
  Services().launch_market_ex(fmt::format("morvane://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}"
                                          "&report_info={}",
                                          false, "installer", base::UrlEncode(c.install_params.app_id.value_or("")), 1,
                                          report_info),
                              true);
}

void InstallWindow::LaunchStoreAndExit() {
  // A missing pullup_type counts as 1, so the store is launched.
  if (Config().install_params.pullup_type.value_or(1) != 0) LaunchStoreAfterInstall();
  Exit();
}

void InstallWindow::WaitStoreExitThenComplete() {
  // One wait per window: a second one would only hand over again what the first hands over.
  if (store_wait_.joinable()) {
    MORVANE_LOG("store wait thread already running");
    return;
  }
  std::shared_ptr<Shared> shared = shared_;
  auto wait = [shared, scope = std::make_shared<WindowWorkerScope>()](std::stop_token stop) {
    const WindowServices& s = Services();
    // At least 10 seconds pass before the first check: one sleep before the loop and one inside
    // it.
    s.sleep_ms(5000, stop);
    do {
      s.sleep_ms(5000, stop);
    } while (!stop.stop_requested() && s.process_running(kStoreProcess));
    if (stop.stop_requested()) return;  // the window is going
    // The hand-over touches the window's controls and timers: it runs on the UI thread,
    // and only while the window exists.
    ui::PostTask([shared] {
      InstallUI* window = nullptr;
      {
        std::lock_guard lk(shared->mu);
        window = shared->window;
      }
      // dynamic_cast of a null window gives null, so a window that is gone is skipped; only a move
      // from the installing card runs the hand-over in ShowCard.
      if (auto* w = dynamic_cast<InstallWindow*>(window)) w->ShowCard(w->current_card(), kCompleteCard);
    });
  };
  // If the thread does not start, this path never reaches the complete card.
  if (const int error = platform::TryStartJThread(store_wait_, "window.store_wait", std::move(wait)))
    MORVANE_LOG("store wait thread not started: {}", platform::ThreadStartErrorText(error));
}

void InstallWindow::OnChildInstallerNotifyWindowClose() {
  // One hand-over per run: a repeated message, or one without a job, changes nothing.
  const std::shared_ptr<InstallImpl> current = job();
  if (child_installer_handled_ || !current) {
    MORVANE_LOG("ignore child installer msg. handled {} job {}", child_installer_handled_, current != nullptr);
    return;
  }
  // A message that comes after the job took the installation back (the newer installer
  // ended or was stopped before it arrived) leaves the window to the job going on.
  if (!current->OnChildInstallerMsg()) {
    MORVANE_LOG("child installer msg after the job was taken back. ignored");
    return;
  }
  // The flag is set only after the job accepted the hand-over, so a message it refused can be
  // followed by one it accepts.
  child_installer_handled_ = true;
  MORVANE_LOG("recieve child installer msg. delay exit");
  // The one-second pause runs on the UI thread with an empty stop token, so nothing cuts it short.
  Services().sleep_ms(1000, {});
  Exit();
}

// ------------------------------------------------------------------ controls

void InstallWindow::OnNotify(ui::Notification& msg) {
  ui::Control* c = msg.sender;
  if (msg.type == "timer") {
    // The carousel timer steps to the next slot; ShowCarousel wraps the index.
    if (msg.wparam == kCarouselTimerId && c == installing_card_) ShowCarousel(carousel_index_ + 1);
    else if (msg.wparam == kFreeSpaceTimerId && c == left_space_label_) RefreshFreeSpace();
    return;
  }
  if (msg.type != "click" || !c) return;
  MORVANE_LOG("click {} on {}", c->GetName(), current_card());
  if (c == close_btn_) {
    Close(1);
  } else if (c == mini_btn_) {
    morvane_report::ReportClick(current_card(), "mini_btn", {});
    SendMessage(ui::kWmSysCommand, ui::kScMinimize);
  } else if (c == install_btn_) {
    // The button is disabled before StartInstall, and StartInstall also guards with
    // install_started_, so a double click starts one install.
    install_btn_->SetEnabled(false);
    StartInstall();
  } else if (c == agreement_label_) {
    OpenUserAgreement();
  } else if (c == policy_label_) {
    OpenPrivacyPolicy();
  } else if (c == expand_btn_ || c == expand_label_) {
    morvane_report::ReportClick(kStartCard, "expand_btn", {});
    const std::string card = current_card();
    // Toggles between the start and the custom card; from any other card the target is the custom
    // card.
    ShowCard(card, card == kStartCard ? kCustomCard : kStartCard);
  } else if (c == browse_btn_) {
    OnClickButtonBrowse();
  } else if (c == authorize_option_) {
    OnAuthorizeOption();
  } else if (c == start_menu_option_) {
    OnStartMenuOption();
  } else if (c == desktop_link_option_) {
    OnDesktopLinkOption();
  } else if (c == auto_start_option_) {
    OnAutoStartOption();
  } else if (c == feedback_icon_ || c == feedback_label_) {
    ShowFeedbackTipBox(GetHWND(), current_card(), GroupConfig());
    morvane_report::ReportClick(kInstallingCard, c->GetName(), {});
  } else {
    // Any other click is checked against the carousel buttons and shows the slot of the one
    // clicked.
    for (uint32_t i = 0; i < carousel_btns_.size(); ++i)
      if (c == carousel_btns_[i]) ShowCarousel(i);
  }
}

void InstallWindow::OnStartMenuOption() {
  // Like the authorise box, the new state is the opposite of the state before the click.
  const bool on = start_menu_option_ && !start_menu_option_->IsSelected();
  Config().install_params.create_start_menu_link = on ? 1 : 0;
  morvane_report::ReportClick(kCustomCard, "start_menu_option", {{"setup", on ? "enable" : "disable"}});
}

void InstallWindow::OnDesktopLinkOption() {
  const bool on = desktop_link_option_ && !desktop_link_option_->IsSelected();
  Config().install_params.create_desktop_link = on ? 1 : 0;
  // desktop_link_touched records that the user set this option explicitly.
  Config().desktop_link_touched = true;
  morvane_report::ReportClick(kCustomCard, "desktop_link_option", {{"setup", on ? "enable" : "disable"}});
}

void InstallWindow::OnAutoStartOption() {
  const bool on = auto_start_option_ && !auto_start_option_->IsSelected();
  Config().install_params.auto_start_market = on ? 1 : 0;
  morvane_report::ReportClick(kCustomCard, "auto_start_option", {{"setup", on ? "enable" : "disable"}});
}

DiskInfo InstallWindow::GetDirectoryDiskInfo(const std::string& directory) const {
  if (directory.empty()) MORVANE_LOG("install_directory empty!");
  GConfig& c = Config();
  for (const DiskInfo& disk : c.disk_info_list) {
    // Disks are matched on the first character alone, the drive letter, and the first listed disk
    // with that letter wins.
    if (!disk.root.empty() && !directory.empty() && disk.root[0] == directory[0]) return disk;
  }
  MORVANE_LOG("not found in disk_info_list. install_directory:{}", directory);
  DiskInfo info;
  // A disk that is not listed is measured directly; a failed measure leaves the sizes at 0.
  if (auto space = platform::DiskSpace(directory)) {
    info.total_bytes = space->total_bytes;
    info.free_bytes = space->free_bytes;
  }
  info.root = directory;
  info.system = IsSystemDrive(directory);
  info.ssd = IsSolidStateDrive(directory);
  info.usb = IsUsbDisk(directory);
  // With nothing required, 0 free bytes still count as enough.
  info.enough = info.free_bytes >= c.disk_space_required;
  return info;
}

std::string InstallWindow::FormatFreeSpaceText(const std::string& directory) const {
  const uint64_t free = GetDirectoryDiskInfo(directory).free_bytes;
  // The text's prefix differs when the space is short and when it is enough.
  return (free < Config().disk_space_required ? "剩余" : "可用空间") + FormatByteSize(free);
}

void InstallWindow::RefreshFreeSpace() {
  // The disk list is measured, and the app's details asked for while none are stored, on a
  // worker; the UI thread takes the result. One refresh at a time.
  if (refresh_running_) return;
  refresh_running_ = true;
  std::shared_ptr<Shared> shared = shared_;
  // App details are requested only while none are stored.
  const bool need_detail = Config().app_detail.empty();
  const std::string app_id = Config().install_params.app_id.value_or("");
  const uint64_t required = Config().disk_space_required;
  auto apply = [shared](std::optional<std::string> detail, std::vector<DiskInfo> disks) {
    InstallUI* window = nullptr;
    {
      std::lock_guard lk(shared->mu);
      window = shared->window;
    }
    if (auto* w = dynamic_cast<InstallWindow*>(window)) w->ApplyFreeSpace(std::move(detail), std::move(disks));
  };
  // The worker gets copies of the app id and the required size rather than reading the
  // configuration for them.
  auto refresh = [apply, need_detail, app_id, required, scope = std::make_shared<WindowWorkerScope>()] {
    std::optional<std::string> detail;
    uint64_t bytes = required;
    if (need_detail) {
      detail = RequestAppInfo(app_id).first;
      bytes = ReadDiskSpaceRequired(*detail);
    }
    std::vector<DiskInfo> disks = EnumerateDisks(bytes);
    SortDiskList(disks, false);
    // The result reaches the window only through a UI-thread task, and apply drops it when the
    // window is gone.
    if (!ui::PostTask([apply, detail, disks] { apply(detail, disks); })) return;
  };
  if (const int error = platform::TryStartDetached("window.free_space", std::move(refresh))) {
    refresh_running_ = false;
    MORVANE_LOG("free space thread not started: {}", platform::ThreadStartErrorText(error));
  }
}

void InstallWindow::ApplyFreeSpace(std::optional<std::string> detail, std::vector<DiskInfo> disks) {
  // Cleared first, so the next timer tick may start another refresh.
  refresh_running_ = false;
  GConfig& c = Config();
  // Stored details are never replaced; only the first details to arrive set the required space.
  if (detail && c.app_detail.empty()) {
    c.app_detail = *detail;
    c.disk_space_required = ReadDiskSpaceRequired(*detail);
  }
  c.disk_info_list = std::move(disks);
  UpdateFreeSpaceLabel();
}

void InstallWindow::UpdateFreeSpaceLabel() {
  // The label is updated only while the space row is visible, which InitWindow decides from the
  // required space.
  if (!space_info_layout_ || !left_space_label_ || !authorize_option_ || !space_info_layout_->IsVisible()) return;
  GConfig& c = Config();
  left_space_label_->SetText(FormatFreeSpaceText(chosen_folder_));
  const bool enough = GetDirectoryDiskInfo(chosen_folder_).free_bytes >= c.disk_space_required;
  left_space_label_->SetTextColor(enough ? 0xFF888888 : 0xFFFF5F5D);
  free_space_sufficient_ = enough;
  UpdateMainButtonWithSpaceCheck(authorize_option_->IsSelected());
}

void InstallWindow::OnClickButtonBrowse() {
  morvane_report::ReportClick(kCustomCard, "browse_btn", {});
  const std::optional<std::string> chosen = ui::BrowseForFolder(GetHWND(), "");
  // A cancelled dialog or an empty choice changes nothing.
  if (!chosen || chosen->empty()) return;
  // A folder that does not exist is created; if that fails, nothing changes.
  if (!platform::IsDirectory(*chosen) && platform::CreateDirectories(*chosen) != 0) return;
  // A fixed subfolder is appended, so "D:\Games" becomes "D:\Games\" followed by that name.
  const std::string path = platform::JoinPath(*chosen, "Morvane");
  const char letter = (*chosen)[0];
  // Only an upper-case drive letter on NTFS or ReFS is accepted; a lower-case letter or a UNC path
  // gets the advice box instead.
  if (letter >= 'A' && letter <= 'Z' && IsNtfsOrRefs(letter)) {
    MORVANE_LOG("install folder chosen: {}", path);
    if (install_path_edit_) install_path_edit_->SetText(path);
    chosen_folder_ = path;
    UpdateFreeSpaceLabel();
    // The label is updated at once from the current list, then re-measured in the background.
    RefreshFreeSpace();
    SetDiskLabel(path);
    return;
  }
  ShowTinyMessageBox(GetHWND(), "removeable_tip_card", current_card(), "安装建议",
                     fmt::format("该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                                 letter),
                     GroupConfig(), "确定", "");
}

void InstallWindow::StartInstall() {
  // Runs once per window, whether from the button or from ShowStartUI.
  if (install_started_) return;
  install_started_ = true;
  ShowCard(current_card(), kInstallingCard);
  GConfig& c = Config();
  const std::shared_ptr<InstallImpl> current = job();
  // Without a job, an installed product of client type 1 is refused; otherwise two posted states
  // lead to the installing text and then the completion.
  if (!current) {
    if (IsInstalled() && ReadClientType() == 1) {
      ShowTinyMessageBox(GetHWND(), "lite_version_refuse_card", current_card(), "环境检测不支持",
                         "当前设备无法运行软件，期待您再次回来", GroupConfig(), "", "");
      Exit();
      return;
    }
    OnInstallState(InstallStateInfo(kStateInstalling));
    OnInstallState(InstallStateInfo(kStateComplete));
    return;
  }
  // The edit's text, possibly typed by the user, takes precedence over chosen_folder_.
  c.install_directory = install_path_edit_ ? install_path_edit_->GetText() : chosen_folder_;
  // The data folder sits next to the install folder, and the downloads go under it.
  c.data_directory = platform::JoinPath(platform::ParentPath(c.install_directory), "MorvaneData");
  c.download_directory = platform::JoinPath(c.data_directory, "Component");
  auto selected = [](ui::Option* o) { return o && o->IsSelected() ? 1 : 0; };
  c.install_params.create_desktop_link = selected(desktop_link_option_);
  c.install_params.create_start_menu_link = selected(start_menu_option_);
  c.install_params.auto_start_market = selected(auto_start_option_);
  // The window handle is passed narrowed to int32_t.
  if (c.install_ui == 1) SendInstallerState("start_install", c.sdk_product, static_cast<int32_t>(GetHWND()));
  // The folders and options are written before the worker starts, so the job reads the user's
  // choices.
  StartWorker();
  auto setup = [](int32_t v) { return v == 1 ? "enable" : "disable"; };
  // The three options were set just above, so dereferencing them is sound.
  morvane_report::ReportClick(kStartCard, "install_btn",
                       {{"setup_create_start_menu_link", setup(*c.install_params.create_start_menu_link)},
                        {"setup_create_desktop_link", setup(*c.install_params.create_desktop_link)},
                        {"setup_auto_start_market", setup(*c.install_params.auto_start_market)}});
  // Nanoseconds are divided by 1000000 to report the time spent on the start card in milliseconds.
  morvane_report::ReportInstallerStage(morvane_report::InstallerStage::kStartPage, false, 0, (SteadyNs() - start_card_time_ns_) / 1000000);
  const DiskInfo disk = GetDirectoryDiskInfo(c.install_directory);
  // A disk counts as recommended when it is the first entry in the disk list.
  const bool recommended = !c.disk_info_list.empty() && disk.root == c.disk_info_list.front().root;
  morvane_report::ReportInstallToDisk(disk.root, disk.ssd, disk.enough, recommended, c.install_params.app_id.value_or(""),
                               std::to_string(disk.total_bytes));
}

// ------------------------------------------------------------------ carousel, logo, images

void InstallWindow::StartCarouselDownload() {
  // The thread works on its own copy of the list and hands each result over under the
  // shared lock; the UI thread reads the list under the same lock.
  std::vector<CarouselImage> images = Config().carousel_images;
  const std::string folder = CarouselFolder();
  std::shared_ptr<Shared> shared = shared_;
  auto download = [shared, images, folder, scope = std::make_shared<WindowWorkerScope>()] {
    // The folder is emptied and made again on each run.
    if (platform::PathExists(folder)) platform::RemoveTree(folder);
    platform::CreateDirectories(folder);
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string path = platform::JoinPath(folder, fmt::format("carousel_{}.png", i));
      // Any old file at the slot's path is removed before the download.
      platform::RemoveTree(path);
      // A picture the kit refuses for its size counts as not downloaded, so the skin's
      // pictures show rather than an empty card.
      bool ok = Services().download(images[i].url, path) && platform::PathExists(path);
      if (ok && ui::IsPictureTooLarge(path)) {
        MORVANE_LOG("carousel picture {} too large to show", i);
        ok = false;
      }
      // The lock is held for each entry, and only indices still present in the configuration's
      // list are written.
      std::lock_guard lk(shared->mu);
      GConfig& c = GConfig::Instance();
      if (i < c.carousel_images.size()) {
        c.carousel_images[i].local_path = path;
        // State 1 marks a usable picture and 0 a failed one.
        c.carousel_images[i].state = ok ? 1 : 0;
      }
    }
  };
  // If the thread does not start, the skin's pictures are used.
  if (const int error = platform::TryStartDetached("window.carousel", std::move(download)))
    MORVANE_LOG("carousel thread not started: {}", platform::ThreadStartErrorText(error));
}

namespace {
// Index b's picture: the downloaded one when every entry arrived, else the skin's.
std::string CarouselImagePath(std::mutex& mu, uint32_t b) {
  std::lock_guard lk(mu);
  const auto& images = GConfig::Instance().carousel_images;
  // All or nothing: one failed or pending picture, or an empty list, gives the skin's pictures for
  // every slot.
  bool all = !images.empty();
  for (const auto& image : images) all = all && image.state == 1;
  // An index beyond the list also gets the skin's picture.
  if (all && b < images.size()) return images[b].local_path;
  return fmt::format("img/carousel_{}.png", b);
}
}  // namespace

void InstallWindow::ShowFirstCarouselImage() {
  if (display_card_) display_card_->SetBkImage(CarouselImagePath(shared_->mu, 0));
}

void InstallWindow::ShowCarousel(uint32_t index) {
  // The & 3 mask keeps indices in 0 to 3, so index 4 from the timer wraps to slot 0.
  if (carousel_btns_[carousel_index_ & 3]) carousel_btns_[carousel_index_ & 3]->SetNormalImage("img/carousel_disable_btn.png");
  const uint32_t b = index & 3;
  if (carousel_btns_[b]) carousel_btns_[b]->SetNormalImage("img/carousel_enable_btn.png");
  if (display_card_) display_card_->SetBkImage(CarouselImagePath(shared_->mu, b));
  // The masked index is stored, so the next timer step continues from it.
  carousel_index_ = b;
}

void InstallWindow::SetupAppLogo() {
  GConfig& c = Config();
  // The logo left by a self-updating installer comes first; the caller's icon below overrides it
  // when app_from_caller is set.
  if (c.use_outer_resource && !AppIdAsName(c).empty()) {
    const std::string path = InstallerResPath("img/app_logo.png");
    MORVANE_LOG("use temp logo. path {}", path);
    if (platform::PathExists(path)) {
      MORVANE_LOG("logo exist. use it");
      if (app_label_) app_label_->SetBkImage(path);
    } else {
      MORVANE_LOG("warning. logo not exit. ec {}", 0);
    }
  }
  // Until an icon arrives, or when it failed, the default picture is shown.
  if (c.app_from_caller && app_label_) app_label_->SetBkImage(app_icon_path_.empty() ? "img/sdk_ovk.png" : app_icon_path_);
}

void InstallWindow::FetchAppDetail() {
  MORVANE_LOG("FetchAppDetail start.");
  const std::string app_id = Config().install_params.app_id.value_or("");
  // An empty id, or one with the self-install prefix, is not fetched.
  if (app_id.empty() || app_id.rfind(kSdkSelfInstallPrefix, 0) == 0) {
    MORVANE_LOG("FetchAppDetail return.");
    return;
  }
  // The request and the icon download run on a worker; the window takes the name, type and
  // icon on the UI thread when they arrive (the layout's texts stand until then).
  const std::string app = AppIdAsName(Config());
  // The icon is stored in temp subdir 2 under the app's name; with no usable name, no icon is
  // downloaded.
  const std::string icon_path =
      app.empty() ? std::string() : platform::JoinPath(ProductEnv::Instance().GetTempSubdir(2), app + ".png");
  std::shared_ptr<Shared> shared = shared_;
  auto fetch = [shared, app_id, icon_path, scope = std::make_shared<WindowWorkerScope>()] {
    std::optional<AppDetail> detail = Services().fetch_app_detail(app_id);
    if (!detail) {
      MORVANE_LOG("GetAppDetail failed.");
      return;
    }
    std::string icon = icon_path;
    // Any failure (no path, a failed download, a missing file or a picture too large) leaves the
    // icon empty, and the default picture is used.
    if (icon.empty() || !Services().download(detail->downloader_icon, icon) || !platform::PathExists(icon) ||
        ui::IsPictureTooLarge(icon)) {
      MORVANE_LOG("FetchAppDetail get icon failed.");
      icon.clear();
    }
    auto task = [shared, detail = *detail, icon] {
      InstallUI* window = nullptr;
      {
        std::lock_guard lk(shared->mu);
        window = shared->window;
      }
      if (auto* w = dynamic_cast<InstallWindow*>(window)) w->ApplyAppDetail(detail, icon);
    };
    // A task that cannot be posted is only logged; the details are dropped.
    if (!ui::PostTask(task)) MORVANE_LOG("app detail arrived without a window");
  };
  if (const int error = platform::TryStartDetached("window.app_detail", std::move(fetch)))
    MORVANE_LOG("app detail thread not started: {}", platform::ThreadStartErrorText(error));
}

void InstallWindow::ApplyAppDetail(const AppDetail& detail, const std::string& icon_path) {
  GConfig& c = Config();
  // The details overwrite the display name and the app type, so the verb is chosen again.
  c.install_params.display_name = detail.app_name;
  c.install_params.app_type = detail.game_type;
  title_ = detail.app_name;
  MORVANE_LOG("FetchAppDetail display_name:{}", OutsideTextForLog(detail.app_name));
  app_icon_path_ = icon_path;
  ChooseVerb();
  // A closed window still gets the configuration and title updated, but no controls are touched.
  if (!IsOpen()) return;
  SetTitle(title_);
  if (app_label_) app_label_->SetBkImage(app_icon_path_.empty() ? "img/sdk_ovk.png" : app_icon_path_);
  const std::string card = current_card();
  // Only the start and custom cards show the app texts.
  if (card == kStartCard || card == kCustomCard) SetStartCardTexts(kStartCard);
}

std::string InstallWindow::ResolveImageResource(const std::string& app_name, const std::string& default_name) {
  GConfig& c = Config();
  // Lookup order: a file left by a self-updating installer, then the skin's app entry, then the
  // default name.
  if (c.use_outer_resource && !AppIdAsName(c).empty()) {
    const std::string path = InstallerResPath(app_name);
    if (platform::PathExists(path)) {
      MORVANE_LOG("use outer resource. {} {}", app_name, path);
      return path;
    }
  }
  // The skin's app pictures are used only for an app install outside the store SDK trace.
  if (HasAppToInstall() && !FromStoreSdkTrace()) {
    std::shared_ptr<const ui::Skin> skin = ui::CurrentSkin();
    if (!skin) {
      MORVANE_LOG("get zip res handle failed");
    } else if (skin->HasEntry(app_name)) {
      MORVANE_LOG("use inner app resource. {}", app_name);
      return app_name;
    }
  }
  MORVANE_LOG("use inner default ovk resource. {}", default_name);
  return default_name;
}

void InstallWindow::SetInstallButtonImages(bool enable) {
  if (!install_btn_) return;
  // Resolved once per window, when the button first changes: the app's look does not change
  // while the window is shown.
  if (!button_images_applied_) {
    button_images_applied_ = true;
    // The normal and hover images fall back to the same default, and the pushed image reuses the
    // hover one.
    const ButtonImages images{ResolveImageResource("img/main_app_btn_normal.png", "img/main_btn_normal.png"),
                              ResolveImageResource("img/main_app_btn_hover.png", "img/main_btn_normal.png"),
                              ResolveImageResource("img/main_app_btn_disable.png", "img/main_btn_disable.png")};
    install_btn_->SetDisabledImage(images.disabled);
    install_btn_->SetNormalImage(images.normal);
    install_btn_->SetHotImage(images.hover);
    install_btn_->SetPushedImage(images.hover);
  }
  // The enabled state and the text colours are set on every call, even after the images are fixed.
  install_btn_->SetEnabled(enable);
  install_btn_->SetTextColor(0xFFFFFFFF);
  install_btn_->SetDisabledTextColor(0xFFA9A9A9);
}
