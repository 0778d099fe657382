/*
 * Shows the installer's two small modal boxes: a question box with confirm, cancel and close
 * buttons, and a feedback tip that offers the chat group or the forum. Each Show function starts
 * the kit if it has to, creates its box hidden on the stack, fills it, centres it and runs it
 * modally, returning the code the box was closed with. The constructor and destructor send the
 * box's exposure start and end events. Each click handler closes with kBoxClose, kBoxConfirm or
 * kBoxSecond and reports the click with the box's card and source card.
 */
#include "src/wrapper/message_box.h"

#include "src/global_config/global_config.h"
#include "src/logger/file_logger.h"
#include "src/morvane_report/events/events.h"
#include "src/tool/installer_state/installer_state.h"
#include "uikit/app.h"

namespace {

// The kit starts on the first box of a process that did not start it itself. Without a
// display nobody could answer a box, so none is shown (tests start the headless kit first).
bool EnsureKit() {
  if (ui::IsInitialized()) return true;
  if (ui::Init(ui::BackendKind::kGtk)) return true;
  MORVANE_LOG("no display: the box is not shown");
  return false;
}

}  // namespace

// An unset or empty display name falls back to the fixed caption, so the title bar is never blank.
std::string InstallerCaption() {
  const std::string name = GConfig::Instance().install_params.display_name.value_or("");
  return name.empty() ? "维创拾光盒" : name;
}

// The exposure start sent here is paired with the end sent by the destructor; both Show functions
// keep the box on the stack, so the end is sent as soon as ShowModal returns.
TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id)
    : source_card_id_(std::move(source_card_id)), card_id_(std::move(card_id)), group_(DefaultKvxGroupConfig()) {
  morvane_report::ReportFeedbackBoxExposure(true, card_id_, source_card_id_);
}

TinyMessageBox::~TinyMessageBox() { morvane_report::ReportFeedbackBoxExposure(false, card_id_, source_card_id_); }

void TinyMessageBox::InitWindow() {
  SetIcon(kWindowIconId);
  // Find may return null for a control the skin lacks; SetTexts checks each pointer before use.
  close_btn_ = Find<ui::Button>("close_btn");
  confirm_btn_ = Find<ui::Button>("confirm_btn");
  cancel_btn_ = Find<ui::Button>("cancel_btn");
  title_label_ = Find<ui::Label>("title_label");
  content_label_ = Find<ui::Label>("content_label");
  feedback_icon_ = Find<ui::Button>("feedback_icon");
  feedback_label_ = Find<ui::Button>("feedback_label");
}

void TinyMessageBox::SetTexts(const std::string& title, const std::string& text, const std::string& confirm_text,
                              const std::string& cancel_text) {
  if (title_label_) title_label_->SetText(title);
  if (content_label_) content_label_->SetText(text);
  // An empty text hides its button: SetTexts("t", "x", "OK", "") shows only confirm and pads it
  // 196 on the left.
  if (confirm_btn_) {
    confirm_btn_->SetText(confirm_text);
    confirm_btn_->SetVisible(!confirm_text.empty());
  }
  if (cancel_btn_) {
    cancel_btn_->SetText(cancel_text);
    cancel_btn_->SetVisible(!cancel_text.empty());
    if (cancel_text.empty() && confirm_btn_) confirm_btn_->SetPadding({196, 0, 0, 0});
  }
}

void TinyMessageBox::Notify(ui::Notification& msg) {
  if (msg.type != "click" || !msg.sender) return;
  ui::Control* c = msg.sender;
  // Each button is disabled after its close, so a further click on it before the box goes is not
  // reported again.
  if (c == close_btn_) {
    Close(kBoxClose);
    morvane_report::ReportFeedbackClick(card_id_, source_card_id_, "close_btn", {});
    close_btn_->SetEnabled(false);
  } else if (c == confirm_btn_) {
    OnConfirm();
    confirm_btn_->SetEnabled(false);
  } else if (c == cancel_btn_) {
    Close(kBoxSecond);
    morvane_report::ReportFeedbackClick(card_id_, source_card_id_, "cancel_btn", {});
    cancel_btn_->SetEnabled(false);
  } else if (c == feedback_icon_ || c == feedback_label_) {
    // Unlike the tip box's join button, this link always opens with the diagnosis.
    Services().open_url_with_diagnosis(group_.kvx_group_link, true);
    morvane_report::ReportFeedbackClick(card_id_, source_card_id_, c->GetName(), {});
  }
}

void TinyMessageBox::OnConfirm() {
  Close(kBoxConfirm);
  morvane_report::ReportFeedbackClick(card_id_, source_card_id_, "confirm_btn", {});
  // The store's SDK host learns of every confirmation, whichever question the box asked.
  SendInstallerState("cancel_install", GConfig::Instance().sdk_product, std::nullopt);
}

FeedbackTipBox::FeedbackTipBox(std::string source_card_id)
    : group_(DefaultKvxGroupConfig()), source_card_id_(std::move(source_card_id)) {
  morvane_report::ReportFeedbackBoxExposure(true, card_id_, source_card_id_);
}

FeedbackTipBox::~FeedbackTipBox() { morvane_report::ReportFeedbackBoxExposure(false, card_id_, source_card_id_); }

void FeedbackTipBox::InitWindow() {
  SetIcon(kWindowIconId);
  close_btn_ = Find<ui::Button>("close_btn");
  joinkvx_btn_ = Find<ui::Button>("joinkvx_btn");
  forum_btn_ = Find<ui::Button>("forum_btn");
  diagnosis_option_ = Find<ui::Option>("diagnosis_option");
  content_label_ = Find<ui::Label>("content_label");
}

// A skin without the option counts as unticked.
bool FeedbackTipBox::WithDiagnosis() const { return diagnosis_option_ && diagnosis_option_->IsSelected(); }

WindowReportParams FeedbackTipBox::Setup() const { return {{"setup", WithDiagnosis() ? "enable" : "disable"}}; }

void FeedbackTipBox::Notify(ui::Notification& msg) {
  if (msg.type != "click" || !msg.sender) return;
  ui::Control* c = msg.sender;
  if (c == close_btn_) {
    Close(kBoxClose);
    morvane_report::ReportFeedbackClick(card_id_, source_card_id_, "close_btn", {});
  } else if (c == joinkvx_btn_) {
    Close(kBoxConfirm);
    // The group's link opens either way; the diagnosis goes with it only while the box is
    // ticked.
    Services().open_url_with_diagnosis(group_.kvx_group_link, WithDiagnosis());
    morvane_report::ReportFeedbackClick(card_id_, source_card_id_, "joinkvx_btn", Setup());
  } else if (c == forum_btn_) {
    Close(kBoxSecond);
    Services().open_feedback_page(WithDiagnosis());
    morvane_report::ReportFeedbackClick(card_id_, source_card_id_, "forum_btn", Setup());
  }
}

// Returns kBoxClose when no kit could start, 0 when the window could not be created, otherwise the
// code ShowModal returns.
uint32_t ShowTinyMessageBox(ui::WindowHandle owner, const std::string& card_id, const std::string& source_card_id,
                            const std::string& title, const std::string& text, const KvxGroupConfig& group,
                            const std::string& confirm_text, const std::string& cancel_text) {
  MORVANE_LOG("message box {} \"{}\": {}", card_id, title, text);
  if (!EnsureKit()) return kBoxClose;
  TinyMessageBox box(card_id, source_card_id);
  ui::CreateParams params;
  // The box is created hidden so that texts, group and centring are set before it is first shown.
  params.visible = false;
  if (!box.Create(owner, InstallerCaption(), params)) {
    MORVANE_LOG("create message box failed. card {}", card_id);
    return 0;
  }
  box.SetTexts(title, text, confirm_text, cancel_text);
  box.SetGroup(group);
  box.CenterWindow();
  // Blocks the calling thread until a handler calls Close; the box is destroyed on return.
  return box.ShowModal();
}

uint32_t ShowFeedbackTipBox(ui::WindowHandle owner, const std::string& source_card_id, const KvxGroupConfig& group) {
  // Without a kit the result is the same as a click on close.
  if (!EnsureKit()) return kBoxClose;
  FeedbackTipBox box(source_card_id);
  ui::CreateParams params;
  params.visible = false;
  if (!box.Create(owner, InstallerCaption(), params)) {
    MORVANE_LOG("create feedback box failed");
    return 0;
  }
  box.SetGroup(group);
  box.CenterWindow();
  return box.ShowModal();
}
