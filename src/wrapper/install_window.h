// InstallWindow: the installer's windowed front end, built from "morvan_install_ui.xml" of
// the skin: the start card (agreement, install button), the custom-install card (folder,
// free space, options), the installing card (carousel, progress, feedback) and the
// completion with the hand-over to the store.
//
// Threads: construction, Exec, the kit's hooks and every handler run on the main thread,
// which is the UI thread. Job notices and the store's app states arrive on other threads and
// are posted to the UI thread as heap copies (messages 1040 and 1041), released whether or
// not they are handled. Work that may wait on the network (the carousel pictures, the app's
// details and icon, the chat group) runs on detached threads that hand their results to the
// UI thread and end by themselves. The store-wait thread, which polls for as long as the
// store runs, hands the completion to the UI thread as a task; it belongs to the window,
// which stops and joins it when it goes, as it does its environment-check watcher. Nothing
// on the UI thread waits for the network, except the disk list's own refresh.
//
// Ownership: the entry point holds the window in shared ownership for the whole run; the
// kit's controls are owned by the kit and valid while the window object lives.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/machine_facts/machine_facts.h"
#include "src/wrapper/install_ui.h"

constexpr uint32_t kInstallStateMsg = 1040;
constexpr uint32_t kAppInstallStateMsg = 1041;
constexpr uint32_t kFeedbackCfgReadyMsg = 1042;
constexpr uint32_t kChildInstallerMsg = 1044;

// The result code of a run whose window could not be created (nothing was installed).
constexpr int32_t kInstWindowNotCreated = 106;

constexpr uint32_t kCarouselTimerId = 1;
constexpr uint32_t kFreeSpaceTimerId = 2;

// The component names of the progress texts, by component type.
std::string ComponentTypeDisplayName(int32_t type);

class InstallWindow : public InstallUI {
 public:
  InstallWindow();
  ~InstallWindow() override;

  // ---- kit hooks ----
  std::string GetWindowClassName() const override { return "morvane_install"; }
  std::string GetSkinFile() override { return "morvan_install_ui.xml"; }
  void InitWindow() override;
  // Logs the moment the user can first see the window ("window painted" and its card).
  void OnFirstPaint() override;

  // ---- InstallUI ----
  void OnFeedbackCfgFetched() override;
  void UpdateMainButton(bool enable) override;
  void UpdateMainButtonWithSpaceCheck(bool enable) override;
  void OnCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  void OnNotify(ui::Notification& msg) override;

  // ---- front end ----
  void OnInstallState(const InstallStateInfo& info) override;
  void OnAppInstallState(const InstallerAppInstallState& state) override;
  void* GetWindowHandle() override { return reinterpret_cast<void*>(static_cast<uintptr_t>(GetHWND())); }
  void OnInstallCtrl(const InstallStateInfo& info) override;
  void OnAppInstallCtrl(const InstallerAppInstallState& state) override;
  // Creates the window, shows the first card and runs the modal loop until it closes.
  void Exec() override;

  // ---- cards and handlers (UI thread) ----
  void ShowStartUI();
  void ShowCard(const std::string& from, const std::string& to);
  void SetStartCardTexts(const std::string& card);
  void StartInstall();
  void InstallComplete();
  void LaunchStoreAndExit();
  void OnChildInstallerNotifyWindowClose();
  void RefreshFreeSpace();
  void OnClickButtonBrowse();
  void ShowFirstCarouselImage();
  void ShowCarousel(uint32_t index);
  void SetupAppLogo();
  std::string ResolveImageResource(const std::string& app_name, const std::string& default_name);
  void SetInstallButtonImages(bool enable);

  DiskInfo GetDirectoryDiskInfo(const std::string& directory) const;
  std::string FormatFreeSpaceText(const std::string& directory) const;
  bool HandleCheckEnvironmentResult(int32_t result);
  void OnCheckEnvironmentFailed(const InstallStateInfo& info);

  // For tests: the waits and the store poll run through Services().
  uint32_t carousel_index() const { return carousel_index_; }
  bool free_space_sufficient() const { return free_space_sufficient_; }
  const std::string& chosen_install_folder() const { return chosen_folder_; }
  bool window_ready() const;

 private:
  void FetchAppDetail();
  void ChooseVerb();
  void StartCarouselDownload();
  void WaitStoreExitThenComplete();
  void OnStartMenuOption();
  void OnDesktopLinkOption();
  void OnAutoStartOption();
  void SetDiskLabel(const std::string& folder);
  void ShowFailure(const std::string& text);
  std::string AppComponentName(const InstallerAppInstallState& state) const;
  void ApplyFreeSpace(std::optional<std::string> detail, std::vector<DiskInfo> disks);
  void UpdateFreeSpaceLabel();
  void ApplyAppDetail(const AppDetail& detail, const std::string& icon_path);

  ui::Button* mini_btn_ = nullptr;
  ui::Container* display_card_ = nullptr;
  ui::Container* main_display_card_ = nullptr;
  ui::Container* main_logo_card_ = nullptr;
  ui::Container* app_logo_card_ = nullptr;
  ui::Label* app_label_ = nullptr;
  ui::Label* app_install_name_label_ = nullptr;
  ui::Label* app_install_tips_label_ = nullptr;
  ui::Container* installing_display_card_ = nullptr;
  uint32_t carousel_index_ = 0;
  std::array<ui::Button*, 4> carousel_btns_{};
  uint32_t carousel_interval_ms_ = 5000;
  uint32_t free_space_interval_ms_ = 3000;
  ui::Button* expand_btn_ = nullptr;
  ui::Button* expand_label_ = nullptr;
  ui::Container* custom_install_card_ = nullptr;
  ui::Container* options_panel_ = nullptr;
  ui::Label* browse_label_ = nullptr;
  ui::HorizontalLayout* browse_layout_ = nullptr;
  ui::Edit* install_path_edit_ = nullptr;
  ui::Label* need_space_label_ = nullptr;
  ui::Label* left_space_label_ = nullptr;
  ui::HorizontalLayout* space_info_layout_ = nullptr;
  ui::Label* disk_label_ = nullptr;
  ui::Button* browse_btn_ = nullptr;
  ui::Option* start_menu_option_ = nullptr;
  ui::Option* desktop_link_option_ = nullptr;
  ui::Option* auto_start_option_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  ui::Container* install_complete_card_ = nullptr;
  ui::Button* complete_btn_ = nullptr;
  mutable std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool window_ready_ = false;
  std::unique_ptr<EnvCheckWatcherThread> env_watcher_;
  std::jthread store_wait_;  // started once on the UI thread; stopped and joined by the destructor
  bool env_result_handled_ = false;
  std::string app_icon_path_;
  bool free_space_sufficient_ = true;
  std::string chosen_folder_;
  bool child_installer_handled_ = false;
  bool install_started_ = false;
  bool cfg_fetched_early_ = false;  // guarded by ready_mu_
  bool refresh_running_ = false;
  bool button_images_applied_ = false;
};
