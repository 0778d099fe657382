/*
 * Builds PNG, BMP and GIF files byte by byte with little- and big-endian writers. Each PNG chunk
 * carries a zlib CRC over its type and data. The IDAT stream is deflated one repeated row at a
 * time, so the whole picture is never held in memory. Both BMP builders share one header writer,
 * for stored and for run-length pixels.
 */
#include "tests/support/pictures.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace testing_support {

namespace {

void Le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}
void Le32(std::string& out, uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}
void Be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s & 0xFF);
}

// The length field counts the data only, while the CRC covers the type plus the data, as PNG
// requires.
void PngChunk(std::string& out, const char* type, const std::string& data) {
  Be32(out, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  Be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// File header and BITMAPINFOHEADER of a bottom-up BMP whose pixels start after `palette`.
std::string BmpHeaders(int width, int height, int bits, uint32_t compression, const std::string& palette,
                       size_t pixel_bytes) {
  std::string out = "BM";
  // Pixels start after the 14-byte file header, the 40-byte info header and the palette: a
  // one-entry palette gives an offset of 58.
  const uint32_t offset = 14 + 40 + static_cast<uint32_t>(palette.size());
  Le32(out, offset + static_cast<uint32_t>(pixel_bytes));
  Le32(out, 0);
  Le32(out, offset);
  Le32(out, 40);
  Le32(out, static_cast<uint32_t>(width));
  Le32(out, static_cast<uint32_t>(height));
  Le16(out, 1);
  Le16(out, static_cast<uint32_t>(bits));
  Le32(out, compression);
  Le32(out, static_cast<uint32_t>(pixel_bytes));
  // Resolution in pixels per metre, horizontal then vertical.
  Le32(out, 2835);
  Le32(out, 2835);
  // Palette entries take four bytes each, so a 4-byte palette declares one colour.
  Le32(out, static_cast<uint32_t>(palette.size() / 4));
  Le32(out, 0);
  return out + palette;
}

}  // namespace

namespace {

// A PNG of `height` copies of `row` (its filter byte first), compressed at `level` row by row,
// so that no picture is ever held whole. `format` is the IHDR's bit depth and colour type.
std::string PngOfRows(int width, int height, const std::string& format, const std::string& row, int level) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Be32(ihdr, static_cast<uint32_t>(width));
  Be32(ihdr, static_cast<uint32_t>(height));
  ihdr += format + std::string("\x00\x00\x00", 3);  // deflate, filter 0, no interlace
  PngChunk(out, "IHDR", ihdr);
  z_stream z{};
  deflateInit(&z, level);
  std::string idat;
  std::vector<unsigned char> buf(64 * 1024);
  // One pass past the last row feeds no input with Z_FINISH, which closes the stream.
  for (int y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // Keeps draining while deflate filled the whole 64 KiB buffer, since more output may still be
    // pending.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  PngChunk(out, "IDAT", idat);
  PngChunk(out, "IEND", "");
  return out;
}

}  // namespace

std::string WhitePng(int width, int height) {
  // Filter byte 0, then one bit a pixel packed eight to a byte: a width of 10 needs two 0xFF
  // bytes, padding bits included.
  const std::string row = std::string(1, '\0') + std::string((static_cast<size_t>(width) + 7) / 8, '\xFF');
  return PngOfRows(width, height, std::string("\x01\x00", 2), row, Z_BEST_COMPRESSION);  // 1 bit, grey
}

std::string StoredPng(int width, int height, uint32_t rgb) {
  std::string row(1, '\0');
  row.reserve(1 + 3 * static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) {
    row += static_cast<char>(rgb >> 16 & 0xFF);
    row += static_cast<char>(rgb >> 8 & 0xFF);
    row += static_cast<char>(rgb & 0xFF);
  }
  return PngOfRows(width, height, std::string("\x08\x02", 2), row, Z_NO_COMPRESSION);  // 8 bits, RGB
}

std::string Bmp(int width, int height, uint32_t rgb) {
  // Rows are padded to a multiple of four bytes: a width of 5 gives 15 pixel bytes and a stride of
  // 16.
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
  std::string row(stride, '\0');
  for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
    // BMP stores each pixel as blue, green, red.
    row[3 * x] = static_cast<char>(rgb & 0xFF);
    row[3 * x + 1] = static_cast<char>(rgb >> 8 & 0xFF);
    row[3 * x + 2] = static_cast<char>(rgb >> 16 & 0xFF);
  }
  std::string out = BmpHeaders(width, height, 24, 0, "", stride * height);
  out.reserve(out.size() + stride * height);
  for (int y = 0; y < height; ++y) out += row;
  return out;
}

std::string RunLengthBmp(int width, int height, uint32_t rgb, bool rows) {
  std::string palette;
  // Writing 0xRRGGBB little-endian gives the palette's blue, green, red, zero order; every run
  // uses index 0.
  Le32(palette, rgb & 0xFFFFFF);
  std::string pixels;
  if (rows) {
    std::string row;
    // An encoded run holds at most 255 pixels: a width of 600 gives runs of 255, 255 and 90, each
    // of colour index 0.
    for (int left = width; left > 0; left -= 255) {
      row += static_cast<char>(std::min(left, 255));
      row += '\0';
    }
    row += std::string("\0\0", 2);  // end of line
    for (int y = 0; y < height; ++y) pixels += row;
  }
  pixels += std::string("\0\x01", 2);  // end of bitmap
  // Compression 1 marks 8-bit run-length encoding; the size field counts the encoded bytes.
  return BmpHeaders(width, height, 8, 1, palette, pixels.size()) + pixels;
}

std::string Gif(int width, int height) {
  std::string out = "GIF89a";
  Le16(out, static_cast<uint32_t>(width));
  Le16(out, static_cast<uint32_t>(height));
  out += std::string("\x80\x00\x00", 3);              // a colour table of two, background 0
  out += std::string("\xFF\xFF\xFF\x00\x00\x00", 6);  // white, black
  out += ',';
  // Two 16-bit zeros: the image's left and top position.
  Le32(out, 0);  // at 0, 0
  Le16(out, static_cast<uint32_t>(width));
  Le16(out, static_cast<uint32_t>(height));
  // No local colour table and no interlace.
  out += '\0';
  // Code size 2, three bits a code: the clear code (4), one pixel of colour 0, the end code (5).
  out += std::string("\x02\x02\x44\x01\x00", 5);
  out += ';';
  return out;
}

}  // namespace testing_support
