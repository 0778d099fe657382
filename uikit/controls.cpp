/*
 * Implements the control kinds and the attribute parsers they share. The builder makes each
 * control with CreateControl, attaches it, then passes every attribute to SetAttribute: a subclass
 * tries its own names first and hands the rest to its base, Control last, and false means unknown
 * or malformed. Setters that change only the look request a repaint with Invalidate, while those
 * that change sizes or positions request a new layout with NeedUpdate. Container::SetPos lays out
 * the children by calling their SetPos, and GetPos runs any pending layout first.
 */
#include "uikit/controls.h"

#include <algorithm>
#include <charconv>

#include "uikit/window.h"

namespace ui {

namespace {

// Only spaces may surround the number, and the rest must be the whole number: " 12 " gives 12,
// while "" fails. For "12a", from_chars has already written 12 into *out before false is returned,
// so callers parse into a local.
bool ParseInt(std::string_view s, int* out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseBool(std::string_view s, bool* out) {
  if (s == "true") {
    *out = true;
    return true;
  }
  if (s == "false") {
    *out = false;
    return true;
  }
  return false;
}

// The same words serve both axes, so "top" and "left" both mean start.
bool ParseAlign(std::string_view s, Align* out) {
  if (s == "left" || s == "top") *out = Align::kStart;
  else if (s == "center" || s == "centre") *out = Align::kCenter;
  else if (s == "right" || s == "bottom") *out = Align::kEnd;
  else return false;
  return true;
}

// Gives the offset of an item inside free space; e.g. 11 pixels centred gives 5. When the item
// does not fit, it starts at the beginning and overflows past the end.
int AlignOffset(Align a, int free_space) {
  if (free_space <= 0) return 0;
  if (a == Align::kCenter) return free_space / 2;
  if (a == Align::kEnd) return free_space;
  return 0;
}

}  // namespace

// Colours are ARGB: an optional # or 0x prefix, then 8 hex digits taken as they are, or 6 digits
// that get an opaque alpha, e.g. "#FF8000" gives 0xFFFF8000. Any other length fails.
bool ParseColor(std::string_view text, uint32_t* out) {
  if (text.starts_with("#")) text.remove_prefix(1);
  else if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() != 8 && text.size() != 6) return false;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return false;
  if (text.size() == 6) v |= 0xFF000000u;
  *out = v;
  return true;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool IsKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when `s` opens with key='... or key="...: a description, not a plain name.
bool LooksLikeDescription(std::string_view s) {
  // Only spaces may surround the '='. For example, "file='a.png'" is a description, while "a.png"
  // or "x=1" is taken as a plain file name.
  size_t i = 0;
  while (i < s.size() && IsKeyChar(s[i])) ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size() || s[i] != '=') return false;
  ++i;
  while (i < s.size() && s[i] == ' ') ++i;
  return i < s.size() && (s[i] == '\'' || s[i] == '"');
}

}  // namespace

// A plain name becomes the file and always succeeds, even when empty. A description is a run of
// key='value' pairs separated by any whitespace or none; a value ends at the next quote of its own
// kind. An unknown key or a bad value fails the whole spec, a repeated key keeps its last value,
// and success needs a non-empty file, e.g. "file='b.png' corner='4,4,4,4' fade='128'".
bool ParseImageSpec(std::string_view text, ImageSpec* out) {
  *out = ImageSpec{};
  text = Trim(text);
  if (!LooksLikeDescription(text)) {
    out->file = std::string(text);
    return true;
  }
  bool has_file = false;
  while (!(text = Trim(text)).empty()) {
    size_t k = 0;
    while (k < text.size() && IsKeyChar(text[k])) ++k;
    std::string_view key = text.substr(0, k);
    text.remove_prefix(k);
    text = Trim(text);
    if (key.empty() || text.empty() || text.front() != '=') return false;
    text = Trim(text.substr(1));
    if (text.empty() || (text.front() != '\'' && text.front() != '"')) return false;
    const char quote = text.front();
    size_t end = text.find(quote, 1);
    if (end == std::string_view::npos) return false;
    std::string_view value = text.substr(1, end - 1);
    text.remove_prefix(end + 1);
    Rect r;
    int n = 0;
    if (key == "file") {
      out->file = std::string(value);
      has_file = !value.empty();
    } else if (key == "dest" && ParseRect(value, &r)) {
      out->dest = r;
    } else if (key == "source" && ParseRect(value, &r)) {
      out->source = r;
    } else if (key == "corner" && ParseRect(value, &r) && r.left >= 0 && r.top >= 0 &&
               r.right >= 0 && r.bottom >= 0) {
      out->corner = r;
    } else if (key == "fade" && ParseInt(value, &n) && n >= 0 && n <= 255) {
      out->fade = n;
    } else {
      return false;
    }
  }
  return has_file;
}

// Takes exactly four comma-separated integers, each with optional spaces: "0, 0, 10, 20" works,
// while three or five parts fail. *out is written only when all four parse.
bool ParseRect(std::string_view text, Rect* out) {
  int v[4];
  for (int i = 0; i < 4; ++i) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    if (!ParseInt(part, &v[i])) return false;
    if (i < 3) {
      if (comma == std::string_view::npos) return false;
      text.remove_prefix(comma + 1);
    } else if (comma != std::string_view::npos) {
      return false;
    }
  }
  *out = Rect{v[0], v[1], v[2], v[3]};
  return true;
}

// ---------------------------------------------------------------- Control

bool Control::IsVisible() const {
  // A control is visible only when it and every ancestor are; the flow layout below checks
  // IsOwnVisible instead.
  for (const Control* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  // Hiding resets hot and pushed only on this control itself, not on buttons inside a hidden
  // container. Visibility changes the space children take, hence a relayout rather than a repaint.
  if (!visible) {
    // A hidden button can no longer be under the pointer or pressed.
    if (auto* b = dynamic_cast<Button*>(this)) {
      b->SetHot(false);
      b->SetPushed(false);
    }
  }
  NeedUpdate();
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

void Control::SetFixedWidth(int w) {
  // A negative size is stored as 0, which the flow layout treats as no fixed size: the child then
  // takes a share of the free space.
  fixed_width_ = std::max(0, w);
  NeedUpdate();
}
void Control::SetFixedHeight(int h) {
  fixed_height_ = std::max(0, h);
  NeedUpdate();
}
void Control::SetPadding(const Rect& padding) {
  padding_ = padding;
  NeedUpdate();
}
void Control::SetFloat(bool f) {
  float_ = f;
  NeedUpdate();
}
void Control::SetFloatPos(const Rect& pos) {
  float_pos_ = pos;
  NeedUpdate();
}
void Control::SetBkImage(std::string image) {
  bk_image_ = std::move(image);
  Invalidate();
}
void Control::SetBkColor(uint32_t argb) {
  bk_color_ = argb;
  Invalidate();
}
void Control::SetText(std::string text) {
  text_ = std::move(text);
  Invalidate();
}

Rect Control::GetPos() const {
  // A pending relayout runs first so the rectangle is current; a control with no window returns
  // whatever rectangle it last had.
  if (window_) window_->EnsureLayout();
  return pos_;
}

void Control::Attach(WindowImplBase* window, Container* parent) {
  window_ = window;
  parent_ = parent;
}

// Without a window both requests are dropped, which is why the builder attaches a control before
// applying its attributes.
void Control::Invalidate() {
  if (window_) window_->Invalidate();
}
void Control::NeedUpdate() {
  if (window_) window_->NeedUpdate();
}

// Returns false for an unknown name or a value that fails to parse, so the builder can log it;
// subclasses check their own names first and fall back here.
bool Control::SetAttribute(std::string_view name, std::string_view value) {
  int n = 0;
  bool b = false;
  Rect r;
  uint32_t c = 0;
  if (name == "name") SetName(std::string(value));
  else if (name == "width" && ParseInt(value, &n)) SetFixedWidth(n);
  else if (name == "height" && ParseInt(value, &n)) SetFixedHeight(n);
  else if (name == "padding" && ParseRect(value, &r)) SetPadding(r);
  else if (name == "float" && ParseBool(value, &b)) SetFloat(b);
  else if (name == "pos" && ParseRect(value, &r)) {
    // pos places a floating control and, where no width or height was set earlier, sizes it too:
    // pos="10,10,110,40" gives 100 by 30. A width set after pos overrides that size, while one set
    // before it is kept.
    SetFloatPos(r);
    if (fixed_width_ == 0) fixed_width_ = r.Width();
    if (fixed_height_ == 0) fixed_height_ = r.Height();
  } else if (name == "visible" && ParseBool(value, &b)) SetVisible(b);
  else if (name == "enabled" && ParseBool(value, &b)) SetEnabled(b);
  else if (name == "bkimage") SetBkImage(std::string(value));
  else if (name == "bkcolor" && ParseColor(value, &c)) SetBkColor(c);
  else if (name == "text") SetText(std::string(value));
  else return false;
  return true;
}

// ---------------------------------------------------------------- Container

void Container::Add(std::unique_ptr<Control> child) {
  child->Attach(GetWindow(), this);
  children_.push_back(std::move(child));
  NeedUpdate();
}

void Container::SetChildAlign(Align a) {
  child_align_ = a;
  NeedUpdate();
}
void Container::SetChildVAlign(Align a) {
  child_valign_ = a;
  NeedUpdate();
}

bool Container::SetAttribute(std::string_view name, std::string_view value) {
  Align a;
  if (name == "childalign" && ParseAlign(value, &a)) SetChildAlign(a);
  else if (name == "childvalign" && ParseAlign(value, &a)) SetChildVAlign(a);
  else return Control::SetAttribute(name, value);
  return true;
}

// Flowing children are placed first, then each floating child at its pos offset from the
// container's top-left corner, ignoring padding and alignment. For example, a container at
// (100,50) with pos 10,10,110,40 gives 110,60,210,90.
void Container::SetPos(const Rect& rc) {
  Control::SetPos(rc);
  LayoutFlow(rc);
  for (auto& child : children_) {
    if (!child->IsFloat()) continue;
    Rect fp = child->GetFloatPos();
    child->SetPos(Rect{rc.left + fp.left, rc.top + fp.top, rc.left + fp.right, rc.top + fp.bottom});
  }
}

void Container::LayoutFlow(const Rect& rc) { LayoutVertical(rc); }

namespace {

// One axis of a flow: "along" is the direction children follow each other, "across" the
// other one.
struct Axis {
  bool vertical;
  int Start(const Rect& r) const { return vertical ? r.top : r.left; }
  int Length(const Rect& r) const { return vertical ? r.Height() : r.Width(); }
  int CrossStart(const Rect& r) const { return vertical ? r.left : r.top; }
  int CrossLength(const Rect& r) const { return vertical ? r.Width() : r.Height(); }
  int Before(const Rect& pad) const { return vertical ? pad.top : pad.left; }
  int After(const Rect& pad) const { return vertical ? pad.bottom : pad.right; }
  int CrossBefore(const Rect& pad) const { return vertical ? pad.left : pad.top; }
  int CrossAfter(const Rect& pad) const { return vertical ? pad.right : pad.bottom; }
  int Fixed(const Control& c) const { return vertical ? c.GetFixedHeight() : c.GetFixedWidth(); }
  int CrossFixed(const Control& c) const { return vertical ? c.GetFixedWidth() : c.GetFixedHeight(); }
  // Builds a rect from along and across coordinates; vertically, Make(30, 5, 40, 100) is
  // {5,30,105,70}.
  Rect Make(int along, int across, int length, int cross_length) const {
    return vertical ? Rect{across, along, across + cross_length, along + length}
                    : Rect{along, across, along + length, across + cross_length};
  }
};

}  // namespace

void Container::LayoutVertical(const Rect& rc) { LayoutAlong(rc, true); }
void Container::LayoutHorizontal(const Rect& rc) { LayoutAlong(rc, false); }

// Children with a fixed size along the flow keep it (also when it does not fit: the
// container clips them); the others share what is left equally. Hidden and floating children
// take no space. Across the flow a child without a fixed size fills the container, one with
// it is placed by the cross alignment. When no child takes a share, the alignment along the
// flow places the whole run in the space left.
void Container::LayoutAlong(const Rect& rc, bool vertical) {
  const Axis axis{vertical};
  const Align along = vertical ? child_valign_ : child_align_;
  const Align across = vertical ? child_align_ : child_valign_;
  int fixed_total = 0;
  int autos = 0;
  for (auto& child : children_) {
    if (!child->IsOwnVisible() || child->IsFloat()) continue;
    Rect p = child->GetPadding();
    fixed_total += axis.Before(p) + axis.After(p);
    if (axis.Fixed(*child) > 0) fixed_total += axis.Fixed(*child);
    else ++autos;
  }
  int rest = std::max(0, axis.Length(rc) - fixed_total);
  // Alignment along the flow matters only when no child takes a share, since shares use up all of
  // rest: with rest 30 and center, the run starts 15 in.
  int pos = axis.Start(rc) + (autos == 0 ? AlignOffset(along, rest) : 0);
  int auto_index = 0;
  for (auto& child : children_) {
    if (child->IsFloat()) continue;
    if (!child->IsOwnVisible()) {
      child->SetPos(axis.Make(pos, axis.CrossStart(rc), 0, 0));
      continue;
    }
    Rect p = child->GetPadding();
    int length = axis.Fixed(*child);
    if (length == 0) {
      // Shares split rest evenly, and the first rest % autos auto children get one extra pixel: 81
      // over two gives 41, then 40.
      length = rest / autos + (auto_index < rest % autos ? 1 : 0);
      ++auto_index;
    }
    // This is the space across minus the child's cross padding. A fixed cross size is used even
    // when larger; AlignOffset then gives 0 and the child overflows.
    int avail = std::max(0, axis.CrossLength(rc) - axis.CrossBefore(p) - axis.CrossAfter(p));
    int cross = axis.CrossFixed(*child) > 0 ? axis.CrossFixed(*child) : avail;
    int cross_pos = axis.CrossStart(rc) + axis.CrossBefore(p) + AlignOffset(across, avail - cross);
    // Padding lies outside the child's rect: pos moves by the before padding, then the child's
    // length, then the after padding.
    pos += axis.Before(p);
    child->SetPos(axis.Make(pos, cross_pos, length, cross));
    pos += length + axis.After(p);
  }
}

// ---------------------------------------------------------------- Label

void Label::SetTextColor(uint32_t argb) {
  text_color_ = argb;
  Invalidate();
}
void Label::SetDisabledTextColor(uint32_t argb) {
  disabled_text_color_ = argb;
  Invalidate();
}
// Label properties only repaint, because the flow layout sizes controls from fixed sizes and
// shares, never from text or font.
void Label::SetFont(int index) {
  font_ = index;
  Invalidate();
}
void Label::SetTextPadding(const Rect& padding) {
  text_padding_ = padding;
  Invalidate();
}
void Label::SetAlign(Align a) {
  align_ = a;
  Invalidate();
}
void Label::SetVAlign(Align a) {
  valign_ = a;
  Invalidate();
}
void Label::SetWordBreak(bool word_break) {
  word_break_ = word_break;
  Invalidate();
}

uint32_t Label::CurrentTextColor() const {
  return IsEnabled() ? text_color_ : disabled_text_color_;
}

bool Label::SetAttribute(std::string_view name, std::string_view value) {
  uint32_t c = 0;
  int n = 0;
  Rect r;
  bool b = false;
  Align a;
  if (name == "textcolor" && ParseColor(value, &c)) SetTextColor(c);
  else if (name == "disabledtextcolor" && ParseColor(value, &c)) SetDisabledTextColor(c);
  else if (name == "font" && ParseInt(value, &n)) SetFont(n);
  else if (name == "textpadding" && ParseRect(value, &r)) SetTextPadding(r);
  else if (name == "align" && ParseAlign(value, &a)) SetAlign(a);
  else if (name == "valign" && ParseAlign(value, &a)) SetVAlign(a);
  else if (name == "wordbreak" && ParseBool(value, &b)) SetWordBreak(b);
  else return Control::SetAttribute(name, value);
  return true;
}

// ---------------------------------------------------------------- Button

void Button::SetNormalImage(std::string image) {
  normal_image_ = std::move(image);
  Invalidate();
}
void Button::SetHotImage(std::string image) {
  hot_image_ = std::move(image);
  Invalidate();
}
void Button::SetPushedImage(std::string image) {
  pushed_image_ = std::move(image);
  Invalidate();
}
void Button::SetDisabledImage(std::string image) {
  disabled_image_ = std::move(image);
  Invalidate();
}
void Button::SetHotTextColor(uint32_t argb) {
  hot_text_color_ = argb;
  Invalidate();
}
void Button::SetPushedTextColor(uint32_t argb) {
  pushed_text_color_ = argb;
  Invalidate();
}
void Button::SetHot(bool hot) {
  if (hot_ == hot) return;
  hot_ = hot;
  Invalidate();
}
void Button::SetPushed(bool pushed) {
  if (pushed_ == pushed) return;
  pushed_ = pushed;
  Invalidate();
}

bool Button::SetAttribute(std::string_view name, std::string_view value) {
  uint32_t c = 0;
  if (name == "normalimage") SetNormalImage(std::string(value));
  else if (name == "hotimage") SetHotImage(std::string(value));
  else if (name == "pushedimage") SetPushedImage(std::string(value));
  else if (name == "disabledimage") SetDisabledImage(std::string(value));
  else if (name == "hottextcolor" && ParseColor(value, &c)) SetHotTextColor(c);
  else if (name == "pushedtextcolor" && ParseColor(value, &c)) SetPushedTextColor(c);
  else return Label::SetAttribute(name, value);
  return true;
}

// Priority runs disabled, pushed, hot, then normal. A hot or pushed colour of 0 counts as unset,
// so fully transparent black cannot be chosen for those states.
uint32_t Button::CurrentTextColor() const {
  if (!IsEnabled()) return GetDisabledTextColor();
  if (pushed_ && pushed_text_color_) return pushed_text_color_;
  if (hot_ && hot_text_color_) return hot_text_color_;
  return GetTextColor();
}

std::string Button::CurrentImage() const {
  // A disabled button falls back to the normal image. A pushed button without a pushed image shows
  // the hot one, so with only normal and hot images set, pressing shows hot.
  if (!IsEnabled()) return disabled_image_.empty() ? normal_image_ : disabled_image_;
  if (pushed_ && !pushed_image_.empty()) return pushed_image_;
  if ((hot_ || pushed_) && !hot_image_.empty()) return hot_image_;
  return normal_image_;
}

void Button::Activate() {
  if (GetWindow()) GetWindow()->SendNotify(this, "click");
}

// ---------------------------------------------------------------- Option

void Option::Selected(bool selected, bool send_notify) {
  // An unchanged selection sends nothing. With send_notify false, as for the layout attribute, the
  // change is silent, so building a window emits no selectchanged.
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  if (send_notify && GetWindow()) GetWindow()->SendNotify(this, "selectchanged");
}

void Option::SetSelectedImage(std::string image) {
  selected_image_ = std::move(image);
  Invalidate();
}

bool Option::SetAttribute(std::string_view name, std::string_view value) {
  bool b = false;
  if (name == "selectedimage") SetSelectedImage(std::string(value));
  else if (name == "selected" && ParseBool(value, &b)) Selected(b, false);
  else return Button::SetAttribute(name, value);
  return true;
}

std::string Option::CurrentImage() const {
  if (selected_ && !selected_image_.empty()) return selected_image_;
  return Button::CurrentImage();
}

void Option::Activate() {
  // The click is announced before the state changes, so a handler reads the old state.
  WindowImplBase* w = GetWindow();
  Button::Activate();
  // The window is taken before the click is sent; if a click handler closed it, the toggle and its
  // selectchanged are skipped.
  if (w && !w->IsOpen()) return;
  Selected(!selected_);
}

// ---------------------------------------------------------------- Edit, Progress

bool Edit::SetAttribute(std::string_view name, std::string_view value) {
  bool b = false;
  if (name == "readonly" && ParseBool(value, &b)) {
    read_only_ = b;
    return true;
  }
  return Label::SetAttribute(name, value);
}

void Progress::SetMinValue(int v) {
  min_ = v;
  Invalidate();
}
void Progress::SetMaxValue(int v) {
  max_ = v;
  Invalidate();
}
void Progress::SetValue(int v) {
  value_ = v;
  Invalidate();
}
void Progress::SetForeImage(std::string image) {
  fore_image_ = std::move(image);
  Invalidate();
}

bool Progress::SetAttribute(std::string_view name, std::string_view value) {
  int n = 0;
  // min, max and value accept any integers, unclamped. hor accepts only "true", so hor="false" is
  // reported as malformed and changes nothing.
  if (name == "min" && ParseInt(value, &n)) SetMinValue(n);
  else if (name == "max" && ParseInt(value, &n)) SetMaxValue(n);
  else if (name == "value" && ParseInt(value, &n)) SetValue(n);
  else if (name == "foreimage") SetForeImage(std::string(value));
  else if (name == "hor") return value == "true";  // only horizontal bars exist
  else return Label::SetAttribute(name, value);
  return true;
}

int Progress::FilledWidth() const {
  Rect rc = GetPos();
  // An empty or inverted range fills nothing, which also keeps the division below from dividing by
  // zero.
  if (max_ <= min_) return 0;
  int v = std::clamp(value_, min_, max_);
  // The product is taken in 64 bits so that width times range cannot overflow int. For example,
  // width 200, range 0..100 and value 30 give 60; value 150 clamps to 100 and gives 200.
  return static_cast<int>(static_cast<int64_t>(rc.Width()) * (v - min_) / (max_ - min_));
}

// Names are matched exactly, with Text as another name for Label and CheckBox for Option. An
// unknown name gives null, and the builder then drops that element together with its children.
std::unique_ptr<Control> CreateControl(std::string_view kind) {
  if (kind == "Control") return std::make_unique<Control>();
  if (kind == "Container") return std::make_unique<Container>();
  if (kind == "VerticalLayout") return std::make_unique<VerticalLayout>();
  if (kind == "HorizontalLayout") return std::make_unique<HorizontalLayout>();
  if (kind == "Label" || kind == "Text") return std::make_unique<Label>();
  if (kind == "Button") return std::make_unique<Button>();
  if (kind == "Option" || kind == "CheckBox") return std::make_unique<Option>();
  if (kind == "Edit") return std::make_unique<Edit>();
  if (kind == "Progress") return std::make_unique<Progress>();
  return nullptr;
}

}  // namespace ui
