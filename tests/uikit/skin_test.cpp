// The installer's skin (skin/, built into morvane_skin.zip): every layout builds without a
// logged mistake and holds every control the installer window and its boxes look up, with
// the kinds, sizes, paddings, colours, fonts, images and texts they are given; every image a
// layout or the window names is in the zip; and each card renders, as the window shows it,
// with its texts inside their controls and its pictures where the layout puts them. The
// cards are kept as pictures in the build tree: tests/uikit/skin_cards/*.png.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pugixml.hpp>

#include <functional>
#include <map>
#include <mutex>

#include "platform/core/machine.h"
#include "tests/uikit/test_window.h"
#include "uikit/app.h"
#include "uikit/detail.h"
#include "uikit/headless.h"

// LeakSanitizer asks this hook at start-up for extra suppressions, one per line; leaks whose
// stacks pass through the font, text-shaping and GLib libraries are not reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\n";
}

namespace {

using uikit_test::TestWindow;
namespace headless = ui::headless;

// The three layout files inside the skin zip; EveryImageNamedIsInTheZip expects the zip to hold
// exactly three layouts.
constexpr const char* kMainLayout = "morvan_install_ui.xml";
constexpr const char* kBoxLayout = "morvan_install_messagebox.xml";
constexpr const char* kFeedbackLayout = "morvan_install_feedback_box.xml";

// The zip is read through the platform's Windows-path layer; the read's result code is dropped,
// and SetUp's assertion on SetSkinZip is what fails when no zip was built.
std::string SkinBytes() {
  std::string bytes;
  platform::ReadFileBytes(platform::WindowsPath(testing_support::BinaryDir() + "/skin/morvane_skin.zip"), bytes);
  return bytes;
}

// Creates the card folder on each call and returns one card's file: CardPath("start_card") gives
// skin_cards/start_card.png under the build tree.
std::string CardPath(const std::string& name) {
  std::string dir = platform::WindowsPath(testing_support::BinaryDir() + "/tests/uikit/skin_cards");
  platform::CreateDirectories(dir);
  return platform::JoinPath(dir, name + ".png");
}

// Each case starts the kit headless with a manual clock at 0 and the built skin, and collects
// every line the kit logs; TearDown turns each collected line into a failure, so a layout that
// builds with a logged mistake fails whichever case loaded it.
class SkinTest : public testing_support::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui::Init(ui::BackendKind::kHeadless, std::make_shared<ui::ManualClock>(0)));
    ASSERT_TRUE(ui::SetSkinZip(SkinBytes())) << "no skin zip in the build tree";
    ui::SetLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    });
  }
  // The sink is removed before the skin is reset, so only lines logged while the case ran are
  // reported.
  void TearDown() override {
    ui::SetLogSink(nullptr);
    ui::ResetSkin();
    std::lock_guard lock(mu_);
    for (const auto& line : log_) ADD_FAILURE() << "the kit logged: " << line;
  }

  std::mutex mu_;
  std::vector<std::string> log_;
};

// ------------------------------------------------------------------ controls the windows look up

// Every control the window and the boxes find by name, with the kind they cast it to.
enum class Kind { kContainer, kHorizontal, kButton, kOption, kLabel, kEdit, kProgress };

// A control that is both an Option and a Button counts only as kOption, one that is both a Button
// and a Label only as kButton, and kContainer accepts any Container.
bool IsKind(ui::Control* c, Kind k) {
  switch (k) {
    case Kind::kContainer: return dynamic_cast<ui::Container*>(c);
    case Kind::kHorizontal: return dynamic_cast<ui::HorizontalLayout*>(c);
    case Kind::kButton: return dynamic_cast<ui::Button*>(c) && !dynamic_cast<ui::Option*>(c);
    case Kind::kOption: return dynamic_cast<ui::Option*>(c);
    case Kind::kLabel: return dynamic_cast<ui::Label*>(c) && !dynamic_cast<ui::Button*>(c);
    case Kind::kEdit: return dynamic_cast<ui::Edit*>(c);
    case Kind::kProgress: return dynamic_cast<ui::Progress*>(c);
  }
  // Reached only for a value outside the enum.
  return false;
}

struct Named {
  const char* name;
  Kind kind;
};

// The main layout's controls the installer window finds by name. The kind comes from the table,
// not the name: agreement_label, policy_label, expand_label and feedback_label must be buttons.
const std::vector<Named> kMainControls = {
    {"main_card", Kind::kContainer},          {"display_card", Kind::kContainer},
    {"title_bar", Kind::kHorizontal},         {"title_tag_label", Kind::kLabel},
    {"service_notice_label", Kind::kLabel},   {"mini_btn", Kind::kButton},
    {"close_btn", Kind::kButton},             {"main_display_card", Kind::kContainer},
    {"main_logo_card", Kind::kContainer},     {"main_logo_tag_label", Kind::kLabel},
    {"app_logo_card", Kind::kContainer},      {"app_label", Kind::kLabel},
    {"app_install_name_label", Kind::kLabel}, {"app_install_tips_label", Kind::kLabel},
    {"install_btn", Kind::kButton},           {"complete_btn", Kind::kButton},
    {"installing_display_card", Kind::kContainer}, {"carousel_card", Kind::kHorizontal},
    {"carousel_0_btn", Kind::kButton},        {"carousel_1_btn", Kind::kButton},
    {"carousel_2_btn", Kind::kButton},        {"carousel_3_btn", Kind::kButton},
    {"install_start_card", Kind::kContainer}, {"authorize_option", Kind::kOption},
    {"agreement_label", Kind::kButton},       {"policy_label", Kind::kButton},
    {"expand_btn", Kind::kButton},            {"expand_label", Kind::kButton},
    {"custom_install_card", Kind::kContainer}, {"browse_label", Kind::kLabel},
    {"browse_layout", Kind::kHorizontal},     {"install_path_edit", Kind::kEdit},
    {"browse_btn", Kind::kButton},            {"disk_label", Kind::kLabel},
    {"space_info_layout", Kind::kHorizontal}, {"need_space_label", Kind::kLabel},
    {"left_space_label", Kind::kLabel},       {"options_panel", Kind::kContainer},
    {"start_menu_option", Kind::kOption},     {"desktop_link_option", Kind::kOption},
    {"auto_start_option", Kind::kOption},     {"installing_card", Kind::kContainer},
    {"installing_precent_label", Kind::kLabel}, {"feedback_icon", Kind::kButton},
    {"feedback_label", Kind::kButton},        {"installing_progress", Kind::kProgress},
    {"installing_brand_hint", Kind::kLabel},
};
// The message box's controls; close_btn, feedback_icon and feedback_label share their names with
// the main layout's but are looked up in the box's own layout.
const std::vector<Named> kBoxControls = {
    {"close_btn", Kind::kButton},    {"confirm_btn", Kind::kButton},  {"cancel_btn", Kind::kButton},
    {"title_label", Kind::kLabel},   {"content_label", Kind::kLabel}, {"feedback_icon", Kind::kButton},
    {"feedback_label", Kind::kButton},
};
// The feedback box's controls: no confirm or cancel button, its two buttons are joinkvx_btn and
// forum_btn.
const std::vector<Named> kFeedbackControls = {
    {"close_btn", Kind::kButton},  {"joinkvx_btn", Kind::kButton},     {"forum_btn", Kind::kButton},
    {"title_label", Kind::kLabel}, {"content_label", Kind::kLabel},    {"diagnosis_option", Kind::kOption},
    {"diagnosis_label", Kind::kButton},
};

// ------------------------------------------------------------------ what the controls are given

// A property of a control as text, for the tables below.
std::string Property(ui::WindowImplBase& w, ui::Control* c, const std::string& prop) {
  // Rectangles print as "left,top,right,bottom", so a padding of 460 left and 16 top reads
  // "460,16,0,0".
  auto rect = [](const ui::Rect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
  };
  // Colours print as eight upper-case hex digits, alpha first: 0xFF858585 reads "FF858585".
  auto color = [](uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return std::string(buf);
  };
  auto* label = dynamic_cast<ui::Label*>(c);
  auto* button = dynamic_cast<ui::Button*>(c);
  auto* option = dynamic_cast<ui::Option*>(c);
  auto* progress = dynamic_cast<ui::Progress*>(c);
  // The label's font index picks from the window's font list; a negative index means font 0, and
  // an index past the list gives "none" below. For a non-label the lambda returns null, and it is
  // only called for labels.
  auto font = [&]() -> const ui::FontSpec* {
    if (!label) return nullptr;
    int i = label->GetFont() < 0 ? 0 : label->GetFont();
    return i < static_cast<int>(w.Fonts().size()) ? &w.Fonts()[i] : nullptr;
  };
  // size, width and height report the fixed size the layout gives, not the laid-out position.
  if (prop == "size") return std::to_string(c->GetFixedWidth()) + "x" + std::to_string(c->GetFixedHeight());
  if (prop == "width") return std::to_string(c->GetFixedWidth());
  if (prop == "height") return std::to_string(c->GetFixedHeight());
  if (prop == "padding") return rect(c->GetPadding());
  // pos is only given to floating controls; a control in the flow reads "flow".
  if (prop == "pos") return c->IsFloat() ? rect(c->GetFloatPos()) : "flow";
  // visible reads IsOwnVisible, the same flag ExpectNothingCut uses to skip a control and its
  // children.
  if (prop == "visible") return c->IsOwnVisible() ? "true" : "false";
  if (prop == "enabled") return c->IsEnabled() ? "true" : "false";
  if (prop == "bkimage") return c->GetBkImage();
  if (prop == "text") return c->GetText();
  if (label && prop == "textcolor") return color(label->GetTextColor());
  if (label && prop == "textpadding") return rect(label->GetTextPadding());
  if (label && prop == "font") {
    const ui::FontSpec* f = font();
    return f ? f->face + " " + std::to_string(f->size_px) + (f->bold ? " bold" : "") : "none";
  }
  // kCenter reads "center" and kEnd "right"; any other alignment reads "left".
  if (label && prop == "align")
    return label->GetAlign() == ui::Align::kCenter ? "center" : label->GetAlign() == ui::Align::kEnd ? "right" : "left";
  if (label && prop == "valign")
    return label->GetVAlign() == ui::Align::kCenter ? "center" : label->GetVAlign() == ui::Align::kEnd ? "bottom" : "top";
  if (label && prop == "wordbreak") return label->IsWordBreak() ? "true" : "false";
  if (button && prop == "normalimage") return button->GetNormalImage();
  if (button && prop == "hotimage") return button->GetHotImage();
  if (button && prop == "pushedimage") return button->GetPushedImage();
  if (button && prop == "disabledimage") return button->GetDisabledImage();
  if (option && prop == "selectedimage") return option->GetSelectedImage();
  if (option && prop == "selected") return option->IsSelected() ? "true" : "false";
  // A progress bar reads "min-max:value", so the layout's bar reads "0-100:0".
  if (progress && prop == "range")
    return std::to_string(progress->GetMinValue()) + "-" + std::to_string(progress->GetMaxValue()) + ":" +
           std::to_string(progress->GetValue());
  if (progress && prop == "foreimage") return progress->GetForeImage();
  // A property the control's kind lacks, such as textcolor on a container, reads "<no textcolor>",
  // which matches no table value, so the mismatch shows the property asked for.
  return "<no " + prop + ">";
}

// One row of the tables below: a control's name, a property name Property understands and the text
// it must return.
struct Given {
  const char* control;
  const char* prop;
  std::string value;
};

// What the main layout gives each control before the window changes anything, such as the install
// button disabled with grey text and its disabled image as its normal one; the card tests below
// then set what the window sets.
const std::vector<Given> kMainGiven = {
    {"main_card", "bkimage", "img/bkg_main.png"},
    {"display_card", "height", "355"},
    {"title_bar", "height", "32"},
    {"title_tag_label", "size", "34x16"},
    {"service_notice_label", "size", "150x16"},
    {"service_notice_label", "text", "本页面由维创拾光盒提供服务"},
    {"service_notice_label", "textcolor", "FF858585"},
    {"service_notice_label", "font", "微软雅黑 11"},
    {"mini_btn", "size", "16x16"},
    {"mini_btn", "padding", "460,16,0,0"},
    {"mini_btn", "normalimage", "img/minimum_btn_normal.png"},
    {"mini_btn", "hotimage", "img/minimum_btn_hover.png"},
    {"close_btn", "size", "16x16"},
    {"close_btn", "padding", "16,16,16,0"},
    {"close_btn", "normalimage", "img/close_btn_normal.png"},
    {"close_btn", "hotimage", "img/close_btn_hover.png"},
    {"main_display_card", "height", "323"},
    {"main_logo_card", "height", "160"},
    {"main_logo_card", "padding", "0,68,0,0"},
    {"main_logo_tag_label", "size", "47x21"},
    {"main_logo_tag_label", "bkimage", "img/ovk_logo_tag_vidiza.png"},
    {"app_logo_card", "height", "162"},
    {"app_logo_card", "padding", "0,94,0,0"},
    {"app_logo_card", "visible", "false"},
    {"app_label", "size", "104x104"},
    {"app_label", "bkimage", "img/app_logo.png"},
    {"app_install_name_label", "size", "664x24"},
    {"app_install_name_label", "align", "center"},
    {"app_install_name_label", "font", "微软雅黑 18 bold"},
    {"app_install_name_label", "text", "维创拾光盒"},
    {"app_install_tips_label", "size", "664x18"},
    {"app_install_tips_label", "align", "center"},
    {"app_install_tips_label", "font", "微软雅黑 14"},
    {"app_install_tips_label", "textcolor", "FF595959"},
    {"app_install_tips_label", "text", "安装维创拾光盒，在电脑端使用拾光盒"},
    {"install_btn", "size", "148x42"},
    {"install_btn", "text", "立即安装"},
    {"install_btn", "textcolor", "FFA9A9A9"},
    {"install_btn", "font", "微软雅黑 16"},
    {"install_btn", "enabled", "false"},
    {"install_btn", "normalimage", "img/main_btn_disable.png"},
    {"install_btn", "disabledimage", "img/main_btn_disable.png"},
    {"complete_btn", "size", "148x42"},
    {"complete_btn", "text", "安装完成"},
    {"complete_btn", "textcolor", "FFFFFFFF"},
    {"complete_btn", "font", "微软雅黑 16"},
    {"complete_btn", "visible", "false"},
    {"complete_btn", "normalimage", "img/main_btn_normal.png"},
    {"complete_btn", "hotimage", "img/main_btn_hover.png"},
    {"installing_display_card", "height", "323"},
    {"installing_display_card", "visible", "false"},
    {"carousel_card", "height", "12"},
    {"carousel_card", "padding", "0,300,0,0"},
    {"carousel_0_btn", "size", "12x12"},
    {"carousel_0_btn", "normalimage", "img/carousel_enable_btn.png"},
    {"carousel_1_btn", "normalimage", "img/carousel_disable_btn.png"},
    {"carousel_2_btn", "normalimage", "img/carousel_disable_btn.png"},
    {"carousel_3_btn", "size", "12x12"},
    {"carousel_3_btn", "normalimage", "img/carousel_disable_btn.png"},
    {"install_start_card", "height", "22"},
    {"install_start_card", "padding", "0,72,0,0"},
    {"authorize_option", "size", "16x16"},
    {"authorize_option", "selected", "false"},
    {"authorize_option", "normalimage", "img/normal_opt.png"},
    {"authorize_option", "selectedimage", "img/select_opt.png"},
    {"agreement_label", "text", "用户协议"},
    {"agreement_label", "textcolor", "FF0080FF"},
    {"policy_label", "text", "隐私条款"},
    {"policy_label", "textcolor", "FF0080FF"},
    {"expand_btn", "size", "16x16"},
    {"expand_btn", "normalimage", "img/expand_down_btn_normal.png"},
    {"expand_btn", "hotimage", "img/expand_down_btn_hover.png"},
    {"expand_label", "text", "自定义安装"},
    {"expand_label", "textcolor", "FF0080FF"},
    {"custom_install_card", "padding", "0,12,0,0"},
    {"custom_install_card", "visible", "false"},
    {"browse_label", "text", "安装位置："},
    {"browse_layout", "height", "32"},
    {"install_path_edit", "size", "600x32"},
    {"install_path_edit", "enabled", "false"},
    {"install_path_edit", "textpadding", "64,0,90,4"},
    {"install_path_edit", "bkimage", "img/custom_install_edit.png"},
    {"browse_btn", "pos", "558,2,630,30"},
    {"browse_btn", "text", "浏览"},
    {"disk_label", "pos", "48,6,88,28"},
    {"disk_label", "text", "SSD"},
    {"disk_label", "textcolor", "FF0D86FF"},
    {"disk_label", "bkimage", "img/disk_label_bkg.png"},
    {"space_info_layout", "height", "16"},
    {"need_space_label", "text", "所需剩余空间"},
    {"need_space_label", "pos", "25,0,175,16"},
    {"need_space_label", "textcolor", "FF888888"},
    {"need_space_label", "font", "微软雅黑 11"},
    {"left_space_label", "text", "可用空间"},
    {"left_space_label", "pos", "175,0,325,16"},
    {"left_space_label", "textcolor", "FF888888"},
    {"left_space_label", "font", "微软雅黑 11"},
    {"options_panel", "height", "22"},
    {"start_menu_option", "text", "添加到快捷启动栏"},
    {"start_menu_option", "selected", "true"},
    {"desktop_link_option", "text", "添加到桌面快捷方式"},
    {"desktop_link_option", "selected", "true"},
    {"auto_start_option", "text", "开机自启动"},
    {"auto_start_option", "selected", "true"},
    {"installing_card", "height", "62"},
    {"installing_card", "padding", "0,32,0,0"},
    {"installing_card", "visible", "false"},
    {"installing_precent_label", "size", "510x22"},
    {"installing_precent_label", "text", "0.00% 正在下载，请稍候..."},
    {"feedback_icon", "size", "17x17"},
    {"feedback_icon", "normalimage", "img/feedback_icon.png"},
    {"feedback_label", "text", "加频道反馈"},
    {"installing_progress", "size", "600x6"},
    {"installing_progress", "range", "0-100:0"},
    {"installing_progress", "bkimage", "img/process_normal.png"},
    {"installing_progress", "foreimage", "img/process_light.png"},
    {"installing_brand_hint", "size", "614x18"},
    {"installing_brand_hint", "textcolor", "FF595959"},
    {"installing_brand_hint", "font", "微软雅黑 12"},
};

// The frame and the rows both boxes share.
const std::vector<Given> kBoxFrameGiven = {
    {"box_card", "bkimage", "img/bkg_message.png"},
    {"close_btn", "size", "16x16"},
    {"close_btn", "padding", "432,16,16,0"},
    {"close_btn", "normalimage", "img/close_btn_normal.png"},
    {"close_btn", "hotimage", "img/close_btn_hover.png"},
    {"close_btn", "pushedimage", "img/close_btn_hover.png"},
    {"title_label", "padding", "32,2,0,0"},
    {"title_label", "textcolor", "FF262626"},
    {"title_label", "font", "微软雅黑 24"},
    {"content_label", "height", "78"},
    {"content_label", "padding", "32,8,32,0"},
    {"content_label", "textcolor", "FF4D4D4D"},
    {"content_label", "font", "微软雅黑 16"},
    {"content_label", "valign", "top"},
    {"content_label", "wordbreak", "true"},
    {"button_row", "padding", "0,0,0,12"},
};

// Rows only the message box has; the frame rows come from kBoxFrameGiven, which the feedback box
// is checked against as well.
const std::vector<Given> kBoxGiven = {
    {"feedback_icon", "size", "17x17"},
    {"feedback_icon", "padding", "32,12,0,0"},
    {"feedback_icon", "normalimage", "img/feedback_icon.png"},
    {"feedback_label", "size", "75x17"},
    {"feedback_label", "padding", "2,12,0,22"},
    {"feedback_label", "text", "加频道反馈"},
    {"feedback_label", "textcolor", "FF0080FF"},
    {"feedback_label", "font", "微软雅黑 14"},
    {"confirm_btn", "size", "112x40"},
    {"confirm_btn", "padding", "86,0,0,0"},
    {"confirm_btn", "textcolor", "FFFFFFFF"},
    {"confirm_btn", "font", "微软雅黑 16"},
    {"confirm_btn", "normalimage", "img/confirm_btn_normal.png"},
    {"confirm_btn", "hotimage", "img/confirm_btn_hover.png"},
    {"confirm_btn", "pushedimage", "img/confirm_btn_hover.png"},
    {"cancel_btn", "size", "112x40"},
    {"cancel_btn", "padding", "8,0,0,0"},
    {"cancel_btn", "textcolor", "FF242424"},
    {"cancel_btn", "font", "微软雅黑 16"},
    {"cancel_btn", "normalimage", "img/cancel_btn_normal.png"},
    {"cancel_btn", "hotimage", "img/cancel_btn_hover.png"},
    {"cancel_btn", "pushedimage", "img/cancel_btn_hover.png"},
};

// Rows only the feedback box has: its fixed title and text, the ticked diagnosis option and its
// two buttons on the confirm and cancel images.
const std::vector<Given> kFeedbackGiven = {
    {"title_label", "text", "问题反馈或建议"},
    {"content_label", "text", "若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。"},
    {"diagnosis_option", "size", "16x16"},
    {"diagnosis_option", "padding", "32,12,0,0"},
    {"diagnosis_option", "selected", "true"},
    {"diagnosis_option", "normalimage", "img/normal_opt.png"},
    {"diagnosis_option", "selectedimage", "img/select_opt.png"},
    {"diagnosis_label", "size", "140x17"},
    {"diagnosis_label", "padding", "2,12,0,22"},
    {"diagnosis_label", "text", "复制诊断信息到剪切板"},
    {"diagnosis_label", "textcolor", "FF262626"},
    {"diagnosis_label", "font", "微软雅黑 14"},
    {"joinkvx_btn", "size", "112x40"},
    {"joinkvx_btn", "padding", "30,0,0,0"},
    {"joinkvx_btn", "text", "加频道反馈"},
    {"joinkvx_btn", "textcolor", "FFFFFFFF"},
    {"joinkvx_btn", "font", "微软雅黑 16"},
    {"joinkvx_btn", "normalimage", "img/confirm_btn_normal.png"},
    {"joinkvx_btn", "hotimage", "img/confirm_btn_hover.png"},
    {"forum_btn", "size", "112x40"},
    {"forum_btn", "padding", "8,0,0,0"},
    {"forum_btn", "text", "去论坛反馈"},
    {"forum_btn", "textcolor", "FF242424"},
    {"forum_btn", "font", "微软雅黑 16"},
    {"forum_btn", "normalimage", "img/cancel_btn_normal.png"},
    {"forum_btn", "hotimage", "img/cancel_btn_hover.png"},
};

// ASSERT inside a void helper returns from the helper only: a missing control ends the table's
// check but the case goes on; a control of the wrong kind fails and the loop continues, naming the
// kind it is.
void ExpectControls(TestWindow& w, const std::vector<Named>& named) {
  for (const auto& n : named) {
    ui::Control* c = w.FindControl(n.name);
    ASSERT_TRUE(c) << w.GetSkinFile() << ": no control " << n.name;
    EXPECT_TRUE(IsKind(c, n.kind)) << w.GetSkinFile() << ": " << n.name << " is a " << c->Kind();
  }
}

// Compares each row's Property text with the expected text; as in ExpectControls, a missing
// control ends only this helper.
void ExpectGiven(TestWindow& w, const std::vector<Given>& given) {
  for (const auto& g : given) {
    ui::Control* c = w.FindControl(g.control);
    ASSERT_TRUE(c) << g.control;
    EXPECT_EQ(Property(w, c, g.prop), g.value) << w.GetSkinFile() << ": " << g.control << " " << g.prop;
  }
}

// The frame style the three layouts share, and the font list in index order as (pixel size, bold)
// pairs, each with the same face; these indexes are what a label's font property points at.
void ExpectFrame(TestWindow& w, ui::Size size, int caption, const std::vector<std::pair<int, bool>>& fonts) {
  EXPECT_EQ(w.GetWidth(), size.width);
  EXPECT_EQ(w.GetHeight(), size.height);
  EXPECT_EQ(w.GetCaption().bottom, caption);
  const ui::WindowFrame& f = w.GetFrame();
  EXPECT_TRUE(f.transparent);
  EXPECT_EQ(f.round_corner, (ui::Size{4, 4}));
  EXPECT_EQ(f.shadow_size, 2);
  EXPECT_EQ(f.shadow_color, 0xFF333333u);
  // The count is asserted first, so the loop's indexing stays within the list.
  ASSERT_EQ(w.Fonts().size(), fonts.size());
  for (size_t i = 0; i < fonts.size(); ++i) {
    EXPECT_EQ(w.Fonts()[i].face, "微软雅黑") << i;
    EXPECT_EQ(w.Fonts()[i].size_px, fonts[i].first) << i;
    EXPECT_EQ(w.Fonts()[i].bold, fonts[i].second) << i;
  }
}

// The main window: 664 by 480 with a 48-pixel caption and five fonts, only the third of them bold.
TEST_F(SkinTest, InstallerWindowLayoutHoldsEveryControlAsGiven) {
  TestWindow w("morvane_install", kMainLayout);
  ASSERT_TRUE(w.Create(0, "维创拾光盒"));
  ExpectFrame(w, {664, 480}, 48, {{16, false}, {14, false}, {18, true}, {12, false}, {11, false}});
  EXPECT_EQ(w.GetFrame().max_size, (ui::Size{664, 588}));
  ExpectControls(w, kMainControls);
  ExpectGiven(w, kMainGiven);
  // The layout has no complete card: the window's look-up of it finds nothing.
  EXPECT_FALSE(w.FindControl("install_complete_card"));
  // The unnamed pictures: the title's logo and the product logo.
  auto* title = dynamic_cast<ui::Container*>(w.FindControl("title_bar"));
  // The title's logo and the product logo carry no names, so they are reached as the first child
  // of their named container.
  EXPECT_EQ(title->GetItemAt(0)->GetBkImage(), "img/ovk_title.png");
  EXPECT_EQ(Property(w, title->GetItemAt(0), "size"), "88x16");
  auto* logo = dynamic_cast<ui::Container*>(w.FindControl("main_logo_card"));
  EXPECT_EQ(logo->GetItemAt(0)->GetBkImage(), "img/ovk.png");
  EXPECT_EQ(Property(w, logo->GetItemAt(0), "size"), "120x160");
  auto* start = dynamic_cast<ui::Container*>(w.FindControl("install_start_card"));
  bool read_and_agree = false;
  // The agreement's leading text is on an unnamed child too, so each child of install_start_card
  // is compared with it.
  for (size_t i = 0; i < start->GetCount(); ++i) read_and_agree |= start->GetItemAt(i)->GetText() == "阅读并同意";
  EXPECT_TRUE(read_and_agree);
}

// The message box: 464 by 220 with a 32-pixel caption and three fonts; both the shared frame rows
// and its own rows must match.
TEST_F(SkinTest, MessageBoxLayoutHoldsEveryControlAsGiven) {
  TestWindow w("morvane_install_messagebox", kBoxLayout);
  ASSERT_TRUE(w.Create(0, "维创拾光盒"));
  ExpectFrame(w, {464, 220}, 32, {{24, false}, {16, false}, {14, false}});
  ExpectControls(w, kBoxControls);
  ExpectGiven(w, kBoxFrameGiven);
  ExpectGiven(w, kBoxGiven);
}

// The feedback box has the message box's caption and fonts but is 10 pixels wider, 474; the same
// frame rows apply.
TEST_F(SkinTest, FeedbackBoxLayoutHoldsEveryControlAsGiven) {
  TestWindow w("morvane_install_feedback_box", kFeedbackLayout);
  ASSERT_TRUE(w.Create(0, "维创拾光盒"));
  ExpectFrame(w, {474, 220}, 32, {{24, false}, {16, false}, {14, false}});
  ExpectControls(w, kFeedbackControls);
  ExpectGiven(w, kBoxFrameGiven);
  ExpectGiven(w, kFeedbackGiven);
}

// Gathers every image name the installer can ask for, from code and from the layouts, and requires
// each to be a zip entry that decodes.
TEST_F(SkinTest, EveryImageNamedIsInTheZip) {
  auto skin = ui::CurrentSkin();
  // Images the window sets from code.
  std::vector<std::string> names = {
      "img/bkg_main.png",          "img/bkg_custom_install.png",     "img/expand_up_btn_normal.png",
      "img/expand_up_btn_hover.png", "img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png",
      "img/carousel_enable_btn.png", "img/carousel_disable_btn.png",  "img/app_logo.png",
      "img/sdk_ovk.png",           "img/main_app_btn_normal.png",     "img/main_app_btn_hover.png",
      "img/main_app_btn_disable.png", "img/main_btn_normal.png",      "img/main_btn_hover.png",
      "img/main_btn_disable.png",
  };
  // The four carousel pictures, img/carousel_0.png to img/carousel_3.png, that ShowInstallingCard
  // sets as display_card's background.
  for (int i = 0; i < 4; ++i) names.push_back("img/carousel_" + std::to_string(i) + ".png");
  // And every image attribute of every layout.
  int layouts = 0;
  // Only .xml entries are parsed; each is counted, so a layout added to or dropped from the zip
  // changes the count checked below.
  for (const auto& entry : skin->EntryNames()) {
    if (!entry.ends_with(".xml")) continue;
    ++layouts;
    std::string xml = *skin->ReadEntry(entry);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size())) << entry;
    for (const auto& node : doc.select_nodes("//*[@*]")) {
      for (const auto& attr : node.node().attributes()) {
        if (!std::string_view(attr.name()).ends_with("image")) continue;
        ui::ImageSpec parsed;
        // ParseImageSpec takes the file out of the attribute's spec text; a value it cannot parse
        // stops the case and names the entry and the value.
        ASSERT_TRUE(ui::ParseImageSpec(attr.value(), &parsed)) << entry << ": " << attr.value();
        names.push_back(parsed.file);
      }
    }
  }
  EXPECT_EQ(layouts, 3);
  for (const auto& name : names) {
    ASSERT_TRUE(skin->HasEntry(name)) << name;
    // Being in the zip is not enough: each entry must decode to a cairo surface, which is
    // destroyed at once.
    cairo_surface_t* s = ui::detail::DecodeImage(*skin->ReadEntry(name));
    ASSERT_TRUE(s) << name;
    cairo_surface_destroy(s);
  }
  // The program's icon beside the zip: an icon file with a PNG image the kit can show.
  std::string icon;
  // The icon file is read from beside the zip, not from inside it; its decoded image must be 256
  // pixels wide.
  ASSERT_EQ(platform::ReadFileBytes(platform::WindowsPath(testing_support::BinaryDir() + "/skin/morvane_icon.ico"), icon), 0u);
  cairo_surface_t* s = ui::detail::DecodeImage(icon);
  ASSERT_TRUE(s);
  EXPECT_EQ(cairo_image_surface_get_width(s), 256);
  cairo_surface_destroy(s);
}

// ------------------------------------------------------------------ cards

// Puts the window in the state the installer window gives it before a card shows.
void InitLikeTheWindow(TestWindow& w) {
  // Both tags are hidden and the minimise button's left padding drops from the layout's 460 to
  // 340; the texts set below are samples of what the window fills in.
  w.FindControl("title_tag_label")->SetVisible(false);
  w.FindControl("main_logo_tag_label")->SetVisible(false);
  w.FindControl("mini_btn")->SetPadding(ui::Rect{340, 16, 0, 0});
  w.FindControl("install_path_edit")->SetText("C:\\Program Files\\Morvane");
  w.FindControl("need_space_label")->SetText("所需剩余空间20.00 GB");
  w.FindControl("left_space_label")->SetText("可用空间118.73 GB");
  // One brand hint text; a second one is tried at the end of the installing card test.
  w.FindControl("installing_brand_hint")->SetText("维创移动应用引擎｜Powered by Arvion® Layer Technology and Pellora");
  w.FindControl("install_start_card")->SetVisible(true);
}

// The client grows to 596, the height with both the space and the options rows, the background
// turns to the custom one and the expand arrow points up.
void ShowCustomCard(TestWindow& w) {
  w.ResizeClient(664, 596);
  w.FindControl("main_card")->SetBkImage("img/bkg_custom_install.png");
  auto* expand = w.Find<ui::Button>("expand_btn");
  expand->SetNormalImage("img/expand_up_btn_normal.png");
  expand->SetHotImage("img/expand_up_btn_hover.png");
  expand->SetPushedImage("img/expand_up_btn_hover.png");
  w.FindControl("custom_install_card")->SetVisible(true);
}

// Back to 480 high, the start and custom cards hidden and the installing ones shown; the dot at
// index carousel gets the enabled image and the display picture follows it, so carousel 2 shows
// img/carousel_2.png.
void ShowInstallingCard(TestWindow& w, int carousel) {
  w.ResizeClient(664, 480);
  w.FindControl("main_card")->SetBkImage("img/bkg_main.png");
  for (const char* name : {"main_display_card", "install_start_card", "custom_install_card"})
    w.FindControl(name)->SetVisible(false);
  for (const char* name : {"installing_display_card", "installing_card"}) w.FindControl(name)->SetVisible(true);
  for (int i = 0; i < 4; ++i)
    w.Find<ui::Button>("carousel_" + std::to_string(i) + "_btn")
        ->SetNormalImage(i == carousel ? "img/carousel_enable_btn.png" : "img/carousel_disable_btn.png");
  w.FindControl("display_card")->SetBkImage("img/carousel_" + std::to_string(carousel) + ".png");
}

// The main button as the window sets it once the agreement is accepted.
void EnableMainButton(TestWindow& w, bool app) {
  // The app variant uses the app images and a 25-pixel left text padding so the text clears the
  // mark at the image's left; the plain variant keeps its normal image for hot and pushed.
  auto* b = w.Find<ui::Button>("install_btn");
  b->SetDisabledImage(app ? "img/main_app_btn_disable.png" : "img/main_btn_disable.png");
  b->SetNormalImage(app ? "img/main_app_btn_normal.png" : "img/main_btn_normal.png");
  b->SetHotImage(app ? "img/main_app_btn_hover.png" : "img/main_btn_normal.png");
  b->SetPushedImage(app ? "img/main_app_btn_hover.png" : "img/main_btn_normal.png");
  b->SetEnabled(true);
  b->SetTextColor(0xFFFFFFFF);
  if (app) b->SetTextPadding(ui::Rect{25, 0, 0, 0});
}

// Every visible control lies inside the client area, and every visible text inside its
// control's text box (nothing is cut).
void ExpectNothingCut(TestWindow& w, const std::string& card) {
  // A control whose own flag is off is skipped with all its children, so only what is shown is
  // checked; each shown control's position must lie within 0 and the window's width and height.
  std::function<void(ui::Control*)> walk = [&](ui::Control* c) {
    if (!c->IsOwnVisible()) return;
    ui::Rect r = c->GetPos();
    EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= w.GetWidth() && r.bottom <= w.GetHeight())
        << card << ": " << c->GetName() << " at " << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    // Only labels with text are measured; MeasureText returns the box the text is laid out in and
    // the ink it draws, and any ink outside the box counts as cut.
    if (auto* l = dynamic_cast<ui::Label*>(c); l && !l->GetText().empty()) {
      ui::detail::TextFit fit = ui::detail::MeasureText(w, *l);
      EXPECT_TRUE(fit.ink.left >= fit.box.left && fit.ink.top >= fit.box.top && fit.ink.right <= fit.box.right &&
                  fit.ink.bottom <= fit.box.bottom)
          << card << ": the text of " << c->GetName() << " \"" << l->GetText() << "\" is cut: ink " << fit.ink.left
          << "," << fit.ink.top << "," << fit.ink.right << "," << fit.ink.bottom << " box " << fit.box.left << ","
          << fit.box.top << "," << fit.box.right << "," << fit.box.bottom;
    }
    if (auto* k = dynamic_cast<ui::Container*>(c))
      for (size_t i = 0; i < k->GetCount(); ++i) walk(k->GetItemAt(i));
  };
  walk(w.GetRoot());
}

// When the headless backend has no pixel at (x, y), 0x12345678 comes back; it is neither bluish,
// greyish nor white, so a check on it fails.
uint32_t Pixel(const ui::WindowImplBase& w, int x, int y) { return headless::PixelAt(w, x, y).value_or(0x12345678); }
// Shifts read an ARGB word: 0 is blue, 8 green, 16 red, 24 alpha; for 0xFF0080FF blue is 255,
// green 128, red 0.
int Channel(uint32_t argb, int shift) { return (argb >> shift) & 0xFF; }
// Strong blue with little red: the link colour 0xFF0080FF passes (255 above 200, 0 under 120).
bool Bluish(uint32_t p) { return Channel(p, 0) > 200 && Channel(p, 16) < 120; }
// Blue and red within 12 of each other and blue above 180: 0xFFC8C8C8 passes, 0xFFA9A9A9 does not
// (169).
bool Greyish(uint32_t p) { return std::abs(Channel(p, 0) - Channel(p, 16)) < 12 && Channel(p, 0) > 180; }

// Number of pixels of the control's rectangle that `match` accepts.
int Count(const ui::WindowImplBase& w, const ui::Rect& r, const std::function<bool(uint32_t)>& match) {
  // Renders the whole window to a temporary PNG and reads it back, so each call draws afresh; the
  // -1 for a failed render or load fails every "greater than" check on the count.
  std::string png = platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kTemp), "count.png");
  if (!headless::RenderToPng(w, png)) return -1;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(platform::HostPath(png).c_str(), nullptr);
  if (!pb) return -1;
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      // r must lie inside the image; nothing clamps it. The pixel is found by row stride and
      // channel count, and since its bytes run red, green, blue, they are repacked as an opaque
      // ARGB word.
      const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
      n += match(0xFF000000u | p[0] << 16 | p[1] << 8 | p[2]);
    }
  g_object_unref(pb);
  return n;
}
// Dark means green below 110; White needs all three colour channels above 235.
bool Dark(uint32_t p) { return Channel(p, 8) < 110; }
bool White(uint32_t p) { return Channel(p, 0) > 235 && Channel(p, 8) > 235 && Channel(p, 16) > 235; }

TEST_F(SkinTest, StartCardRendersWithTheAgreementAndTheInstallButton) {
  TestWindow w("morvane_install", kMainLayout);
  ASSERT_TRUE(w.Create(0, "维创拾光盒"));
  InitLikeTheWindow(w);
  ExpectNothingCut(w, "start card");
  // The title row ends with the close button 16 pixels from the right edge.
  EXPECT_EQ(w.FindControl("close_btn")->GetPos(), (ui::Rect{632, 16, 648, 32}));
  // The 148-pixel button is centred, (664 - 148) / 2 = 258, and 42 high, 280 to 322.
  EXPECT_EQ(w.FindControl("install_btn")->GetPos(), (ui::Rect{258, 280, 406, 322}));
  ASSERT_TRUE(headless::RenderToPng(w, CardPath("start_card"), true));
  // The texts are drawn: the service notice, the agreement line, the button's own text.
  EXPECT_GT(Count(w, w.FindControl("service_notice_label")->GetPos(), [](uint32_t p) { return Channel(p, 8) < 170; }), 40);
  EXPECT_GT(Count(w, w.FindControl("install_start_card")->GetPos(), Bluish), 60);  // links
  ui::Rect btn = w.FindControl("install_btn")->GetPos();
  // 10 pixels in and 21 down, half the 42-pixel height.
  EXPECT_TRUE(Greyish(Pixel(w, btn.left + 10, btn.top + 21)));  // disabled: grey
  // The product logo is centred.
  auto* logo = dynamic_cast<ui::Container*>(w.FindControl("main_logo_card"))->GetItemAt(0);
  // (664 - 120) / 2 = 272, and the top 100 is the 32-pixel title bar plus the card's 68 padding;
  // the logo is 160 high, to 260.
  EXPECT_EQ(logo->GetPos(), (ui::Rect{272, 100, 392, 260}));
  // Round corners.
  EXPECT_LT(Pixel(w, 0, 0) >> 24, 0xFFu);

  // The agreement accepted: a blue button with white text.
  w.Find<ui::Option>("authorize_option")->Selected(true);
  // The option is ticked first and the button enabled as the window does; the same point of the
  // button is then blue and more than 40 white pixels are counted in it.
  EnableMainButton(w, false);
  ASSERT_TRUE(headless::RenderToPng(w, CardPath("start_card_agreed"), true));
  EXPECT_TRUE(Bluish(Pixel(w, btn.left + 10, btn.top + 21)));
  EXPECT_GT(Count(w, btn, White), 40);
  EXPECT_TRUE(Bluish(Pixel(w, 44, 442)));  // the ticked box, off its tick
}

TEST_F(SkinTest, StartCardOfAnApp) {
  TestWindow w("morvane_install", kMainLayout);
  ASSERT_TRUE(w.Create(0, "星河远航"));
  InitLikeTheWindow(w);
  w.FindControl("main_logo_card")->SetVisible(false);
  w.FindControl("app_logo_card")->SetVisible(true);
  w.FindControl("app_install_name_label")->SetText("星河远航");
  w.FindControl("app_install_tips_label")->SetText("安装星河远航，在电脑端使用维创拾光盒");
  w.FindControl("expand_btn")->SetVisible(false);
  w.FindControl("expand_label")->SetVisible(false);
  w.Find<ui::Option>("authorize_option")->Selected(true);
  EnableMainButton(w, true);
  ExpectNothingCut(w, "app start card");
  // (664 - 104) / 2 = 280, and 126 is the 32-pixel title bar plus the app logo card's 94 padding.
  EXPECT_EQ(w.FindControl("app_label")->GetPos(), (ui::Rect{280, 126, 384, 230}));
  EXPECT_EQ(w.FindControl("install_btn")->GetPos(), (ui::Rect{258, 308, 406, 350}));
  ASSERT_TRUE(headless::RenderToPng(w, CardPath("start_card_app"), true));
  EXPECT_GT(Count(w, w.FindControl("app_install_name_label")->GetPos(), Dark), 60);
  // The button's text moves right of the mark at its left.
  ui::detail::TextFit fit = ui::detail::MeasureText(w, *w.Find<ui::Label>("install_btn"));
  // The ink must start more than 42 pixels right of the button's left edge at 258.
  EXPECT_GT(fit.ink.left, 258 + 42);
}

TEST_F(SkinTest, CustomInstallCardFitsTheTallerWindow) {
  // The window's height for each choice of rows: each hidden row, the space info or the options,
  // takes 16 pixels off 596.
  struct Case {
    const char* name;
    bool space;    // disk_space_required is not 0
    bool options;  // no control flag 2
    int height;
  } cases[] = {
      {"custom_card", true, true, 596},
      {"custom_card_no_space", false, true, 580},
      {"custom_card_no_options", true, false, 580},
      {"custom_card_neither", false, false, 564},
  };
  for (const auto& c : cases) {
    TestWindow w("morvane_install", kMainLayout);
    ASSERT_TRUE(w.Create(0, "维创拾光盒"));
    InitLikeTheWindow(w);
    ShowCustomCard(w);
    // The rows are set before the resize, then the height is checked, so ExpectNothingCut sees the
    // layout the window would show.
    w.FindControl("space_info_layout")->SetVisible(c.space);
    w.FindControl("options_panel")->SetVisible(c.options);
    w.ResizeClient(664, c.height);
    EXPECT_EQ(w.GetHeight(), c.height) << c.name;
    ExpectNothingCut(w, c.name);
    ASSERT_TRUE(headless::RenderToPng(w, CardPath(c.name), true));
    // The folder, the disk kind and the button sit in the edit field.
    ui::Rect edit = w.FindControl("install_path_edit")->GetPos();
    // The 600-pixel edit is centred: (664 - 600) / 2 = 32.
    EXPECT_EQ(edit.left, 32) << c.name;
    // The floating button and disk label keep the layout's x values while their y follows the
    // edit's top, so they stay inside the edit at every height.
    EXPECT_EQ(w.FindControl("browse_btn")->GetPos(), (ui::Rect{558, edit.top + 2, 630, edit.top + 30})) << c.name;
    EXPECT_EQ(w.FindControl("disk_label")->GetPos(), (ui::Rect{48, edit.top + 6, 88, edit.top + 28})) << c.name;
    // The path text is drawn dark inside the edit's text box.
    EXPECT_GT(Count(w, ui::detail::MeasureText(w, *w.Find<ui::Label>("install_path_edit")).box, Dark), 60) << c.name;
    // The options: box ticked, text beside it; a click on the text unticks.
    if (c.options) {
      ui::Rect opt = w.FindControl("desktop_link_option")->GetPos();
      // (12, 15) lies in the tick box and the text starts 22 pixels in; after a headless click on
      // the option the box is unticked and the same point is white.
      EXPECT_TRUE(Bluish(Pixel(w, opt.left + 12, opt.top + 15))) << c.name;
      EXPECT_GT(Count(w, ui::Rect{opt.left + 22, opt.top, opt.right, opt.bottom}, Dark), 60) << c.name;
      ASSERT_TRUE(headless::Click(w.GetHWND(), "desktop_link_option"));
      EXPECT_FALSE(w.Find<ui::Option>("desktop_link_option")->IsSelected());
      EXPECT_TRUE(White(Pixel(w, opt.left + 12, opt.top + 15))) << c.name;
    }
    // Back to the start card: the window is as it was.
    w.ResizeClient(664, 480);
    w.FindControl("custom_install_card")->SetVisible(false);
    ExpectNothingCut(w, std::string(c.name) + " closed");
  }
}

TEST_F(SkinTest, InstallingCardShowsTheCarouselAndTheProgress) {
  TestWindow w("morvane_install", kMainLayout);
  ASSERT_TRUE(w.Create(0, "维创拾光盒"));
  InitLikeTheWindow(w);
  for (int slide = 0; slide < 4; ++slide) {
    ShowInstallingCard(w, slide);
    auto* progress = w.Find<ui::Progress>("installing_progress");
    // Values 10, 35, 60 and 85 for slides 0 to 3, with the percent text to match: slide 1 shows
    // 35.00%.
    progress->SetValue(10 + slide * 25);
    char text[128];
    std::snprintf(text, sizeof text, "%.2f%% 正在下载%s，请稍候...", 10.0 + slide * 25, "拾光盒组件");
    w.FindControl("installing_precent_label")->SetText(text);
    ExpectNothingCut(w, "installing card " + std::to_string(slide));
    ASSERT_TRUE(headless::RenderToPng(w, CardPath("installing_card_" + std::to_string(slide)), true));
    // The progress bar: blue up to the value, grey after it.
    ui::Rect bar = progress->GetPos();
    // The 600 by 6 bar spans 32 to 632 and rows 419 to 425; 422 is its middle row.
    EXPECT_EQ(bar, (ui::Rect{32, 419, 632, 425}));
    // The filled end: for slide 1, 32 + 600 * 35 / 100 = 242, so x 238 must be blue and x 246 not.
    int filled = bar.left + 600 * (10 + slide * 25) / 100;
    EXPECT_TRUE(Bluish(Pixel(w, filled - 4, 422))) << slide;
    EXPECT_FALSE(Bluish(Pixel(w, filled + 4, 422))) << slide;
    // The current dot is the dark one.
    ui::Rect dot = w.FindControl("carousel_" + std::to_string(slide) + "_btn")->GetPos();
    // (6, 6) is the middle of the 12-pixel dot.
    EXPECT_TRUE(Bluish(Pixel(w, dot.left + 6, dot.top + 6))) << slide;
    EXPECT_GT(Count(w, w.FindControl("installing_precent_label")->GetPos(), Dark), 80) << slide;
  }
  // The dots are centred under the picture.
  EXPECT_EQ(w.FindControl("carousel_0_btn")->GetPos(), (ui::Rect{296, 332, 308, 344}));
  // Four 12-pixel dots with 8-pixel gaps span 296 to 368, 72 pixels, centred on 332, half the
  // window's width.
  EXPECT_EQ(w.FindControl("carousel_3_btn")->GetPos(), (ui::Rect{356, 332, 368, 344}));

  // A failure: the text turns red, the longest of the failure texts fits.
  auto* label = w.Find<ui::Label>("installing_precent_label");
  label->SetText("网络下载失败，请检查网络后重新安装");
  // 0xFFFF0055 has red 255 and green 0, which the count below takes as red text (red above 200,
  // green under 150).
  label->SetTextColor(0xFFFF0055);
  ExpectNothingCut(w, "installing card failed");
  ASSERT_TRUE(headless::RenderToPng(w, CardPath("installing_card_failed"), true));
  EXPECT_GT(Count(w, label->GetPos(), [](uint32_t p) { return Channel(p, 16) > 200 && Channel(p, 8) < 150; }), 60);
  // The ARM brand hint fits as well.
  w.FindControl("installing_brand_hint")->SetText("维创移动应用引擎｜Powered by Ardentis® X Series");
  // The other brand hint, checked for fit only, with no rendering.
  ExpectNothingCut(w, "installing card on ARM");
}

// Two buttons, one, or none (box_refused): an empty text hides its button.
TEST_F(SkinTest, MessageBoxesRenderWithOneOrTwoButtons) {
  struct Case {
    const char* name;
    const char* title;
    const char* text;
    const char* confirm;
    const char* cancel;
  } cases[] = {
      {"box_quit", "退出安装", "确定要退出安装维创拾光盒程序吗？", "退出", "取消"},
      {"box_other_installer", "下载提示", "检测到有另一安装进程运行中。", "确认", ""},
      {"box_not_ntfs", "安装建议",
       "该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）", "确定", ""},
      {"box_app_failed", "星河远航安装失败", "请重新安装，错误码-2147012889", "取消安装", ""},
      {"box_refused", "环境检测不支持", "当前设备无法运行软件，期待您再次回来", "", ""},
  };
  for (const auto& c : cases) {
    TestWindow w("morvane_install_messagebox", kBoxLayout);
    ASSERT_TRUE(w.Create(0, "维创拾光盒"));
    // As the box's show function sets it up.
    w.FindControl("title_label")->SetText(c.title);
    w.FindControl("content_label")->SetText(c.text);
    w.FindControl("confirm_btn")->SetText(c.confirm);
    w.FindControl("confirm_btn")->SetVisible(*c.confirm != 0);
    w.FindControl("cancel_btn")->SetText(c.cancel);
    if (*c.cancel == 0) {
      w.FindControl("cancel_btn")->SetVisible(false);
      // With one button, confirm's left padding grows from 86 to 196, moving it 110 pixels: its
      // left edge goes from 212 to 322, as checked below.
      w.FindControl("confirm_btn")->SetPadding(ui::Rect{196, 0, 0, 0});
    }
    ExpectNothingCut(w, c.name);
    ASSERT_TRUE(headless::RenderToPng(w, CardPath(c.name), true));
    EXPECT_GT(Count(w, w.FindControl("title_label")->GetPos(), Dark), 100) << c.name;
    EXPECT_GT(Count(w, w.FindControl("content_label")->GetPos(), Dark), 60) << c.name;
    if (*c.confirm) {
      ui::Rect b = w.FindControl("confirm_btn")->GetPos();
      EXPECT_TRUE(Bluish(Pixel(w, b.left + 8, b.top + 20))) << c.name;
      EXPECT_GT(Count(w, b, White), 20) << c.name;
      EXPECT_EQ(b.left, *c.cancel ? 212 : 322) << c.name;
    }
  }
}

TEST_F(SkinTest, FeedbackBoxRenders) {
  TestWindow w("morvane_install_feedback_box", kFeedbackLayout);
  ASSERT_TRUE(w.Create(0, "维创拾光盒"));
  ExpectNothingCut(w, "feedback box");
  ASSERT_TRUE(headless::RenderToPng(w, CardPath("feedback_box"), true));
  // The long text of the feedback box must be drawn, more than 300 dark pixels; the diagnosis
  // option is ticked in the layout, so its box is blue.
  EXPECT_GT(Count(w, w.FindControl("content_label")->GetPos(), Dark), 300);
  ui::Rect opt = w.FindControl("diagnosis_option")->GetPos();
  EXPECT_TRUE(Bluish(Pixel(w, opt.left + 12, opt.top + 12)));
  EXPECT_GT(Count(w, w.FindControl("diagnosis_label")->GetPos(), Dark), 60);
  // The forum button's right edge at 452 leaves 22 pixels to the 474-pixel window's edge.
  EXPECT_EQ(w.FindControl("forum_btn")->GetPos().right, 452);
}

// Each card is set up as the window shows it, and each control the window reacts to is clicked by
// name through the headless backend; the window must count exactly one click for it.
TEST_F(SkinTest, EveryControlTheWindowsReactToTakesAClickOnItsCard) {
  struct Card {
    const char* layout;
    std::function<void(TestWindow&)> show;
    std::vector<const char*> clickable;
  } cards[] = {
      {kMainLayout,
       [](TestWindow& w) {
         InitLikeTheWindow(w);
         EnableMainButton(w, false);
       },
       {"mini_btn", "close_btn", "install_btn", "authorize_option", "agreement_label", "policy_label", "expand_btn",
        "expand_label"}},
      {kMainLayout,
       [](TestWindow& w) {
         InitLikeTheWindow(w);
         ShowCustomCard(w);
       },
       {"expand_btn", "expand_label", "browse_btn", "start_menu_option", "desktop_link_option", "auto_start_option"}},
      {kMainLayout,
       [](TestWindow& w) {
         InitLikeTheWindow(w);
         ShowInstallingCard(w, 0);
       },
       {"mini_btn", "close_btn", "carousel_0_btn", "carousel_1_btn", "carousel_2_btn", "carousel_3_btn", "feedback_icon",
        "feedback_label"}},
      {kBoxLayout,
       [](TestWindow& w) {
         w.FindControl("confirm_btn")->SetText("退出");
         w.FindControl("cancel_btn")->SetText("取消");
       },
       {"close_btn", "confirm_btn", "cancel_btn", "feedback_icon", "feedback_label"}},
      {kFeedbackLayout, [](TestWindow&) {}, {"close_btn", "joinkvx_btn", "forum_btn", "diagnosis_option"}},
  };
  for (const auto& card : cards) {
    // A new window per card, so counts and state from one card do not reach the next.
    TestWindow w("skin_click_test", card.layout);
    ASSERT_TRUE(w.Create(0, "t"));
    card.show(w);
    for (const char* name : card.clickable) {
      // Click reports whether a click was made; Count then gives how many click notices named that
      // control.
      EXPECT_TRUE(headless::Click(w.GetHWND(), name)) << card.layout << ": " << name;
      EXPECT_EQ(w.Count("click", name), 1) << card.layout << ": " << name;
    }
  }
}

}  // namespace
