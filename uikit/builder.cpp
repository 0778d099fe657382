// Builds a window's control tree from its XML layout:
//
//   <Window size="w,h" caption="l,t,r,b" roundcorner="w,h" shadowsize="n" ...>
//     <Font id="0" name="..." size="16" bold="true"/>
//     <VerticalLayout name="..." ...> ... </VerticalLayout>
//   </Window>
//
// Element names are control kinds (controls.h); attributes are applied in document order.
// Whatever the kit does not understand (an element, an attribute, a value) is skipped and
// logged once, so a typo in a skin shows in the log instead of silently changing the look.
#include <pugixml.hpp>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>

#include "uikit/app.h"
#include "uikit/detail.h"

namespace ui {

namespace {
std::mutex g_log_mu;
std::function<void(const std::string&)> g_log_sink;  // guarded by g_log_mu
std::set<std::string> g_logged;                       // guarded by g_log_mu
}  // namespace

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_log_mu);
  g_log_sink = std::move(sink);
}

namespace detail {

// The sink is copied under the lock and called after the lock is released, so a slow sink does not
// block SetLogSink or LogOnce on other threads. With no sink set, the line goes to standard error
// with a uikit: prefix.
void Log(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(g_log_mu);
    sink = g_log_sink;
  }
  if (sink) sink(line);
  else std::fprintf(stderr, "uikit: %s\n", line.c_str());
}

// Only the key decides whether the line is written: a second call with the same key returns
// silently even when its text differs. The lock is released before Log because Log takes the same
// non-recursive mutex and would otherwise deadlock.
void LogOnce(const std::string& key, const std::string& line) {
  {
    std::lock_guard lock(g_log_mu);
    if (!g_logged.insert(key).second) return;
  }
  Log(line);
}

namespace {

// Reads "w,h" split at the first comma, e.g. "400,300" gives {400,300}. With no comma, a part that
// does not parse or a negative number, it returns false and leaves *out as it was.
bool ParseSize(std::string_view s, Size* out) {
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  auto a = s.substr(0, comma), b = s.substr(comma + 1);
  int w = 0, h = 0;
  if (std::from_chars(a.data(), a.data() + a.size(), w).ec != std::errc() ||
      std::from_chars(b.data(), b.data() + b.size(), h).ec != std::errc() || w < 0 || h < 0)
    return false;
  *out = Size{w, h};
  return true;
}

// The whole text must be the number: "12" gives 12, while "12px", "" and "-1" return false with
// *out untouched.
bool ParseNonNegative(std::string_view s, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return false;
  *out = v;
  return true;
}

bool ParseBool(std::string_view s, bool* out) {
  if (s != "true" && s != "false") return false;
  *out = s == "true";
  return true;
}

// Carries what every step of one build needs: the layout's file name, used in log lines and
// once-keys, and the window each new control is attached to. It refers to the caller's string, so
// it lives only inside BuildLayout.
struct Builder {
  const std::string& file;
  WindowImplBase* window;

  // The once-key is file, element kind and attribute name. A bad "width" on many Buttons of one
  // skin is therefore logged once, showing the value and control name of the first one met.
  void Skipped(std::string_view element, std::string_view name, const pugi::xml_attribute& attr) {
    std::string where = "<" + std::string(element) + (name.empty() ? "" : " name=\"" + std::string(name) + "\"") + ">";
    LogOnce(file + "|" + std::string(element) + "|" + attr.name(),
            "layout \"" + file + "\": " + where + " attribute " + attr.name() + "=\"" + attr.value() +
                "\" is unknown or malformed; skipped");
  }

  // Returns false both for a name it does not know and for a value that fails to parse. The
  // parsers write only on success, so a bad value keeps the Layout default.
  bool ApplyWindowAttribute(std::string_view name, std::string_view value, Layout* out) {
    if (name == "size") return ParseSize(value, &out->size);
    if (name == "caption") return ParseRect(value, &out->caption);
    if (name == "roundcorner") return ParseSize(value, &out->frame.round_corner);
    if (name == "shadowsize") return ParseNonNegative(value, &out->frame.shadow_size);
    if (name == "shadowcolor") return ParseColor(value, &out->frame.shadow_color);
    if (name == "bktrans") return ParseBool(value, &out->frame.transparent);
    if (name == "mininfo") return ParseSize(value, &out->frame.min_size);
    if (name == "maxinfo") return ParseSize(value, &out->frame.max_size);
    return false;
  }

  // A font without an id is appended at the end of the list. An id from 0 to 255 puts it at that
  // index, growing the list with default fonts in between and replacing any earlier font with that
  // id. For example, on an empty list id="3" gives four entries, and a following font without an
  // id lands at index 4. Bad attributes are logged, but the font is still stored.
  void AddFont(const pugi::xml_node& node, std::vector<FontSpec>* fonts) {
    size_t id = fonts->size();
    FontSpec f;
    for (const auto& attr : node.attributes()) {
      std::string_view name = attr.name(), value = attr.value();
      int n = 0;
      bool ok = true;
      if (name == "id") {
        ok = ParseNonNegative(value, &n) && n <= 255;
        if (ok) id = static_cast<size_t>(n);
      } else if (name == "name") {
        f.face = std::string(value);
      } else if (name == "size") {
        ok = ParseNonNegative(value, &n) && n > 0;
        if (ok) f.size_px = n;
      } else if (name == "bold") ok = ParseBool(value, &f.bold);
      else if (name == "italic") ok = ParseBool(value, &f.italic);
      else if (name == "underline") ok = ParseBool(value, &f.underline);
      else ok = false;
      if (!ok) Skipped("Font", "", attr);
    }
    if (fonts->size() <= id) fonts->resize(id + 1);
    (*fonts)[id] = f;
  }

  std::unique_ptr<Control> Node(const pugi::xml_node& node, Container* parent) {
    auto control = CreateControl(node.name());
    if (!control) {
      LogOnce(file + "|<" + node.name() + ">",
              "layout \"" + file + "\": element <" + node.name() + "> is unknown; skipped with its children");
      return nullptr;
    }
    // The control is attached before its attributes are applied, so the setters' repaint and
    // relayout requests already reach the window.
    control->Attach(window, parent);
    for (const auto& attr : node.attributes()) {
      std::string_view name = attr.name();
      bool ok = control->SetAttribute(name, attr.value());
      ImageSpec placement;
      // An image attribute the control accepted is also checked as an image description. A
      // malformed one is logged, but the value already set on the control stays, and the parsed
      // placement is discarded.
      if (ok && name.ends_with("image")) ok = ParseImageSpec(attr.value(), &placement);
      if (!ok) Skipped(node.name(), control->GetName(), attr);
    }
    if (auto* container = dynamic_cast<Container*>(control.get())) {
      for (const auto& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (auto c = Node(child, container)) container->Add(std::move(c));
      }
    } else if (node.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
      LogOnce(file + "|children|" + node.name(), "layout \"" + file + "\": <" + node.name() +
                                                     "> holds no controls; its children are skipped");
    }
    return control;
  }
};

}  // namespace

// Window attributes are applied first, then the children in order, so Font elements may come
// before or after the root control. Returns true only when a root control was built; on malformed
// XML or a missing <Window>, the Layout is left empty.
bool BuildLayout(const std::string& xml, const std::string& file, WindowImplBase* window, Layout* out) {
  *out = Layout{};
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    Log("layout \"" + file + "\" is not well-formed XML");
    return false;
  }
  pugi::xml_node win = doc.child("Window");
  if (!win) {
    Log("layout \"" + file + "\" has no <Window> element");
    return false;
  }
  Builder b{file, window};
  for (const auto& attr : win.attributes())
    if (!b.ApplyWindowAttribute(attr.name(), attr.value(), out)) b.Skipped("Window", "", attr);
  for (const auto& node : win.children()) {
    if (node.type() != pugi::node_element) continue;
    if (std::string_view(node.name()) == "Font") {
      b.AddFont(node, &out->fonts);
    } else if (!out->root) {
      // An unknown first element yields no root, so the next non-Font element is tried as the root
      // instead.
      out->root = b.Node(node, nullptr);
    } else {
      LogOnce(file + "|second root", "layout \"" + file + "\": only the first control under <Window> is used");
    }
  }
  return out->root != nullptr;
}

}  // namespace detail
}  // namespace ui
