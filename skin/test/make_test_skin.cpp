// Build-time tool: makes the test skin zip from the layouts beside this file and images
// painted here (plain colour fields, so tests can check pixels at computed positions).
// Usage: uikit_make_test_skin <layout folder> <output zip>   (host paths)
#include <cairo.h>

#include <cstdio>
#include <string>
#include <vector>

#include "skin/skin_zip.h"

namespace {

// A picture of filled rectangles {x, y, w, h, rgb}.
struct Fill {
  int x, y, w, h;
  uint32_t rgb;
};
std::string FillsPng(int w, int h, const std::vector<Fill>& fills) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  for (const auto& f : fills) {
    cairo_set_source_rgb(cr, ((f.rgb >> 16) & 0xFF) / 255.0, ((f.rgb >> 8) & 0xFF) / 255.0, (f.rgb & 0xFF) / 255.0);
    cairo_rectangle(cr, f.x, f.y, f.w, f.h);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  std::string out = skin_zip::PngBytes(s);
  cairo_surface_destroy(s);
  return out;
}

std::string SolidPng(int w, int h, uint32_t rgb) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out = skin_zip::PngBytes(s);
  cairo_surface_destroy(s);
  return out;
}

void Put16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// An icon file with one image: PNG data, or a 32-bit bitmap with its mask.
std::string Icon(int size, uint32_t rgb, bool png) {
  std::string image;
  if (png) {
    image = SolidPng(size, size, rgb);
  } else {
    Put32(image, 40);
    Put32(image, size);
    Put32(image, size * 2);  // colour rows plus mask rows
    Put16(image, 1);
    Put16(image, 32);
    Put32(image, 0);
    Put32(image, 0);
    for (int i = 0; i < 4; ++i) Put32(image, 0);
    for (int i = 0; i < size * size; ++i) Put32(image, 0xFF000000u | rgb);  // BGRA little-endian
    image.append(static_cast<size_t>(((size + 31) / 32) * 4 * size), '\0');
  }
  std::string ico;
  Put16(ico, 0);
  Put16(ico, 1);
  Put16(ico, 1);
  ico.push_back(static_cast<char>(size));
  ico.push_back(static_cast<char>(size));
  ico.push_back(0);
  ico.push_back(0);
  Put16(ico, 1);
  Put16(ico, 32);
  Put32(ico, static_cast<uint32_t>(image.size()));
  Put32(ico, 22);
  return ico + image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <layout folder> <output zip>\n", argv[0]);
    return 2;
  }
  skin_zip::Entries entries;
  // Colours the tests look for; keep in step with tests/uikit/test_window.h.
  entries.emplace_back("img/bkg.png", SolidPng(8, 8, 0xF0F0F0));
  entries.emplace_back("img/close_btn.png", SolidPng(16, 16, 0xE04040));
  entries.emplace_back("img/btn_normal.png", SolidPng(12, 4, 0x339933));
  entries.emplace_back("img/btn_hot.png", SolidPng(12, 4, 0xFFA500));
  entries.emplace_back("img/btn_pushed.png", SolidPng(12, 4, 0x800080));
  entries.emplace_back("img/btn_disabled.png", SolidPng(12, 4, 0x999999));
  entries.emplace_back("img/opt_normal.png", SolidPng(16, 16, 0xCCCCCC));
  entries.emplace_back("img/opt_selected.png", SolidPng(16, 16, 0x008000));
  entries.emplace_back("img/progress_bk.png", SolidPng(10, 8, 0xDDDDDD));
  entries.emplace_back("img/progress_fore.png", SolidPng(10, 8, 0x0066FF));
  entries.emplace_back("img/icon.png", SolidPng(32, 32, 0x336699));
  entries.emplace_back("img/Mixed_Case.PNG", SolidPng(4, 4, 0x123456));
  entries.emplace_back("img/app_png.ico", Icon(32, 0x336699, true));
  entries.emplace_back("img/app_bmp.ico", Icon(16, 0x996633, false));
  // Two 16 x 16 pictures side by side, and a 12 x 12 frame: a 4-pixel border round a centre.
  entries.emplace_back("img/sprite.png", FillsPng(32, 16, {{0, 0, 16, 16, 0xFF0000}, {16, 0, 16, 16, 0x0000FF}}));
  entries.emplace_back("img/frame9.png", FillsPng(12, 12, {{0, 0, 12, 12, 0x804000}, {4, 4, 4, 4, 0x00FFFF}}));

  if (!skin_zip::AddLayouts(argv[1], &entries)) return 1;
  return skin_zip::WriteZip(entries, argv[2]) ? 0 : 1;
}
