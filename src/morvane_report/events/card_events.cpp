// The common parameters and the events of the installer's user interface.
#include <fmt/format.h>

#include "src/global_config/global_config.h"
#include "src/global_config/install_state.h"
#include "src/morvane_report/events/events.h"

namespace morvane_report {

namespace {

const char* Flag(bool on) { return on ? "1" : "0"; }
const char* Setup(bool enabled) { return enabled ? "enable" : "disable"; }

// install_ui 1 selects the SDK page. The page id both tags each event and decides, in
// ReportCardHidden, which cards are reported.
std::string PageId() { return Config().install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

// The job's elapsed time (100-ns units) in whole milliseconds.
std::string DurationTime() { return std::to_string(Config().install_elapsed / 10000); }

// Thin wrappers that let the card helpers pass C strings and an optional parameter list, which
// defaults to empty.
void ElementExposure(bool shown, const char* card, const char* element, ReportParams params = {}) {
  ReportCardExposure(shown, card, element, std::move(params));
}

void LegacyElementExposure(bool shown, const char* card, const char* element, bool legacy,
                           ReportParams params = {}) {
  ReportCardExposureLegacy(shown, card, element, legacy, std::move(params));
}

}  // namespace

void AddCommonReportParams(ReportParams& params) {
  GConfig& c = Config();
  const InstallParams& p = c.install_params;
  params["appid"] = p.app_id.value_or("");
  params["apptype"] = std::to_string(static_cast<uint32_t>(p.app_type.value_or(0)));
  params["channel_id"] = std::to_string(p.channel_id.value_or(2000));
  params["build_id"] = std::to_string(p.build_id.value_or(0));
  params["installer_version"] = p.version.value_or("1.0.0.0");
  params["from_source"] = c.install_source;
  params["new_install"] = Flag(!IsInstalled());
  params["exp_id"] = GetExperimentId();
  params["sdk_product"] = c.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(c.engine_type));
  params["brand_code"] = "0";
  params["disk_strategy"] = std::to_string(c.disk_strategy);
  params["is_relate_engine"] = Flag(c.ctrl_flags & kCtrlRelateEngine);
  params["is_request_envtest"] = Flag(c.ctrl_flags & kCtrlRequestEnvTest);
  params["is_show_progress"] = Flag(c.ctrl_flags & kCtrlShowProgress);
  params["from"] = std::to_string(c.from);
  params["is_update"] = Flag(c.use_outer_resource);
}

// Exposure events go out as dt_imp when shown and dt_imp_end when hidden. The common parameters
// are added last, so they overwrite any caller value under the same key.
void ReportCardExposure(bool shown, const std::string& card_id, const std::string& element_id,
                        ReportParams params) {
  params["page_id"] = PageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  // Only hiding the installing card carries the error code and the elapsed milliseconds;
  // 25,000,000 units of 100 ns, for example, report as "2500".
  if (!shown && card_id == "installing_card") {
    params["error_code"] = ErrorCodeText();
    params["duration_time"] = DurationTime();
  }
  AddCommonReportParams(params);
  Reporter::Instance().Report(shown ? "dt_imp" : "dt_imp_end", params);
}

void ReportCardExposureLegacy(bool shown, const std::string& card_id, const std::string& element_id, bool legacy,
                              ReportParams params) {
  // The legacy flag rides in the parameters; everything else is the plain exposure.
  params["legacy"] = Flag(legacy);
  ReportCardExposure(shown, card_id, element_id, std::move(params));
}

// Like ReportCardExposure but always dt_clck, with no extra fields for any card.
void ReportClick(const std::string& card_id, const std::string& element_id, ReportParams params) {
  params["page_id"] = PageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  AddCommonReportParams(params);
  Reporter::Instance().Report("dt_clck", params);
}

void ReportClickLegacy(const std::string& card_id, const std::string& element_id, bool legacy,
                       ReportParams params) {
  params["legacy"] = Flag(legacy);
  ReportClick(card_id, element_id, std::move(params));
}

// Two events per call, one for each window button.
void ReportWindowButtonsExposure(bool shown, const std::string& card_id, bool legacy) {
  ReportCardExposureLegacy(shown, card_id, "close_btn", legacy, {});
  ReportCardExposureLegacy(shown, card_id, "mini_btn", legacy, {});
}

// Six events per call: the two window buttons and four start-card elements. The authorization
// option carries whether the user authorized.
void ReportStartCardExposure(bool shown, bool legacy) {
  const char* card = "install_start_card";
  ReportWindowButtonsExposure(shown, card, legacy);
  LegacyElementExposure(shown, card, "install_btn", legacy);
  LegacyElementExposure(shown, card, "authorize_option", legacy, {{"setup", Setup(Config().authorized)}});
  LegacyElementExposure(shown, card, "terms_label", legacy);
  LegacyElementExposure(shown, card, "expand_btn", legacy);
}

void ReportCustomCardExposure(bool shown) {
  const char* card = "custom_install_card";
  const InstallParams& p = Config().install_params;
  ElementExposure(shown, card, "browse_btn");
  // An absent option counts as on, so its setup reads "enable".
  ElementExposure(shown, card, "start_menu_option", {{"setup", Setup(p.create_start_menu_link.value_or(1) != 0)}});
  ElementExposure(shown, card, "desktop_link_option", {{"setup", Setup(p.create_desktop_link.value_or(1) != 0)}});
  ElementExposure(shown, card, "auto_start_option", {{"setup", Setup(p.auto_start_market.value_or(1) != 0)}});
}

void ReportInstallingCardExposure(bool shown) {
  const char* card = "installing_card";
  ReportWindowButtonsExposure(shown, card, false);
  ElementExposure(shown, card, "feedback_icon");
  ElementExposure(shown, card, "feedback_label");
}

void ReportCompleteCardExposure(bool shown, bool legacy) {
  const char* card = "install_complete_card";
  ReportWindowButtonsExposure(shown, card, legacy);
  LegacyElementExposure(shown, card, "complete_btn", legacy);
}

// The SDK start card is only reported as hidden, and has a cancel button but no minimize button.
void ReportSdkStartCardExposure(bool legacy) {
  const char* card = "install_start_card";
  LegacyElementExposure(false, card, "install_btn", legacy);
  LegacyElementExposure(false, card, "cancel_btn", legacy);
  LegacyElementExposure(false, card, "authorize_option", legacy, {{"setup", Setup(Config().authorized)}});
  LegacyElementExposure(false, card, "terms_label", legacy);
  LegacyElementExposure(false, card, "close_btn", legacy);
}

void ReportSdkInstallingCardExposure() {
  const char* card = "installing_card";
  // The SDK installing card is only reported as hidden, with a placeholder element and the close
  // button.
  ElementExposure(false, card, "none_element");
  ElementExposure(false, card, "close_btn");
}

// On the SDK page only the start and installing cards are reported. On the other page four card
// ids are, and any other id reports nothing.
void ReportCardHidden(const ReportCard& card) {
  const std::string& id = card.card_id;
  if (PageId() == "popup_sdk_install") {
    if (id == "install_start_card") ReportSdkStartCardExposure(card.legacy);
    else if (id == "installing_card") ReportSdkInstallingCardExposure();
    return;
  }
  if (id == "install_start_card") ReportStartCardExposure(false, card.legacy);
  else if (id == "custom_install_card") ReportCustomCardExposure(false);
  else if (id == "installing_card") ReportInstallingCardExposure(false);
  else if (id == "install_complete_card") ReportCompleteCardExposure(false, card.legacy);
}

void ReportFeedbackBoxExposure(bool shown, const std::string& card_id, const std::string& source_card_id) {
  // The tip card reports three elements, and any other card id the five message-box elements. Each
  // event carries the card it came from and the current error code.
  static const char* const kFeedbackTipElements[] = {"close_btn", "joinkvx_btn", "forum_btn"};
  static const char* const kMessageBoxElements[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                                    "feedback_icon"};
  auto report = [&](const char* element) {
    ReportCardExposure(shown, card_id, element, {{"source_card_id", source_card_id}, {"error_code", ErrorCodeText()}});
  };
  if (card_id == "install_feedback_tip_card") {
    for (const char* element : kFeedbackTipElements) report(element);
  } else {
    for (const char* element : kMessageBoxElements) report(element);
  }
}

void ReportFeedbackClick(const std::string& card_id, const std::string& source_card_id,
                         const std::string& element_id, ReportParams params) {
  params["source_card_id"] = source_card_id;
  params["error_code"] = ErrorCodeText();
  // Only the confirm button of the quit card adds the elapsed time.
  if (card_id == "quit_install_card" && element_id == "confirm_btn") params["duration_time"] = DurationTime();
  ReportClick(card_id, element_id, std::move(params));
}

void ReportInstallError(ReportParams params) {
  // A stop that gave up waiting reports while the job may still be writing its details.
  const FailureDetails f = FailureDetailsCopy();
  params["page_id"] = PageId();
  // Always reported against the installing card as dt_error.
  params["card_id"] = "installing_card";
  // Every field comes from the one copy, so the codes and messages reported belong together.
  params["current_component"] = f.current_component;
  params["error_code"] = ErrorCodeText();
  params["detail_code_0"] = std::to_string(f.detail_code_0);
  params["detail_code_1"] = std::to_string(f.detail_code_1);
  params["detail_code_2"] = std::to_string(f.detail_code_2);
  params["detail_code_3"] = std::to_string(f.detail_code_3);
  params["error_message"] = f.error_message;
  params["error_message_1"] = f.error_message_1;
  params["error_message_2"] = f.error_message_2;
  // Elapsed time and the common parameters come last; the common ones overwrite same-named caller
  // keys.
  params["duration_time"] = DurationTime();
  AddCommonReportParams(params);
  Reporter::Instance().Report("dt_error", params);
}

}  // namespace morvane_report
