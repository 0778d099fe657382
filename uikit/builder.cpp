// Builds a window's control tree from its XML layout:
//
//   <Window size="w,h" caption="l,t,r,b" ...>
//     <Font id="0" name="..." size="16" bold="true"/>
//     <VerticalLayout name="..." ...> ... </VerticalLayout>
//   </Window>
//
// Element names are control kinds (controls.h); attributes are applied in document order.
// Window attributes the kit does not draw (round corners, shadow, size limits) are accepted
// and ignored.
#include <pugixml.hpp>

#include <charconv>

#include "uikit/detail.h"

namespace ui::detail {

namespace {

bool ParseSize(std::string_view s, int* w, int* h) {
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  auto a = s.substr(0, comma), b = s.substr(comma + 1);
  return std::from_chars(a.data(), a.data() + a.size(), *w).ec == std::errc() &&
         std::from_chars(b.data(), b.data() + b.size(), *h).ec == std::errc();
}

std::unique_ptr<Control> BuildNode(const pugi::xml_node& node, WindowImplBase* window,
                                   Container* parent) {
  auto control = CreateControl(node.name());
  if (!control) return nullptr;
  control->Attach(window, parent);
  for (const auto& attr : node.attributes()) control->SetAttribute(attr.name(), attr.value());
  if (auto* container = dynamic_cast<Container*>(control.get())) {
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      auto c = BuildNode(child, window, container);
      if (c) container->Add(std::move(c));
    }
  }
  return control;
}

}  // namespace

bool BuildLayout(const std::string& xml, WindowImplBase* window, std::unique_ptr<Control>* root,
                 std::vector<FontSpec>* fonts, int* width, int* height, Rect* caption) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8))
    return false;
  pugi::xml_node win = doc.child("Window");
  if (!win) return false;
  *width = 0;
  *height = 0;
  ParseSize(win.attribute("size").value(), width, height);
  *caption = Rect{};
  ParseRect(win.attribute("caption").value(), caption);
  fonts->clear();
  for (const auto& node : win.children()) {
    if (node.type() != pugi::node_element) continue;
    std::string_view name = node.name();
    if (name == "Font") {
      size_t id = node.attribute("id").as_uint(fonts->size());
      if (id > 255) continue;
      if (fonts->size() <= id) fonts->resize(id + 1);
      FontSpec& f = (*fonts)[id];
      f.face = node.attribute("name").value();
      f.size_px = node.attribute("size").as_int(12);
      f.bold = node.attribute("bold").as_bool(false);
      f.italic = node.attribute("italic").as_bool(false);
      f.underline = node.attribute("underline").as_bool(false);
    } else if (!*root) {
      *root = BuildNode(node, window, nullptr);
    }
  }
  return *root != nullptr;
}

}  // namespace ui::detail
