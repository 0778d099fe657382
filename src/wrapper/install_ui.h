// InstallUI: the base of the installer window. It joins the kit's window base with the
// front-end base and holds what every installer window needs: the controls all layouts
// share, the close button's lock while the product installs, the quit question, the
// window's Exit, the agreement box and its links, and the background fetch of the feedback
// chat group's configuration.
//
// Threads: construction, the hooks, the handlers and the boxes run on the UI thread (the
// main thread). Exit may also run on a messaging thread (a stop request) or on the store-wait
// thread: it only hides and closes by request, and its stop sequence runs once. The fetch of
// the chat group runs on a detached thread that holds the window's shared state only
// (`shared_`), so a window that is gone before the fetch returns is never touched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/wrapper/install_wrapper.h"
#include "src/wrapper/window_services.h"
#include "uikit/window.h"

constexpr uint32_t kCloseButtonTimerId = 101010;

class InstallUI : public ui::WindowImplBase, public InstallWrapper {
 public:
  InstallUI();
  ~InstallUI() override;

  // ---- kit hooks ----
  void OnClose(uint32_t code, bool& handled) override;
  intptr_t HandleCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  void Notify(ui::Notification& msg) override;

  // ---- own operations ----
  // On the fetch thread, after the chat group's configuration arrived.
  virtual void OnFeedbackCfgFetched() {}
  virtual void UpdateMainButton(bool enabled) {}
  virtual void UpdateMainButtonWithSpaceCheck(bool enabled) {}
  virtual void OnCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) = 0;
  virtual void OnNotify(ui::Notification& msg) = 0;
  virtual void OnAuthorizeOption();

  // Any thread, once per window (later calls wait for the first, then return): hides the
  // window, removes the continue task, releases the single-instance mutex, runs the stop
  // sequence, closes the window with 1 and reports the card hidden.
  void Exit() override;

  void HideCloseButtonForInstall(bool hide);
  bool ConfirmQuit(const std::string& source_card);
  void OpenUserAgreement();
  void OpenPrivacyPolicy();

  // The feedback chat group in use (defaults until the fetch replaced them).
  KvxGroupConfig GroupConfig() const;
  // The card on show (read by Exit on any thread).
  std::string current_card() const;
  bool close_disabled() const { return close_disabled_; }

 protected:
  void InitControls();
  // Starts the background fetch of the chat group (the constructor of the window calls it,
  // once the object is complete).
  void StartFeedbackCfgFetch();

  // Shared with the fetch thread: the fetched group and the window it tells.
  struct Shared {
    std::mutex mu;
    KvxGroupConfig group = DefaultKvxGroupConfig();
    InstallUI* window = nullptr;  // null once the window is destroyed
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

  ui::Container* main_card_ = nullptr;
  ui::Button* close_btn_ = nullptr;
  ui::Container* install_start_card_ = nullptr;
  ui::Button* install_btn_ = nullptr;
  ui::Option* authorize_option_ = nullptr;
  ui::Button* agreement_label_ = nullptr;
  ui::Button* policy_label_ = nullptr;
  ui::Container* installing_card_ = nullptr;
  ui::Label* installing_precent_label_ = nullptr;
  ui::Progress* installing_progress_ = nullptr;

  void SetCurrentCard(const std::string& card);
  // UI thread: starts the uninstaller of a fresh install at most once per window (the quit
  // question and the cancelled job that follows it both ask for it).
  void UninstallOnce();

  mutable std::mutex card_mu_;
  std::string current_card_;  // guarded by card_mu_
  std::string title_;
  double progress_scale_ = 0;
  bool install_immediately_ = false;
  std::string verb_ = "安装";
  std::atomic<bool> store_app_install_{false};
  bool close_disabled_ = false;
  bool close_timer_started_ = false;
  int64_t start_card_time_ns_ = 0;
  std::once_flag window_exit_once_;
  bool uninstall_started_ = false;
};

// Pages opened from the start card.
std::string UserAgreementUrl();
std::string PrivacyPolicyUrl();

bool IsEngineAtLeast3_0_91();
// "%.2f %s" with TB, GB, MB, KB or B.
std::string FormatByteSize(uint64_t bytes);
