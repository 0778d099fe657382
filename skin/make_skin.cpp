// Build-time tool: draws the installer skin's images, adds the layouts beside this file and
// writes the skin zip (resource "ZIPRES" 102 of the installer) and the program's icon.
//   morvane_make_skin <layout folder> <output zip> <output icon> [<folder for the PNGs>]
// (host paths; the last folder, when given, receives every image as a file, to look at).
//
// Every picture is drawn here from shapes and text; none is taken from elsewhere. Sizes are
// those the layouts give the controls, so nothing is stretched at the normal window size.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "skin/skin_zip.h"

// Fontconfig and pango keep process-wide caches that are alive at exit by design.
extern "C" const char* __lsan_default_suppressions() {
  // The sanitizer runtime looks this function up by name. Each "leak:" line is a pattern, and
  // leaks whose stack passes through a matching library are not reported.
  return "leak:libfontconfig\nleak:libpango\nleak:libharfbuzz\nleak:libglib\nleak:libgobject\n";
}

namespace {

// Cairo angles are in radians, so full circles below run from 0 to 2 * kPi.
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- colours and shapes

struct Rgba {
  double r, g, b, a;
};
// Splits 0xRRGGBB into three bytes scaled to 0..1. For 0x1F7BFF, r = 31/255 ≈ 0.12, g = 123/255 ≈
// 0.48 and b = 1. Alpha passes through unchanged and defaults to opaque.
constexpr Rgba Hex(uint32_t rgb, double a = 1.0) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, a};
}

// The product's colours.
constexpr Rgba kBlue = Hex(0x1F7BFF);
constexpr Rgba kBlueLight = Hex(0x4C9BFF);
constexpr Rgba kBlueDark = Hex(0x0F5FE0);
constexpr Rgba kLink = Hex(0x0080FF);
constexpr Rgba kLinkHover = Hex(0x0060D0);
constexpr Rgba kInk = Hex(0x262626);
constexpr Rgba kGlyph = Hex(0x7F7F7F);
constexpr Rgba kLine = Hex(0xD9D9D9);
constexpr Rgba kWhite = Hex(0xFFFFFF);

// Sets a flat colour as the source for the next fill or stroke.
void Set(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// The radius is clamped to half the shorter side, so r = h / 2 gives semicircular ends and a
// larger r cannot make the arcs cross. A 16 x 16 square asked for r = 24 gets 8. The arcs run
// clockwise from the top-right corner, and the new sub-path keeps the shape from joining any
// earlier point with a line.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void VerticalGradient(cairo_t* cr, double y0, double y1, const std::vector<std::pair<double, Rgba>>& stops) {
  // Stop offsets run from 0 at y0 to 1 at y1. The context keeps its own reference to the pattern,
  // so destroying it here only drops this function's reference.
  cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
  for (const auto& [at, c] : stops) cairo_pattern_add_color_stop_rgba(p, at, c.r, c.g, c.b, c.a);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
}

void DiagonalGradient(cairo_t* cr, double x0, double y0, double x1, double y1, const Rgba& a, const Rgba& b) {
  // A two-stop gradient along the line from (x0, y0) to (x1, y1). The tiles pass the lighter
  // colour as `a`, so it sits at the top-left.
  cairo_pattern_t* p = cairo_pattern_create_linear(x0, y0, x1, y1);
  cairo_pattern_add_color_stop_rgba(p, 0, a.r, a.g, a.b, a.a);
  cairo_pattern_add_color_stop_rgba(p, 1, b.r, b.g, b.b, b.a);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
}

// Text in the product's typeface, placed in a box: centred horizontally unless `left`.
void Text(cairo_t* cr, const std::string& text, double size_px, bool bold, const Rgba& color, double x, double y,
          double w, double h, bool left = false) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_new();
  pango_font_description_set_family(fd, "Noto Sans CJK SC,Noto Sans CJK,sans-serif");
  // Absolute size is given in Pango units, so pixels are multiplied by PANGO_SCALE.
  pango_font_description_set_absolute_size(fd, size_px * PANGO_SCALE);
  pango_font_description_set_weight(fd, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  pango_layout_set_text(layout, text.c_str(), -1);
  int tw = 0, th = 0;
  // The measured pixel size centres the text. A 68-pixel-wide text in a 120-wide box at x = 0
  // starts at 26. Vertical centring applies even when `left` is set.
  pango_layout_get_pixel_size(layout, &tw, &th);
  Set(cr, color);
  cairo_move_to(cr, left ? x : x + (w - tw) / 2.0, y + (h - th) / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// A picture of w x h drawn by `draw`, as PNG bytes.
std::string Picture(int w, int h, const std::function<void(cairo_t*)>& draw) {
  // An ARGB32 surface starts fully transparent, so anything `draw` does not paint stays
  // transparent in the PNG. The context is destroyed before encoding, and the surface is freed
  // after its bytes are taken.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  std::string png = skin_zip::PngBytes(s);
  cairo_surface_destroy(s);
  return png;
}

// ---------------------------------------------------------------- the product's mark

// The mark: a blue tile holding an open box that catches a spark of light, drawn in a
// square of side `s` at (x, y).
void Mark(cairo_t* cr, double x, double y, double s) {
  // Every size is a fraction of s, so one drawing serves from 16 to 256 pixels. The translate is
  // undone by restore, so callers' coordinates are unchanged.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  RoundRect(cr, 0, 0, s, s, s * 0.24);
  DiagonalGradient(cr, 0, 0, s, s, Hex(0x52A8FF), Hex(0x1A56F0));
  cairo_fill(cr);
  // The box: a front face and the two open flaps.
  Set(cr, kWhite);
  RoundRect(cr, s * 0.27, s * 0.50, s * 0.46, s * 0.26, s * 0.05);
  cairo_fill(cr);
  // Keeps the flap strokes at least one pixel wide: at s = 16, s * 0.05 = 0.8 is raised to 1,
  // while at s = 256 it stays 12.8.
  cairo_set_line_width(cr, std::max(1.0, s * 0.05));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // The flaps leave the front face's top corners going up and outward.
  cairo_move_to(cr, s * 0.27, s * 0.50);
  cairo_line_to(cr, s * 0.17, s * 0.40);
  cairo_move_to(cr, s * 0.73, s * 0.50);
  cairo_line_to(cr, s * 0.83, s * 0.40);
  cairo_stroke(cr);
  // The spark above it.
  Set(cr, Hex(0xFFE07A));
  // Four curves whose control points sit k from the centre pull each side inward, giving a
  // four-pointed star. At s = 104 the centre is (52, 31.2), r ≈ 14.6 and k ≈ 3.6.
  const double cx = s * 0.5, cy = s * 0.30, r = s * 0.14, k = s * 0.035;
  cairo_move_to(cr, cx, cy - r);
  cairo_curve_to(cr, cx + k, cy - k, cx + k, cy - k, cx + r, cy);
  cairo_curve_to(cr, cx + k, cy + k, cx + k, cy + k, cx, cy + r);
  cairo_curve_to(cr, cx - k, cy + k, cx - k, cy + k, cx - r, cy);
  cairo_curve_to(cr, cx - k, cy - k, cx - k, cy - k, cx, cy - r);
  cairo_fill(cr);
  // A slot in the box's front.
  Set(cr, Hex(0x1A56F0, 0.35));
  RoundRect(cr, s * 0.42, s * 0.58, s * 0.16, s * 0.04, s * 0.02);
  cairo_fill(cr);
  cairo_restore(cr);
}

// ---------------------------------------------------------------- backgrounds

// The window's background: a light sky over the upper area, white below, two soft circles.
std::string WindowBackground(int w, int h) {
  return Picture(w, h, [&](cairo_t* cr) {
    // upper is the fraction of the height at y = 355, the carousel's height. For h = 480 it is ≈
    // 0.74, so the sky fades to near-white by y ≈ 302 and is pure white from 355. For h = 596 the
    // fraction is ≈ 0.60 but the y values are the same.
    const double upper = 355.0 / h;
    VerticalGradient(cr, 0, h, {{0, Hex(0xDCEBFF)}, {upper * 0.85, Hex(0xF4F9FF)}, {upper, kWhite}, {1, kWhite}});
    cairo_paint(cr);
    Set(cr, Hex(0x1F7BFF, 0.06));
    // Circles centred partly outside the picture are clipped to it and show only as arcs in the
    // corners.
    cairo_arc(cr, w - 40, -30, 230, 0, 2 * kPi);
    cairo_fill(cr);
    Set(cr, Hex(0x1F7BFF, 0.04));
    cairo_arc(cr, 30, 330, 150, 0, 2 * kPi);
    cairo_fill(cr);
    // A hairline where the lower panel starts.
    Set(cr, Hex(0x1F7BFF, 0.08));
    cairo_rectangle(cr, 0, 355, w, 1);
    cairo_fill(cr);
  });
}

// The boxes' background: plain from side to side, so one picture serves both widths.
std::string BoxBackground(int w, int h) {
  return Picture(w, h, [&](cairo_t* cr) {
    // For the 220-pixel message box, the tint reaches white at y = 77 and the rest is plain.
    VerticalGradient(cr, 0, h, {{0, Hex(0xEEF5FF)}, {0.35, kWhite}, {1, kWhite}});
    cairo_paint(cr);
  });
}

// ---------------------------------------------------------------- small controls

// A glyph of the title bar: round-capped strokes {x0, y0, x1, y1}, over a faint disc when the
// pointer is on it.
std::string TitleGlyph(const Rgba& color, const Rgba* disc, const std::vector<std::array<double, 4>>& strokes) {
  // The 16 x 16 glyph's disc, with radius 8, fills the square. All strokes go into one path and
  // are stroked once, so they share width and caps.
  return Picture(16, 16, [&](cairo_t* cr) {
    if (disc) {
      Set(cr, *disc);
      cairo_arc(cr, 8, 8, 8, 0, 2 * kPi);
      cairo_fill(cr);
    }
    Set(cr, color);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (const auto& s : strokes) {
      cairo_move_to(cr, s[0], s[1]);
      cairo_line_to(cr, s[2], s[3]);
    }
    cairo_stroke(cr);
  });
}

std::string CloseGlyph(const Rgba& color, bool hover) {
  const Rgba disc = Hex(0xFF5F5D, 0.12);
  // The two diagonals between (4.5, 4.5) and (11.5, 11.5) cross to form an X; hovering adds a
  // faint red disc.
  return TitleGlyph(color, hover ? &disc : nullptr, {{4.5, 4.5, 11.5, 11.5}, {11.5, 4.5, 4.5, 11.5}});
}

std::string MinimiseGlyph(const Rgba& color, bool hover) {
  const Rgba disc = Hex(0x000000, 0.07);
  // A single horizontal stroke across the middle; the hover disc is a faint black.
  return TitleGlyph(color, hover ? &disc : nullptr, {{4, 8.5, 12, 8.5}});
}

std::string Chevron(bool up, const Rgba& color) {
  return Picture(16, 16, [&](cairo_t* cr) {
    Set(cr, color);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // An up chevron has its apex at y = 6 with its ends at y = 10; a down chevron swaps them.
    double a = up ? 10 : 6, b = up ? 6 : 10;
    cairo_move_to(cr, 4, a);
    cairo_line_to(cr, 8, b);
    cairo_line_to(cr, 12, a);
    cairo_stroke(cr);
  });
}

std::string CheckBox(bool selected) {
  return Picture(16, 16, [&](cairo_t* cr) {
    if (!selected) {
      // The outline sits on half-pixel coordinates, so its one-pixel stroke covers whole pixels
      // inside the 16 x 16 picture. The early return skips the tick.
      RoundRect(cr, 0.5, 0.5, 15, 15, 3);
      Set(cr, kWhite);
      cairo_fill_preserve(cr);
      Set(cr, Hex(0xBFBFBF));
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      return;
    }
    RoundRect(cr, 0, 0, 16, 16, 3.5);
    Set(cr, kBlue);
    cairo_fill(cr);
    Set(cr, kWhite);
    cairo_set_line_width(cr, 1.8);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The tick goes down from (4, 8.2) to (7, 11.2), then up to (12.2, 5.2).
    cairo_move_to(cr, 4, 8.2);
    cairo_line_to(cr, 7, 11.2);
    cairo_line_to(cr, 12.2, 5.2);
    cairo_stroke(cr);
  });
}

std::string Dot(bool current) {
  return Picture(12, 12, [&](cairo_t* cr) {
    // The current dot is larger (radius 4.5 against 3.5) and opaque; the others use the same blue
    // at 0.28 alpha.
    if (current) {
      Set(cr, kBlue);
      cairo_arc(cr, 6, 6, 4.5, 0, 2 * kPi);
    } else {
      Set(cr, Hex(0x1F7BFF, 0.28));
      cairo_arc(cr, 6, 6, 3.5, 0, 2 * kPi);
    }
    cairo_fill(cr);
  });
}

// A speech bubble with three dots.
std::string FeedbackIcon() {
  return Picture(17, 17, [&](cairo_t* cr) {
    Set(cr, kLink);
    cairo_set_line_width(cr, 1.4);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The bubble outline is stroked first, then the tail triangle at its lower left and the three
    // dots at y = 7.2 are filled in the same colour.
    RoundRect(cr, 1.5, 2, 14, 10.5, 3);
    cairo_stroke(cr);
    cairo_move_to(cr, 4.5, 12.5);
    cairo_line_to(cr, 4, 16);
    cairo_line_to(cr, 8.5, 12.5);
    cairo_close_path(cr);
    cairo_fill(cr);
    for (double x : {5.0, 8.5, 12.0}) {
      cairo_arc(cr, x, 7.2, 1.1, 0, 2 * kPi);
      cairo_fill(cr);
    }
  });
}

// A pill button: a filled one (blue, or grey when disabled) or an outlined white one.
enum class Pill { kBlue, kBlueHover, kGrey, kWhite, kWhiteHover, kPale, kPaleHover };
void DrawPill(cairo_t* cr, int w, int h, Pill kind) {
  // r = h / 2 fully rounds the pill's ends. The outlined kinds are inset by half a pixel, with the
  // radius cut to match, so their one-pixel outline stays inside the picture. The pale kinds use a
  // fixed radius of 6 instead.
  const double r = h / 2.0;
  switch (kind) {
    case Pill::kBlue:
    case Pill::kBlueHover: {
      RoundRect(cr, 0, 0, w, h, r);
      bool hover = kind == Pill::kBlueHover;
      // The hover gradient uses a lighter pair of blues than the normal one.
      VerticalGradient(cr, 0, h, {{0, hover ? Hex(0x66AAFF) : kBlueLight}, {1, hover ? Hex(0x3A8BFF) : kBlue}});
      cairo_fill(cr);
      break;
    }
    case Pill::kGrey:
      RoundRect(cr, 0, 0, w, h, r);
      Set(cr, Hex(0xE6E6E6));
      cairo_fill(cr);
      break;
    case Pill::kWhite:
    case Pill::kWhiteHover:
      RoundRect(cr, 0.5, 0.5, w - 1, h - 1, r - 0.5);
      Set(cr, kind == Pill::kWhiteHover ? Hex(0xF3F8FF) : kWhite);
      cairo_fill_preserve(cr);
      Set(cr, kind == Pill::kWhiteHover ? kBlueLight : kLine);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      break;
    case Pill::kPale:
    case Pill::kPaleHover:
      RoundRect(cr, 0, 0, w, h, 6);
      Set(cr, kind == Pill::kPaleHover ? Hex(0xD6E8FF) : Hex(0xEAF3FF));
      cairo_fill(cr);
      break;
  }
}

std::string PillPicture(int w, int h, Pill kind) {
  return Picture(w, h, [&](cairo_t* cr) { DrawPill(cr, w, h, kind); });
}

// The main button of an app's installation: the pill with the product's mark at its left
// (the window moves the button's text 25 pixels to the right for it).
std::string AppMainButton(Pill kind) {
  // The 20 x 20 backing square at (22, 11) is centred vertically, since (42 - 20) / 2 = 11. The
  // 16-pixel mark at (24, 13) sits inside it with a 2-pixel margin, and the disabled kind gets a
  // grey backing.
  return Picture(148, 42, [&](cairo_t* cr) {
    DrawPill(cr, 148, 42, kind);
    cairo_save(cr);
    RoundRect(cr, 22, 11, 20, 20, 5);
    Set(cr, kind == Pill::kGrey ? Hex(0xCFCFCF) : Hex(0xFFFFFF, 0.95));
    cairo_fill(cr);
    cairo_restore(cr);
    Mark(cr, 24, 13, 16);
  });
}

std::string EditFrame(int w, int h) {
  return Picture(w, h, [&](cairo_t* cr) {
    // The same half-pixel inset as the outlined pills, with a radius of 4.
    RoundRect(cr, 0.5, 0.5, w - 1, h - 1, 4);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    Set(cr, kLine);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
}

std::string ProgressBar(bool filled) {
  return Picture(600, 6, [&](cairo_t* cr) {
    // A radius of 3 is half the 6-pixel height, so the ends are round. The filled bar runs a
    // horizontal gradient from light to dark blue, and the empty one is a flat pale colour.
    RoundRect(cr, 0, 0, 600, 6, 3);
    if (filled) {
      cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 600, 0);
      cairo_pattern_add_color_stop_rgb(p, 0, kBlueLight.r, kBlueLight.g, kBlueLight.b);
      cairo_pattern_add_color_stop_rgb(p, 1, kBlueDark.r, kBlueDark.g, kBlueDark.b);
      cairo_set_source(cr, p);
      cairo_pattern_destroy(p);
    } else {
      Set(cr, Hex(0xE6ECF3));
    }
    cairo_fill(cr);
  });
}

// ---------------------------------------------------------------- logos

std::string TitleLogo() {
  return Picture(88, 16, [&](cairo_t* cr) {
    // A 16-pixel mark at the left, with the name left-aligned in a 68-wide box from x = 20,
    // leaving a 4-pixel gap.
    Mark(cr, 0, 0, 16);
    Text(cr, "维创拾光盒", 12, true, kInk, 20, 0, 68, 16, true);
  });
}

std::string MainLogo() {
  return Picture(120, 160, [&](cairo_t* cr) {
    // A soft glow under the tile.
    cairo_pattern_t* glow = cairo_pattern_create_radial(60, 64, 10, 60, 64, 62);
    cairo_pattern_add_color_stop_rgba(glow, 0, 0.12, 0.48, 1, 0.18);
    cairo_pattern_add_color_stop_rgba(glow, 1, 0.12, 0.48, 1, 0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
    Mark(cr, 16, 12, 88);
    // The name is centred in a 120 x 32 box under the tile, starting at y = 116.
    Text(cr, "维创拾光盒", 20, true, kInk, 0, 116, 120, 32);
  });
}

std::string LogoTag() {
  return Picture(47, 21, [&](cairo_t* cr) {
    // A radius of 10.5 is half the 21-pixel height, which makes a full pill.
    RoundRect(cr, 0, 0, 47, 21, 10.5);
    DiagonalGradient(cr, 0, 0, 47, 21, Hex(0xFFA14A), Hex(0xFF6A3D));
    cairo_fill(cr);
    Text(cr, "电脑版", 11, true, kWhite, 0, 0, 47, 21);
  });
}

// An app not known yet: a tile of four rounded squares.
std::string AppPlaceholder() {
  return Picture(104, 104, [&](cairo_t* cr) {
    RoundRect(cr, 0, 0, 104, 104, 24);
    DiagonalGradient(cr, 0, 0, 104, 104, Hex(0xF2F6FC), Hex(0xDDE6F2));
    cairo_fill(cr);
    const Rgba colours[4] = {Hex(0x4C9BFF), Hex(0x35C2A0), Hex(0xFFB547), Hex(0xFF6F7A)};
    for (int i = 0; i < 4; ++i) {
      // i % 2 picks the column and i / 2 the row. The 24-pixel squares stepped by 28 sit at 26 and
      // 54, so the group spans 26 to 78 and leaves 26 pixels on each side of the 104 tile.
      RoundRect(cr, 26 + (i % 2) * 28, 26 + (i / 2) * 28, 24, 24, 7);
      Set(cr, colours[i]);
      cairo_fill(cr);
    }
  });
}

// ---------------------------------------------------------------- carousel

struct Slide {
  // top, bottom and accent are 0xRRGGBB values given to Hex when the slide is drawn.
  uint32_t top, bottom;  // background
  uint32_t accent;
  const char* headline;
  const char* subline;
  // The art gets the accent colour and draws with its origin at the box's top-left corner.
  std::function<void(cairo_t*, const Rgba&)> art;  // drawn in a 260 x 200 box
};

void Monitor(cairo_t* cr, const Rgba& accent) {
  // A screen with app tiles and a phone leaning on it.
  RoundRect(cr, 10, 10, 210, 132, 10);
  Set(cr, Hex(0x2B3445));
  cairo_fill(cr);
  RoundRect(cr, 18, 18, 194, 116, 6);
  DiagonalGradient(cr, 18, 18, 212, 134, Hex(0xEAF3FF), Hex(0xC9DFFF));
  cairo_fill(cr);
  // The first of the six tiles takes the slide's accent. The tiles form a 3 x 2 grid stepped 52
  // across and 44 down from (34, 34).
  const Rgba tiles[6] = {accent, Hex(0x35C2A0), Hex(0xFFB547), Hex(0xFF6F7A), Hex(0x8A7BFF), Hex(0x4CC3FF)};
  for (int i = 0; i < 6; ++i) {
    RoundRect(cr, 34 + (i % 3) * 52, 34 + (i / 3) * 44, 36, 32, 8);
    Set(cr, tiles[i]);
    cairo_fill(cr);
  }
  Set(cr, Hex(0x2B3445));
  cairo_rectangle(cr, 100, 142, 30, 20);
  cairo_fill(cr);
  RoundRect(cr, 70, 160, 90, 8, 4);
  cairo_fill(cr);
  // The phone overlaps the screen's right edge and reaches (248, 180), inside the 260 x 200 box.
  RoundRect(cr, 186, 62, 62, 118, 12);
  Set(cr, Hex(0x1C2230));
  cairo_fill(cr);
  RoundRect(cr, 192, 72, 50, 96, 6);
  DiagonalGradient(cr, 192, 72, 242, 168, accent, Hex(0x8A7BFF));
  cairo_fill(cr);
  // The 24-pixel mark is centred horizontally on the phone's screen: 205 + 12 = 217 = 192 + 25.
  Mark(cr, 205, 102, 24);
}

void Keyboard(cairo_t* cr, const Rgba& accent) {
  RoundRect(cr, 0, 60, 190, 92, 12);
  Set(cr, Hex(0xFFFFFF));
  cairo_fill_preserve(cr);
  Set(cr, Hex(0xC8C2EE));
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 8; ++col) {
      // Keys are 17 wide at a 21.5 step, so the eighth ends at 12 + 7 * 21.5 + 17 = 179.5, inside
      // the 190-wide body.
      RoundRect(cr, 12 + col * 21.5, 72 + row * 24, 17, 18, 4);
      // Four keys are lit in an inverted T: one on the top row above three on the second.
      bool lit = (row == 1 && (col == 1 || col == 2 || col == 3)) || (row == 0 && col == 2);
      Set(cr, lit ? accent : Hex(0xECE9FB));
      cairo_fill(cr);
    }
  }
  // The mouse.
  RoundRect(cr, 206, 70, 50, 78, 25);
  Set(cr, kWhite);
  cairo_fill_preserve(cr);
  Set(cr, Hex(0xC8C2EE));
  cairo_stroke(cr);
  cairo_move_to(cr, 231, 72);
  cairo_line_to(cr, 231, 100);
  cairo_stroke(cr);
  RoundRect(cr, 228, 80, 6, 12, 3);
  Set(cr, accent);
  cairo_fill(cr);
}

void Windows(cairo_t* cr, const Rgba& accent) {
  const Rgba heads[3] = {Hex(0x35C2A0), accent, Hex(0x4C9BFF)};
  for (int i = 0; i < 3; ++i) {
    // Each window steps 44 right and 34 down. The last starts at (98, 88) and ends at (248, 198),
    // inside the 260 x 200 box.
    double x = 10 + i * 44, y = 20 + i * 34;
    RoundRect(cr, x, y, 150, 110, 10);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    Set(cr, Hex(0xBFE6DE));
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    RoundRect(cr, x, y, 150, 22, 10);
    Set(cr, heads[i]);
    cairo_fill(cr);
    // The title bar is a rounded rectangle 22 tall. This rectangle from y + 12 squares off its
    // lower corners so it meets the body flat.
    cairo_rectangle(cr, x, y + 12, 150, 10);
    cairo_fill(cr);
    for (int k = 0; k < 3; ++k) {
      RoundRect(cr, x + 14 + k * 44, y + 38, 32, 32, 8);
      Set(cr, Hex(0xE4F5F1));
      cairo_fill(cr);
    }
    RoundRect(cr, x + 14, y + 82, 120, 8, 4);
    Set(cr, Hex(0xE4F5F1));
    cairo_fill(cr);
  }
}

void Shield(cairo_t* cr, const Rgba& accent) {
  // The glow is centred at (130, 100), the middle of the 260 x 200 art box, and fades from 0.25
  // alpha to clear between radius 20 and 110.
  cairo_pattern_t* glow = cairo_pattern_create_radial(130, 100, 20, 130, 100, 110);
  cairo_pattern_add_color_stop_rgba(glow, 0, accent.r, accent.g, accent.b, 0.25);
  cairo_pattern_add_color_stop_rgba(glow, 1, accent.r, accent.g, accent.b, 0);
  cairo_set_source(cr, glow);
  cairo_arc(cr, 130, 100, 110, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_pattern_destroy(glow);
  // The four curves mirror each other about x = 130, running from the top point at (130, 20) down
  // to the tip at (130, 182).
  cairo_move_to(cr, 130, 20);
  cairo_curve_to(cr, 160, 38, 185, 42, 200, 42);
  cairo_curve_to(cr, 200, 110, 180, 158, 130, 182);
  cairo_curve_to(cr, 80, 158, 60, 110, 60, 42);
  cairo_curve_to(cr, 75, 42, 100, 38, 130, 20);
  cairo_close_path(cr);
  DiagonalGradient(cr, 60, 20, 200, 182, Hex(0xFFB066), accent);
  cairo_fill(cr);
  Set(cr, kWhite);
  cairo_set_line_width(cr, 12);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 100, 98);
  cairo_line_to(cr, 123, 121);
  cairo_line_to(cr, 164, 78);
  cairo_stroke(cr);
}

std::string CarouselSlide(const Slide& slide) {
  return Picture(664, 355, [&](cairo_t* cr) {
    // The picture is 664 x 355, matching the window backgrounds' width and the height where their
    // sky ends.
    VerticalGradient(cr, 0, 355, {{0, Hex(slide.top)}, {1, Hex(slide.bottom)}});
    cairo_paint(cr);
    const Rgba accent = Hex(slide.accent);
    // Soft shapes behind the art, kept clear of the title bar.
    Set(cr, Hex(slide.accent, 0.07));
    cairo_arc(cr, 520, 190, 150, 0, 2 * kPi);
    cairo_fill(cr);
    Set(cr, Hex(slide.accent, 0.05));
    cairo_arc(cr, 90, 330, 90, 0, 2 * kPi);
    cairo_fill(cr);
    // The text column starts at x = 48: headline box from y = 120 to 164, subline from 172 to 198,
    // then a short accent bar at y = 214.
    Text(cr, slide.headline, 30, true, Hex(0x1A2333), 48, 120, 320, 44, true);
    Text(cr, slide.subline, 16, false, Hex(0x4D5B73), 48, 172, 320, 26, true);
    RoundRect(cr, 48, 214, 40, 5, 2.5);
    Set(cr, accent);
    cairo_fill(cr);
    cairo_save(cr);
    // The art box starts at (372, 76), so its 260 x 200 ends at (632, 276). save and restore undo
    // the translate.
    cairo_translate(cr, 372, 76);
    slide.art(cr, accent);
    cairo_restore(cr);
  });
}

// ---------------------------------------------------------------- the program's icon

std::string IconFile() {
  // An icon directory of PNG images, largest first.
  const int sizes[] = {256, 48, 32, 16};
  std::vector<std::string> images;
  // Each image draws the mark filling its whole square.
  for (int s : sizes) images.push_back(Picture(s, s, [&](cairo_t* cr) { Mark(cr, 0, 0, s); }));
  // put16 writes the low byte first, and put32 writes the low half first, so every value is
  // little-endian.
  auto put16 = [](std::string& out, uint32_t v) { out.append({char(v & 0xFF), char((v >> 8) & 0xFF)}); };
  auto put32 = [&](std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::string ico;
  // The icon header holds a reserved 0, type 1 (icon) and the image count.
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<uint32_t>(images.size()));
  // Image data starts after the 6-byte header and a 16-byte entry per image: 6 + 16 * 4 = 70 for
  // the first. Each later offset adds the previous PNG's size.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // Width and height take one byte each, and 0 stands for 256. Then come a colour count of 0, a
    // reserved 0, 1 plane, 32 bits per pixel, the data size and the offset.
    ico.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.push_back(static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]));
    ico.push_back(0);
    ico.push_back(0);
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, static_cast<uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  // The data follows in directory order, which is what makes the offsets computed above line up.
  for (const auto& image : images) ico += image;
  return ico;
}

}  // namespace

int main(int argc, char** argv) {
  // A usage error exits with 2; any later failure exits with 1.
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <layout folder> <output zip> <output icon> [<png folder>]\n", argv[0]);
    return 2;
  }
  // Each name is the entry's path inside the zip. The two window backgrounds differ only in
  // height, 480 against 596.
  skin_zip::Entries images = {
      {"img/bkg_main.png", WindowBackground(664, 480)},
      {"img/bkg_custom_install.png", WindowBackground(664, 596)},
      {"img/bkg_message.png", BoxBackground(474, 220)},
      {"img/ovk_title.png", TitleLogo()},
      {"img/ovk.png", MainLogo()},
      {"img/ovk_logo_tag_vidiza.png", LogoTag()},
      {"img/sdk_ovk.png", Picture(104, 104, [](cairo_t* cr) { Mark(cr, 0, 0, 104); })},
      {"img/app_logo.png", AppPlaceholder()},
      {"img/minimum_btn_normal.png", MinimiseGlyph(kGlyph, false)},
      {"img/minimum_btn_hover.png", MinimiseGlyph(kInk, true)},
      {"img/close_btn_normal.png", CloseGlyph(kGlyph, false)},
      {"img/close_btn_hover.png", CloseGlyph(Hex(0xFF4D4F), true)},
      {"img/main_btn_normal.png", PillPicture(148, 42, Pill::kBlue)},
      {"img/main_btn_hover.png", PillPicture(148, 42, Pill::kBlueHover)},
      {"img/main_btn_disable.png", PillPicture(148, 42, Pill::kGrey)},
      {"img/main_app_btn_normal.png", AppMainButton(Pill::kBlue)},
      {"img/main_app_btn_hover.png", AppMainButton(Pill::kBlueHover)},
      {"img/main_app_btn_disable.png", AppMainButton(Pill::kGrey)},
      {"img/confirm_btn_normal.png", PillPicture(112, 40, Pill::kBlue)},
      {"img/confirm_btn_hover.png", PillPicture(112, 40, Pill::kBlueHover)},
      {"img/cancel_btn_normal.png", PillPicture(112, 40, Pill::kWhite)},
      {"img/cancel_btn_hover.png", PillPicture(112, 40, Pill::kWhiteHover)},
      {"img/browse_btn_normal.png", PillPicture(72, 28, Pill::kPale)},
      {"img/browse_btn_hover.png", PillPicture(72, 28, Pill::kPaleHover)},
      {"img/normal_opt.png", CheckBox(false)},
      {"img/select_opt.png", CheckBox(true)},
      {"img/expand_down_btn_normal.png", Chevron(false, kLink)},
      {"img/expand_down_btn_hover.png", Chevron(false, kLinkHover)},
      {"img/expand_up_btn_normal.png", Chevron(true, kLink)},
      {"img/expand_up_btn_hover.png", Chevron(true, kLinkHover)},
      {"img/carousel_enable_btn.png", Dot(true)},
      {"img/carousel_disable_btn.png", Dot(false)},
      {"img/custom_install_edit.png", EditFrame(600, 32)},
      {"img/disk_label_bkg.png", Picture(40, 22, [](cairo_t* cr) {
         RoundRect(cr, 0, 0, 40, 22, 11);
         Set(cr, Hex(0xE6F1FF));
         cairo_fill(cr);
       })},
      {"img/feedback_icon.png", FeedbackIcon()},
      {"img/process_normal.png", ProgressBar(false)},
      {"img/process_light.png", ProgressBar(true)},
  };
  // Each slide gives its top and bottom background colours, accent, headline, subline and the
  // function that draws its art.
  const Slide slides[4] = {
      {0xE4F0FF, 0xF6FAFF, 0x1F7BFF, "电脑上畅玩手机应用", "海量安卓应用，一键安装，大屏更畅快", Monitor},
      {0xEEEAFF, 0xF9F8FF, 0x7A63F0, "键鼠操控 得心应手", "键盘鼠标随心映射，操作更精准", Keyboard},
      {0xE0F6F1, 0xF5FCFA, 0x1FAE8C, "多开同步 效率翻倍", "多个应用同时运行，互不打扰", Windows},
      {0xFFF0E2, 0xFFFAF5, 0xFF7A3D, "安全纯净 稳定流畅", "虚拟化引擎护航，运行更安心", Shield},
  };
  // The slides are added after the fixed images as carousel_0 to carousel_3.
  for (int i = 0; i < 4; ++i)
    images.emplace_back("img/carousel_" + std::to_string(i) + ".png", CarouselSlide(slides[i]));

  // entries is a copy, so the layouts added to it never join `images`, and the PNG folder receives
  // only the drawn pictures.
  skin_zip::Entries entries = images;
  if (!skin_zip::AddLayouts(argv[1], &entries)) return 1;
  if (!skin_zip::WriteZip(entries, argv[2])) return 1;
  if (platform::WriteFileBytes(platform::WindowsPath(argv[3]), IconFile()) != 0) return 1;
  if (argc == 5) {
    std::string dir = platform::WindowsPath(argv[4]);
    // The img subfolder is created first, since every image name begins with "img/".
    if (platform::CreateDirectories(platform::JoinPath(dir, "img")) != 0) return 1;
    // Stops with 1 at the first file that cannot be written; files already written stay.
    for (const auto& [name, data] : images)
      if (platform::WriteFileBytes(platform::JoinPath(dir, name), data) != 0) return 1;
  }
  return 0;
}
