// The kit's control tree: containers that lay their children out vertically or horizontally
// (or float them at fixed positions), labels, buttons, options (check boxes), read-only edits
// and horizontal progress bars.
//
// A window owns its tree (built from an XML layout of the skin, builder.h); callers hold plain
// pointers into it, valid while the window object lives. Controls are touched on the UI
// thread only. Every setter marks the window for a new layout and paint; positions are
// computed lazily before the next paint, hit test or render.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class WindowImplBase;
class Container;

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Rect&) const = default;
};

// Colours are 0xAARRGGBB. Layout texts accept "#AARRGGBB", "0xAARRGGBB", "AARRGGBB" and the
// six-digit forms (opaque).
bool ParseColor(std::string_view text, uint32_t* out);
// "l,t,r,b"
bool ParseRect(std::string_view text, Rect* out);

// An image attribute is either a plain name (a skin entry "img/x.png" or an absolute Windows
// path of a file), drawn stretched over the whole control, or a description of key='value'
// pairs, as skins of this kind of kit write them:
//   file='img/opt.png' dest='0,3,16,19' source='0,0,16,16' corner='4,4,4,4' fade='128'
// dest: where inside the control (relative to its top left corner; default the whole
// control); source: the part of the image taken (default all of it); corner: margins of the
// source that keep their size when the rest stretches (nine-part scaling); fade: opacity
// 0-255. Values may be quoted with ' or ".
struct ImageSpec {
  std::string file;
  std::optional<Rect> dest;
  std::optional<Rect> source;
  Rect corner;
  int fade = 255;
};
// False when a description is malformed (unknown key, bad value, no file); an empty text
// gives an empty file and true.
bool ParseImageSpec(std::string_view text, ImageSpec* out);

enum class Align { kStart, kCenter, kEnd };

class Control {
 public:
  Control() = default;
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Kind name as written in layouts ("Button", "VerticalLayout", ...).
  virtual std::string_view Kind() const { return "Control"; }

  const std::string& GetName() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  Container* GetParent() const { return parent_; }
  WindowImplBase* GetWindow() const { return window_; }

  // Visible means this control and every ancestor are visible; hidden controls take no
  // space in their container.
  bool IsVisible() const;
  bool IsOwnVisible() const { return visible_; }
  void SetVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  int GetFixedWidth() const { return fixed_width_; }
  int GetFixedHeight() const { return fixed_height_; }
  void SetFixedWidth(int w);
  void SetFixedHeight(int h);
  // Outer margin: left/right shift and narrow the control across its container, top/bottom
  // add space before/after it along a vertical layout (left/right along a horizontal one).
  Rect GetPadding() const { return padding_; }
  void SetPadding(const Rect& padding);
  // A floating control is placed at `pos` relative to its parent's top left corner and takes
  // no space in the parent's flow.
  bool IsFloat() const { return float_; }
  void SetFloat(bool f);
  void SetFloatPos(const Rect& pos);
  Rect GetFloatPos() const { return float_pos_; }

  // Images take a plain name or a description (ImageSpec).
  const std::string& GetBkImage() const { return bk_image_; }
  void SetBkImage(std::string image);
  uint32_t GetBkColor() const { return bk_color_; }
  void SetBkColor(uint32_t argb);

  const std::string& GetText() const { return text_; }
  void SetText(std::string text);

  // Position in window client coordinates after the last layout.
  Rect GetPos() const;

  // Applies one layout attribute; false when the name is unknown or the value malformed.
  virtual bool SetAttribute(std::string_view name, std::string_view value);

  // Internal: placement by the parent's layout pass and tree wiring.
  virtual void SetPos(const Rect& rc) { pos_ = rc; }
  void Attach(WindowImplBase* window, Container* parent);
  Rect RawPos() const { return pos_; }

 protected:
  void Invalidate();  // repaint only
  void NeedUpdate();  // new layout and repaint

 private:
  std::string name_;
  WindowImplBase* window_ = nullptr;
  Container* parent_ = nullptr;
  bool visible_ = true;
  bool enabled_ = true;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  Rect padding_;
  bool float_ = false;
  Rect float_pos_;
  std::string bk_image_;
  uint32_t bk_color_ = 0;
  std::string text_;
  Rect pos_;
};

class Container : public Control {
 public:
  std::string_view Kind() const override { return "Container"; }
  void Add(std::unique_ptr<Control> child);
  size_t GetCount() const { return children_.size(); }
  Control* GetItemAt(size_t i) const { return i < children_.size() ? children_[i].get() : nullptr; }
  // Horizontal and vertical alignment of the children. Across the flow (childalign in a
  // vertical layout, childvalign in a horizontal one) it places each child narrower or lower
  // than the container; along the flow it places the whole run of children when none of
  // them takes a share of the space left (all have a fixed size along the flow).
  void SetChildAlign(Align a);
  void SetChildVAlign(Align a);
  Align GetChildAlign() const { return child_align_; }
  Align GetChildVAlign() const { return child_valign_; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void SetPos(const Rect& rc) override;

 protected:
  // Lays the flow children out inside `rc`; a plain container stacks them vertically.
  virtual void LayoutFlow(const Rect& rc);
  void LayoutVertical(const Rect& rc);
  void LayoutHorizontal(const Rect& rc);
  void LayoutAlong(const Rect& rc, bool vertical);
  Align child_align_ = Align::kStart;
  Align child_valign_ = Align::kStart;
  std::vector<std::unique_ptr<Control>> children_;
};

class VerticalLayout : public Container {
 public:
  std::string_view Kind() const override { return "VerticalLayout"; }
};

class HorizontalLayout : public Container {
 public:
  std::string_view Kind() const override { return "HorizontalLayout"; }

 protected:
  void LayoutFlow(const Rect& rc) override { LayoutHorizontal(rc); }
};

class Label : public Control {
 public:
  std::string_view Kind() const override { return "Label"; }
  uint32_t GetTextColor() const { return text_color_; }
  void SetTextColor(uint32_t argb);
  uint32_t GetDisabledTextColor() const { return disabled_text_color_; }
  void SetDisabledTextColor(uint32_t argb);
  // Index of a font declared by the window's layout; -1 is the window's default font.
  int GetFont() const { return font_; }
  void SetFont(int index);
  Rect GetTextPadding() const { return text_padding_; }
  void SetTextPadding(const Rect& padding);
  // Text placement inside the text box: labels and edits start at the left, buttons,
  // options and progress bars centre their text; every kind centres it vertically.
  Align GetAlign() const { return align_; }
  Align GetVAlign() const { return valign_; }
  void SetAlign(Align a);
  void SetVAlign(Align a);
  bool IsWordBreak() const { return word_break_; }
  void SetWordBreak(bool word_break);
  bool SetAttribute(std::string_view name, std::string_view value) override;
  // Colour the text is painted in now (state dependent for buttons).
  virtual uint32_t CurrentTextColor() const;

 private:
  uint32_t text_color_ = 0xFF000000;
  uint32_t disabled_text_color_ = 0xFFA7A6AA;
  int font_ = -1;
  Rect text_padding_;
  Align align_ = Align::kStart;
  Align valign_ = Align::kCenter;
  bool word_break_ = false;
};

class Button : public Label {
 public:
  Button() { SetAlign(Align::kCenter); }
  std::string_view Kind() const override { return "Button"; }
  void SetNormalImage(std::string image);
  void SetHotImage(std::string image);
  void SetPushedImage(std::string image);
  void SetDisabledImage(std::string image);
  const std::string& GetNormalImage() const { return normal_image_; }
  const std::string& GetHotImage() const { return hot_image_; }
  const std::string& GetPushedImage() const { return pushed_image_; }
  const std::string& GetDisabledImage() const { return disabled_image_; }
  void SetHotTextColor(uint32_t argb);
  void SetPushedTextColor(uint32_t argb);
  bool SetAttribute(std::string_view name, std::string_view value) override;
  uint32_t CurrentTextColor() const override;
  // Image for the current state ("" when none applies).
  virtual std::string CurrentImage() const;

  // Pointer states, driven by the back end.
  bool IsHot() const { return hot_; }
  bool IsPushed() const { return pushed_; }
  void SetHot(bool hot);
  void SetPushed(bool pushed);
  // A completed click: sends "click" (and for options then toggles).
  virtual void Activate();

 private:
  std::string normal_image_, hot_image_, pushed_image_, disabled_image_;
  uint32_t hot_text_color_ = 0;
  uint32_t pushed_text_color_ = 0;
  bool hot_ = false;
  bool pushed_ = false;
};

// A check box: a click sends "click" first, then toggles and sends "selectchanged".
class Option : public Button {
 public:
  std::string_view Kind() const override { return "Option"; }
  bool IsSelected() const { return selected_; }
  // Changes the state; sends "selectchanged" when it changed and `send_notify` is set.
  void Selected(bool selected, bool send_notify = true);
  void SetSelectedImage(std::string image);
  const std::string& GetSelectedImage() const { return selected_image_; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  std::string CurrentImage() const override;
  void Activate() override;

 private:
  bool selected_ = false;
  std::string selected_image_;
};

// Shows a text in a frame; the kit offers read-only edits only.
class Edit : public Label {
 public:
  std::string_view Kind() const override { return "Edit"; }
  bool IsReadOnly() const { return read_only_; }
  void SetReadOnly(bool r) { read_only_ = r; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

 private:
  bool read_only_ = true;
};

// Horizontal bar: the background image, and the fore image over the left part that the
// value fills.
class Progress : public Label {
 public:
  Progress() { SetAlign(Align::kCenter); }
  std::string_view Kind() const override { return "Progress"; }
  int GetMinValue() const { return min_; }
  int GetMaxValue() const { return max_; }
  int GetValue() const { return value_; }
  void SetMinValue(int v);
  void SetMaxValue(int v);
  void SetValue(int v);
  void SetForeImage(std::string image);
  const std::string& GetForeImage() const { return fore_image_; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  // Width in pixels the fore image covers now.
  int FilledWidth() const;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  std::string fore_image_;
};

// Creates a control for a layout element name; null for an unknown kind.
std::unique_ptr<Control> CreateControl(std::string_view kind);

}  // namespace ui
