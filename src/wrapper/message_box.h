// The installer's two modal boxes, built on the kit's window base from layouts of the skin:
// TinyMessageBox (title, text, up to two buttons and a link to the feedback chat group: the
// quit question, failures, warnings) and FeedbackTipBox (join the chat group or give
// feedback on the forum, optionally with diagnosis information).
//
// Each show function builds its box, runs it modally on the calling thread (the UI thread,
// or the main thread before any window exists) and returns how it was closed: 1 the
// confirming button, 2 the second button, 8 the close button (0 when the system closed it).
// Messages for other windows keep being dispatched meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "src/wrapper/window_services.h"
#include "uikit/window.h"

constexpr uint32_t kBoxConfirm = 1;
constexpr uint32_t kBoxSecond = 2;
constexpr uint32_t kBoxClose = 8;

// The resource id of the installer's icon, which every window of the installer shows.
constexpr int kWindowIconId = 101;

class TinyMessageBox : public ui::WindowImplBase {
 public:
  TinyMessageBox(std::string card_id, std::string source_card_id);
  ~TinyMessageBox() override;

  std::string GetWindowClassName() const override { return "morvane_install_messagebox"; }
  std::string GetSkinFile() override { return "morvan_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(ui::Notification& msg) override;

  void SetTexts(const std::string& title, const std::string& text, const std::string& confirm_text,
                const std::string& cancel_text);
  void SetGroup(const KvxGroupConfig& group) { group_ = group; }

 private:
  void OnConfirm();

  ui::Button* close_btn_ = nullptr;
  ui::Button* confirm_btn_ = nullptr;
  ui::Button* cancel_btn_ = nullptr;
  ui::Label* title_label_ = nullptr;
  ui::Label* content_label_ = nullptr;
  ui::Button* feedback_icon_ = nullptr;
  ui::Button* feedback_label_ = nullptr;
  std::string source_card_id_;
  std::string card_id_;
  KvxGroupConfig group_;
};

class FeedbackTipBox : public ui::WindowImplBase {
 public:
  explicit FeedbackTipBox(std::string source_card_id);
  ~FeedbackTipBox() override;

  std::string GetWindowClassName() const override { return "morvane_install_feedback_box"; }
  std::string GetSkinFile() override { return "morvan_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(ui::Notification& msg) override;
  void SetGroup(const KvxGroupConfig& group) { group_ = group; }

 private:
  bool WithDiagnosis() const;
  WindowReportParams Setup() const;

  ui::Button* close_btn_ = nullptr;
  ui::Button* joinkvx_btn_ = nullptr;
  ui::Button* forum_btn_ = nullptr;
  ui::Option* diagnosis_option_ = nullptr;
  ui::Label* content_label_ = nullptr;
  KvxGroupConfig group_;
  std::string card_id_ = "install_feedback_tip_card";
  std::string source_card_id_;
};

// The caption of the installer's windows: the parameter "display_name", else the store's
// name.
std::string InstallerCaption();

// An empty confirm or cancel text hides that button.
uint32_t ShowTinyMessageBox(ui::WindowHandle owner, const std::string& card_id, const std::string& source_card_id,
                            const std::string& title, const std::string& text, const KvxGroupConfig& group,
                            const std::string& confirm_text, const std::string& cancel_text);
uint32_t ShowFeedbackTipBox(ui::WindowHandle owner, const std::string& source_card_id, const KvxGroupConfig& group);
