// Painting of a control tree with cairo and pango, shared by both back ends, and the image
// cache (skin entries and image files decoded into cairo surfaces).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "uikit/detail.h"
#include "uikit/skin.h"

namespace ui::detail {

namespace {

struct CachedImage {
  cairo_surface_t* surface = nullptr;
  std::optional<int64_t> mtime;
  uint64_t size = 0;
};

std::mutex g_image_mu;
std::map<std::string, CachedImage> g_images;

cairo_status_t ReadFromString(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<std::pair<const std::string*, size_t>*>(closure);
  if (src->second + length > src->first->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->first->data() + src->second, length);
  src->second += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Sides a picture may have for the kit to decode it (kMaxPictureSide, kMaxPicturePixels).
bool PictureFits(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

// The pixbuf's pixels premultiplied into a new ARGB32 surface; null when cairo cannot make
// the surface (it then hands back an error surface without pixels).
cairo_surface_t* FromPixbuf(GdkPixbuf* pb) {
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  int channels = gdk_pixbuf_get_n_channels(pb);
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pb));
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* out = cairo_image_surface_get_data(s);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || !out) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  const size_t ostride = static_cast<size_t>(cairo_image_surface_get_stride(s));
  for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
    for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
      const guchar* p = px + y * stride + x * channels;
      uint32_t a = channels == 4 ? p[3] : 255;
      uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
      reinterpret_cast<uint32_t*>(out + y * ostride)[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

bool IsPng(const std::string& bytes) {
  return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

struct Sides {
  int64_t width = 0;
  int64_t height = 0;
};

// The sides in a PNG's header (the IHDR chunk, which comes first), read before anything is
// decoded; none without that chunk.
std::optional<Sides> PngSides(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  auto be32 = [&](size_t at) {
    int64_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return Sides{be32(16), be32(20)};
}

struct LoaderWatch {
  bool header_only = false;
  std::optional<Sides> sides;
  bool stopped = false;
};

// The loader tells a picture's sides before it makes room for the pixels. Asked there for a
// 0 x 0 result, the loaders end without decoding: that stops a picture past the bounds, and
// any picture whose sides alone are wanted.
void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* watch = static_cast<LoaderWatch*>(data);
  watch->sides = Sides{width, height};
  if (watch->header_only || !PictureFits(width, height)) {
    watch->stopped = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// Runs the picture that `read` gives through gdk-pixbuf (icons, photos: any format but PNG),
// a piece at a time. Returns the decoded picture (the caller unrefs), or null when it does not
// decode, is past the bounds or only its header was wanted; `sides` receives what the header
// said.
GdkPixbuf* RunPixbufLoader(const PictureReader& read, bool header_only, std::optional<Sides>* sides) {
  LoaderWatch watch;
  watch.header_only = header_only;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &watch);
  // Fed in pieces, so that nothing past a stopped header is offered (or, for a header alone,
  // read): a loader that learns the sides only once it has made room for the pixels decodes
  // no further rows.
  constexpr size_t kPiece = 64 * 1024;
  bool ok = true;
  for (uint64_t at = 0; ok && !watch.stopped;) {
    const std::string piece = read(at, kPiece);
    if (piece.empty()) break;
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(piece.data()), piece.size(), nullptr);
    at += piece.size();
  }
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pb = ok && !watch.stopped ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb && PictureFits(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb))) g_object_ref(pb);
  else pb = nullptr;
  g_object_unref(loader);
  if (sides) *sides = watch.sides;
  return pb;
}

// A reader over bytes in memory.
PictureReader ReaderOf(const std::string& bytes) {
  return [&bytes](uint64_t at, size_t count) {
    return at >= bytes.size() ? std::string() : bytes.substr(static_cast<size_t>(at), count);
  };
}

struct Span {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Where the largest image of an icon file (a directory of images) lies in it; none when the
// picture is no icon or its directory points past its end.
std::optional<Span> LargestIconImage(const PictureReader& read, uint64_t file_size) {
  const std::string head = read(0, 6);
  auto u16 = [](const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  auto u32 = [&](const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  if (head.size() < 6 || u16(head, 0) != 0 || u16(head, 2) != 1) return std::nullopt;
  const uint32_t count = u16(head, 4);
  if (count == 0 || file_size < 6 + 16ull * count) return std::nullopt;
  const std::string dir = read(6, 16ull * count);
  if (dir.size() < 16ull * count) return std::nullopt;
  uint32_t best_size = 0, best = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w = static_cast<unsigned char>(dir[16 * i]);
    if (w == 0) w = 256;
    if (w > best_size) best_size = w, best = i;
  }
  const uint64_t size = u32(dir, 16 * best + 8), offset = u32(dir, 16 * best + 12);
  if (offset + size > file_size) return std::nullopt;
  return Span{offset, size};
}

}  // namespace

// Icon files may carry PNG images, which gdk-pixbuf's icon loader refuses: the largest
// image of the directory is taken out when it is a PNG.
std::optional<std::string> PngInIcon(const std::string& bytes) {
  const std::optional<Span> image = LargestIconImage(ReaderOf(bytes), bytes.size());
  if (!image) return std::nullopt;
  std::string png = bytes.substr(static_cast<size_t>(image->offset), static_cast<size_t>(image->size));
  if (!IsPng(png)) return std::nullopt;
  return png;
}

cairo_surface_t* DecodeImage(const std::string& bytes) {
  if (auto png = PngInIcon(bytes)) return DecodeImage(*png);
  if (IsPng(bytes)) {
    std::optional<Sides> sides = PngSides(bytes);
    if (!sides || !PictureFits(sides->width, sides->height)) return nullptr;
    std::pair<const std::string*, size_t> src{&bytes, 0};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadFromString, &src);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Icons and photos (carousel pictures, app icons) come through gdk-pixbuf.
  GdkPixbuf* pb = RunPixbufLoader(ReaderOf(bytes), false, nullptr);
  if (!pb) return nullptr;
  cairo_surface_t* s = FromPixbuf(pb);
  g_object_unref(pb);
  return s;
}

bool PictureTooLarge(const PictureReader& read, uint64_t size) {
  // A PNG's sides are in its first 24 bytes; an icon's PNG has them at its own start.
  constexpr size_t kPngHeader = 24;
  std::string head;
  if (const std::optional<Span> image = LargestIconImage(read, size)) {
    head = read(image->offset, static_cast<size_t>(std::min<uint64_t>(image->size, kPngHeader)));
    if (IsPng(head)) {
      const std::optional<Sides> sides = PngSides(head);
      return sides && !PictureFits(sides->width, sides->height);
    }
  }
  head = read(0, kPngHeader);
  std::optional<Sides> sides;
  if (IsPng(head)) sides = PngSides(head);
  else RunPixbufLoader(read, true, &sides);
  return sides && !PictureFits(sides->width, sides->height);
}

cairo_surface_t* LoadImage(const std::string& name) {
  if (name.empty()) return nullptr;
  bool is_file = platform::IsAbsolutePath(name);
  std::string key = is_file ? "file:" + platform::ToLowerAscii(platform::NormalizePath(name))
                            : "zip:" + platform::ToLowerAscii(name);
  std::optional<int64_t> mtime;
  uint64_t size = 0;
  if (is_file) {
    mtime = platform::LastWriteTime(name);
    size = platform::FileSize(name).value_or(0);
  }
  std::lock_guard lock(g_image_mu);
  auto it = g_images.find(key);
  if (it != g_images.end()) {
    // A file rewritten since (a new download at the same path) is decoded again.
    if (!is_file || (it->second.mtime == mtime && it->second.size == size)) return it->second.surface;
    if (it->second.surface) cairo_surface_destroy(it->second.surface);
    g_images.erase(it);
  }
  std::string bytes;
  if (is_file) {
    // A file past the byte bound is refused unread.
    if (platform::ReadFileBytesUpTo(name, kMaxPictureBytes, bytes) != 0) bytes.clear();
  } else if (auto skin = CurrentSkin()) {
    bytes = skin->ReadEntry(name).value_or("");
  }
  cairo_surface_t* s = bytes.empty() ? nullptr : DecodeImage(bytes);
  g_images[key] = CachedImage{s, mtime, size};
  return s;
}

void ClearImageCache() {
  std::lock_guard lock(g_image_mu);
  for (auto& [k, v] : g_images)
    if (v.surface) cairo_surface_destroy(v.surface);
  g_images.clear();
}

bool WritePng(cairo_surface_t* surface, const std::string& path) {
  std::string out;
  if (cairo_surface_write_to_png_stream(surface, AppendToString, &out) != CAIRO_STATUS_SUCCESS)
    return false;
  return platform::WriteFileBytes(path, out) == 0;
}

namespace {

void SetColor(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

// Draws the source rectangle `src` of `img` scaled into `dst` (both non-empty).
void DrawPart(cairo_t* cr, cairo_surface_t* img, const Rect& src, const Rect& dst, double alpha) {
  cairo_surface_t* part = cairo_surface_create_for_rectangle(img, src.left, src.top, src.Width(), src.Height());
  cairo_save(cr);
  cairo_rectangle(cr, dst.left, dst.top, dst.Width(), dst.Height());
  cairo_clip(cr);
  cairo_translate(cr, dst.left, dst.top);
  cairo_scale(cr, static_cast<double>(dst.Width()) / src.Width(), static_cast<double>(dst.Height()) / src.Height());
  cairo_set_source_surface(cr, part, 0, 0);
  // Edge pixels repeat outwards, so a stretched part never fades at its border.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  if (alpha >= 1.0) cairo_paint(cr);
  else cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
  cairo_surface_destroy(part);
}

// Draws an image attribute (a plain name or a description, ImageSpec) in the control's
// rectangle `rc`.
void DrawImage(cairo_t* cr, const std::string& attribute, const Rect& rc) {
  if (attribute.empty()) return;
  ImageSpec placement;
  if (!ParseImageSpec(attribute, &placement) || placement.file.empty()) return;
  Rect dst = rc;
  if (placement.dest) {
    const Rect& d = *placement.dest;
    dst = Rect{rc.left + d.left, rc.top + d.top, rc.left + d.right, rc.top + d.bottom};
  }
  if (dst.Width() <= 0 || dst.Height() <= 0 || placement.fade == 0) return;
  cairo_surface_t* img = LoadImage(placement.file);
  if (!img) return;
  const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
  Rect src{0, 0, iw, ih};
  if (placement.source) {
    src = Rect{std::max(0, placement.source->left), std::max(0, placement.source->top), std::min(iw, placement.source->right),
               std::min(ih, placement.source->bottom)};
  }
  if (src.Width() <= 0 || src.Height() <= 0) return;
  // Nine parts: the corner margins keep their size (shrunk where they do not fit), the
  // edges stretch along one axis, the middle along both.
  Rect c = placement.corner;
  auto fit = [](int& a, int& b, int room) {
    if (a + b <= room) return;
    int total = a + b;
    a = total ? a * room / total : 0;
    b = room - a;
  };
  fit(c.left, c.right, std::min(src.Width(), dst.Width()));
  fit(c.top, c.bottom, std::min(src.Height(), dst.Height()));
  const int sx[4] = {src.left, src.left + c.left, src.right - c.right, src.right};
  const int sy[4] = {src.top, src.top + c.top, src.bottom - c.bottom, src.bottom};
  const int dx[4] = {dst.left, dst.left + c.left, dst.right - c.right, dst.right};
  const int dy[4] = {dst.top, dst.top + c.top, dst.bottom - c.bottom, dst.bottom};
  const double alpha = placement.fade / 255.0;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      Rect s{sx[i], sy[j], sx[i + 1], sy[j + 1]}, d{dx[i], dy[j], dx[i + 1], dy[j + 1]};
      if (s.Width() > 0 && s.Height() > 0 && d.Width() > 0 && d.Height() > 0) DrawPart(cr, img, s, d, alpha);
    }
  }
}

PangoFontDescription* FontFor(const WindowImplBase& window, int index) {
  const auto& fonts = window.Fonts();
  FontSpec font;
  if (index >= 0 && index < static_cast<int>(fonts.size())) font = fonts[index];
  else if (!fonts.empty()) font = fonts[0];
  // Faces a Windows skin names are rarely on this machine; fontconfig falls back to the CJK
  // family so Chinese texts are drawn.
  std::string family = font.face.empty() ? "" : font.face + ",";
  family += "Noto Sans CJK SC,Noto Sans CJK,sans-serif";
  PangoFontDescription* fd = pango_font_description_new();
  pango_font_description_set_family(fd, family.c_str());
  pango_font_description_set_absolute_size(fd, font.size_px * PANGO_SCALE);
  pango_font_description_set_weight(fd, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(fd, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return fd;
}

// The label's text laid out for a text box `box_width` wide, in its font; the caller unrefs.
PangoLayout* TextLayout(cairo_t* cr, const WindowImplBase& window, const Label& label, int box_width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = FontFor(window, label.GetFont());
  pango_layout_set_font_description(layout, fd);
  pango_font_description_free(fd);
  const auto& fonts = window.Fonts();
  int fi = label.GetFont() >= 0 && label.GetFont() < static_cast<int>(fonts.size()) ? label.GetFont() : 0;
  if (!fonts.empty() && fonts[fi].underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout, label.GetText().c_str(), -1);
  if (label.IsWordBreak()) {
    pango_layout_set_width(layout, std::max(1, box_width) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  PangoAlignment pa = label.GetAlign() == Align::kCenter ? PANGO_ALIGN_CENTER
                      : label.GetAlign() == Align::kEnd  ? PANGO_ALIGN_RIGHT
                                                         : PANGO_ALIGN_LEFT;
  pango_layout_set_alignment(layout, pa);
  return layout;
}

Rect TextBox(const Label& label, const Rect& rc) {
  Rect tp = label.GetTextPadding();
  return Rect{rc.left + tp.left, rc.top + tp.top, rc.right - tp.right, rc.bottom - tp.bottom};
}

// Where the layout's origin goes inside the text box: on whole pixels, so glyphs are as
// crisp as the font makes them.
void TextOrigin(PangoLayout* layout, const Label& label, const Rect& box, int* x, int* y) {
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  *x = box.left;
  *y = box.top;
  auto half = [](int n) { return n >= 0 ? n / 2 : -((-n + 1) / 2); };  // rounds down
  if (!label.IsWordBreak()) {
    if (label.GetAlign() == Align::kCenter) *x += half(box.Width() - tw);
    else if (label.GetAlign() == Align::kEnd) *x += box.Width() - tw;
  }
  if (label.GetVAlign() == Align::kCenter) *y += half(box.Height() - th);
  else if (label.GetVAlign() == Align::kEnd) *y += box.Height() - th;
}

void DrawText(cairo_t* cr, const WindowImplBase& window, const Label& label, const Rect& rc) {
  if (label.GetText().empty()) return;
  Rect box = TextBox(label, rc);
  if (box.Width() <= 0 || box.Height() <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, box.left, box.top, box.Width(), box.Height());
  cairo_clip(cr);
  PangoLayout* layout = TextLayout(cr, window, label, box.Width());
  int x = 0, y = 0;
  TextOrigin(layout, label, box, &x, &y);
  SetColor(cr, label.CurrentTextColor());
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

void PaintControl(cairo_t* cr, const WindowImplBase& window, const Control& c) {
  if (!c.IsOwnVisible()) return;
  Rect rc = c.RawPos();
  if (rc.Width() <= 0 || rc.Height() <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, rc.left, rc.top, rc.Width(), rc.Height());
  cairo_clip(cr);
  if (c.GetBkColor() & 0xFF000000u) {
    SetColor(cr, c.GetBkColor());
    cairo_paint(cr);
  }
  DrawImage(cr, c.GetBkImage(), rc);
  if (auto* p = dynamic_cast<const Progress*>(&c)) {
    int filled = p->FilledWidth();
    if (filled > 0) {
      cairo_save(cr);
      cairo_rectangle(cr, rc.left, rc.top, filled, rc.Height());
      cairo_clip(cr);
      DrawImage(cr, p->GetForeImage(), rc);
      cairo_restore(cr);
    }
  }
  if (auto* b = dynamic_cast<const Button*>(&c)) DrawImage(cr, b->CurrentImage(), rc);
  if (auto* l = dynamic_cast<const Label*>(&c)) DrawText(cr, window, *l, rc);
  if (auto* k = dynamic_cast<const Container*>(&c)) {
    for (size_t i = 0; i < k->GetCount(); ++i) PaintControl(cr, window, *k->GetItemAt(i));
  }
  cairo_restore(cr);
}

}  // namespace

TextFit MeasureText(WindowImplBase& window, const Label& label) {
  window.EnsureLayout();
  TextFit fit;
  fit.box = TextBox(label, label.RawPos());
  if (label.GetText().empty()) return fit;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  PangoLayout* layout = TextLayout(cr, window, label, fit.box.Width());
  int x = 0, y = 0;
  TextOrigin(layout, label, fit.box, &x, &y);
  PangoRectangle ink;
  pango_layout_get_pixel_extents(layout, &ink, nullptr);
  fit.ink = Rect{x + ink.x, y + ink.y, x + ink.x + ink.width, y + ink.y + ink.height};
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return fit;
}

void OutlinePath(cairo_t* cr, double x, double y, double w, double h, const Size& round_corner) {
  double rx = std::min(round_corner.width / 2.0, w / 2), ry = std::min(round_corner.height / 2.0, h / 2);
  cairo_new_sub_path(cr);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  auto corner = [&](double cx, double cy, double from, double to) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, to);
    cairo_restore(cr);
  };
  constexpr double kPi = 3.14159265358979323846;
  corner(x + w - rx, y + ry, -kPi / 2, 0);
  corner(x + w - rx, y + h - ry, 0, kPi / 2);
  corner(x + rx, y + h - ry, kPi / 2, kPi);
  corner(x + rx, y + ry, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void PaintWindow(WindowImplBase& window, cairo_t* cr, bool opaque_base) {
  window.EnsureLayout();
  const WindowFrame& frame = window.GetFrame();
  cairo_save(cr);
  OutlinePath(cr, 0, 0, window.GetWidth(), window.GetHeight(), frame.round_corner);
  cairo_clip(cr);
  if (!frame.transparent || opaque_base) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }
  if (Control* root = window.GetRoot()) PaintControl(cr, window, *root);
  cairo_restore(cr);
}

// Ring d (1 = next to the client area) has the shadow colour's opacity scaled by
// ((n + 1 - d) / (n + 1))^2, so the shadow fades outwards.
void PaintShadow(const WindowImplBase& window, cairo_t* cr) {
  const WindowFrame& frame = window.GetFrame();
  const int n = frame.shadow_size;
  if (n <= 0) return;
  const double w = window.GetWidth(), h = window.GetHeight();
  const uint32_t c = frame.shadow_color;
  cairo_save(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  for (int d = 1; d <= n; ++d) {
    auto ring = [&](int k) {
      Size round{frame.round_corner.width > 0 ? frame.round_corner.width + 2 * k : 0,
                 frame.round_corner.height > 0 ? frame.round_corner.height + 2 * k : 0};
      OutlinePath(cr, n - k, n - k, w + 2 * k, h + 2 * k, round);
    };
    ring(d);
    ring(d - 1);
    double f = static_cast<double>(n + 1 - d) / (n + 1);
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0 * f * f);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

}  // namespace ui::detail

namespace ui {

bool IsPictureTooLarge(const std::string& path) {
  platform::File file;
  if (file.Open(path, platform::File::Mode::kRead, {.regular_only = true}) != 0) return false;
  const std::optional<uint64_t> size = file.Size();
  if (!size) return false;
  if (*size > kMaxPictureBytes) return true;
  // Only what the header check asks for is read.
  return detail::PictureTooLarge(
      [&file](uint64_t at, size_t count) {
        std::string out(count, '\0');
        size_t got = 0;
        if (file.ReadAt(at, out.data(), count, &got) != 0) got = 0;
        out.resize(got);
        return out;
      },
      *size);
}

}  // namespace ui
