/*
 * Implements the behaviour that every installer window shares: looking up the controls, handling
 * close with the quit question, the one-time exit sequence, locking the close button during
 * install, the agreement links and the background fetch of the feedback group's configuration. The
 * fetch thread and the window meet only through the `shared_` block. The constructor points that
 * block at the window, the destructor clears the pointer under its lock, and the thread reads it
 * under the same lock. The current card has its own mutex because Exit may read it off the UI
 * thread.
 */
#include "src/wrapper/install_ui.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/core/machine.h"
#include "platform/core/thread.h"
#include "src/base/process/strings.h"
#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/events/events.h"
#include "src/oem/oem.h"
#include "src/product_env/product_env.h"
#include "src/tool/auto_continue_install/auto_continue_install.h"
#include "src/wrapper/message_box.h"

std::string UserAgreementUrl() { return "https://www.vovavodi.com/rule/preview/10021"; }
std::string PrivacyPolicyUrl() { return "https://www.vovavodi.com/document/preview/10022"; }

InstallUI::InstallUI() {
  // The fetch thread and the posted tasks reach the window only through this pointer.
  shared_->window = this;
  title_ = InstallerCaption();
}

InstallUI::~InstallUI() {
  // Clearing the pointer under the lock makes a fetch that is inside its call to
  // OnFeedbackCfgFetched finish before destruction goes on; later fetches see null.
  std::lock_guard lk(shared_->mu);
  shared_->window = nullptr;
}

void InstallUI::StartFeedbackCfgFetch() {
  std::shared_ptr<Shared> shared = shared_;
  // The lambda holds a copy of the shared block rather than the window, so it stays usable after
  // the window is destroyed.
  auto fetch = [shared, scope = std::make_shared<WindowWorkerScope>()] {
    // The fetch runs before the lock is taken, so GroupConfig readers on the UI thread are not
    // held up by it.
    KvxGroupConfig group = Services().fetch_kvx_group();
    std::lock_guard lk(shared->mu);
    shared->group = std::move(group);
    // The window is told under the lock, so it cannot be destroyed meanwhile.
    if (shared->window) shared->window->OnFeedbackCfgFetched();
  };
  const int error = platform::TryStartDetached("window.feedback_config", std::move(fetch));
  // If the thread cannot start, the defaults that Shared was built with stay in use.
  if (error) MORVANE_LOG("feedback config thread not started: {}", platform::ThreadStartErrorText(error));
}

KvxGroupConfig InstallUI::GroupConfig() const {
  std::lock_guard lk(shared_->mu);
  // Returns a copy, so the caller holds nothing that the fetch thread later replaces.
  return shared_->group;
}

std::string InstallUI::current_card() const {
  std::lock_guard lk(card_mu_);
  return current_card_;
}

void InstallUI::SetCurrentCard(const std::string& card) {
  std::lock_guard lk(card_mu_);
  current_card_ = card;
}

void InstallUI::InitControls() {
  main_card_ = Find<ui::Container>("main_card");
  close_btn_ = Find<ui::Button>("close_btn");
  install_start_card_ = Find<ui::Container>("install_start_card");
  install_btn_ = Find<ui::Button>("install_btn");
  authorize_option_ = Find<ui::Option>("authorize_option");
  agreement_label_ = Find<ui::Button>("agreement_label");
  policy_label_ = Find<ui::Button>("policy_label");
  installing_card_ = Find<ui::Container>("installing_card");
  installing_precent_label_ = Find<ui::Label>("installing_precent_label");
  installing_progress_ = Find<ui::Progress>("installing_progress");

  // Any non-zero auto_authorize preselects the box and enables the main button; a missing value
  // counts as 0.
  if (GConfig::Instance().install_params.auto_authorize.value_or(0) != 0 && authorize_option_) {
    authorize_option_->Selected(true);
    UpdateMainButton(true);
  }
  // A repair run opens with the bar at 50 and the download text at "50.00%" with an empty
  // component name.
  if (NeedRepair()) {
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format("{:.2f}% 正在下载{}，请稍候...", 50.0, ""));
    if (installing_progress_) installing_progress_->SetValue(50);
  }
}

void InstallUI::OnClose(uint32_t /*code*/, bool& handled) {
  // A close that the stop sequence asks for goes ahead, also while the close button is
  // locked for installing: the window has to leave with the run.
  if (finished()) {
    handled = false;
    return;
  }
  // While an install locks the close button, a close request is swallowed.
  if (close_disabled_) {
    handled = true;
    return;
  }
  const std::string card = current_card();
  morvane_report::ReportClick(card, "close_btn", {});
  // Cancelling the quit question keeps the window open.
  if (!ConfirmQuit(card)) {
    handled = true;
    return;
  }
  // Only a fresh install, with the product not yet installed and the uninstall-on-fail flag set,
  // is rolled back on quit.
  if (!IsInstalled() && (GConfig::Instance().ctrl_flags & kCtrlUninstallOnFail)) {
    MORVANE_LOG("on close. try do uninstall");
    UninstallOnce();
  }
  // exchange clears the flag in the same step it reads it, so only one caller sees true and tells
  // the store.
  if (store_app_install_.exchange(false)) Services().launch_market_install_app(false);
  Exit();
  // Setting handled to false lets the kit go on closing the window.
  handled = false;
}

void InstallUI::UninstallOnce() {
  // A plain flag is enough because both of its callers run on the UI thread.
  if (uninstall_started_) return;
  uninstall_started_ = true;
  Services().uninstall();
}

void InstallUI::Exit() {
  // The whole exit runs once, whichever thread asks first (a stop request on a messaging
  // thread, a job notice or the close on the UI thread): a second run would release the
  // mutex and remove the task again and report the card hidden twice. A second caller
  // waits until the first has finished, as the stop sequence's own callers do.
  std::call_once(window_exit_once_, [this] {
    ShowWindow(false);
    GConfig& c = GConfig::Instance();
    auto_continue_install::RemoveContinueInstallTask(c.install_source, static_cast<int32_t>(c.continue_count), 1);
    ReleaseInstallerMutex(c.install_params.channel_id.value_or(0), c.install_action, platform::IsElevated());
    InstallWrapper::Exit();
    // Close(1) follows the stop sequence, and the hidden-card report comes last, reading the card
    // under its own mutex.
    Close(1);
    morvane_report::ReportCardHidden(morvane_report::ReportCard(current_card()));
  });
}

intptr_t InstallUI::HandleCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) {
  OnCustomMessage(msg, wparam, lparam, handled);
  return 0;
}

void InstallUI::Notify(ui::Notification& msg) {
  OnNotify(msg);
  // The timer set in HideCloseButtonForInstall gives the close button back when it fires and is
  // killed at once, so it fires only once.
  if (msg.type == "timer" && msg.sender == close_btn_ && msg.wparam == kCloseButtonTimerId && close_btn_) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    close_disabled_ = false;
    KillTimer(close_btn_, kCloseButtonTimerId);
  }
}

void InstallUI::HideCloseButtonForInstall(bool hide) {
  if (close_btn_) {
    close_btn_->SetVisible(!hide);
    close_btn_->SetEnabled(!hide);
  }
  close_disabled_ = hide;
  // The timer starts once per window; later hides keep the first deadline, and an unhide does not
  // restart it.
  if (hide && !close_timer_started_ && close_btn_) {
    const std::shared_ptr<InstallImpl> current = job();
    const size_t components = current ? current->components().size() : 0;
    // An empty list (no job, or none fetched yet) counts as one component: a zero period
    // would give the close button back at once.
    const uint32_t period = static_cast<uint32_t>(std::max<size_t>(components, 1) * 20000);
    SetTimer(close_btn_, kCloseButtonTimerId, period);
    close_timer_started_ = true;
  }
}

bool InstallUI::ConfirmQuit(const std::string& source_card) {
  GConfig& c = GConfig::Instance();
  // Without the show-progress flag the question names the product's fixed title; with it, a
  // missing display name gives empty text.
  const std::string name = (c.ctrl_flags & kCtrlShowProgress) ? c.install_params.display_name.value_or("") : "维创拾光盒";
  return ShowTinyMessageBox(GetHWND(), "quit_install_card", source_card, "退出安装",
                            fmt::format("确定要退出安装{}程序吗？", name), GroupConfig(), "退出", "取消") == kBoxConfirm;
}

void InstallUI::OnAuthorizeOption() {
  // The new state is the opposite of IsSelected, which is read before the option toggles; a
  // missing option counts as not authorised.
  const bool authorised = authorize_option_ && !authorize_option_->IsSelected();
  GConfig::Instance().authorized = authorised;
  UpdateMainButtonWithSpaceCheck(authorised);
  morvane_report::ReportClick("install_start_card", "authorize_option", {{"setup", authorised ? "enable" : "disable"}});
}

void InstallUI::OpenUserAgreement() {
  morvane_report::ReportClick("install_start_card", "terms_label", {});
  Services().open_url(UserAgreementUrl());
}

void InstallUI::OpenPrivacyPolicy() {
  morvane_report::ReportClick("install_start_card", "terms_label", {});
  Services().open_url(PrivacyPolicyUrl());
}

bool IsEngineAtLeast3_0_91() {
  // With nothing installed there is no older engine to compare, so the check counts as passed.
  if (!IsInstalled()) return true;
  return base::CompareVersion(ProductEnv::Instance().GetMainVersion(), "3.0.91.0") >= 0;
}

std::string FormatByteSize(uint64_t bytes) {
  // Each unit is 1024 of the one below, and the largest unit the value reaches is used: 1536 gives
  // "1.50 KB" and 1048576 gives "1.00 MB".
  constexpr uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024, kTb = kGb * 1024;
  if (bytes >= kTb) return fmt::format("{:.2f} TB", static_cast<double>(bytes) / kTb);
  if (bytes >= kGb) return fmt::format("{:.2f} GB", static_cast<double>(bytes) / kGb);
  if (bytes >= kMb) return fmt::format("{:.2f} MB", static_cast<double>(bytes) / kMb);
  if (bytes >= kKb) return fmt::format("{:.2f} KB", static_cast<double>(bytes) / kKb);
  // Below 1024 the count still shows two decimals, for example "512.00 B".
  return fmt::format("{:.2f} B", static_cast<double>(bytes));
}
