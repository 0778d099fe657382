// Picture files built byte by byte, so that a test can give a picture whatever sides its
// header claims, small on disk however many pixels it describes.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// A PNG, 1-bit grey, every pixel white; its rows are compressed (10000 x 10000 takes 12 KB).
std::string WhitePng(int width, int height);
// A PNG, 24-bit RGB of one colour, its rows stored without compression, as large as the
// pixels: 3840 x 2160 takes 23.7 MiB.
std::string StoredPng(int width, int height, uint32_t rgb);
// A BMP, 24 bits a pixel and every row stored: 3 bytes a pixel on disk.
std::string Bmp(int width, int height, uint32_t rgb);
// A BMP, 8 bits a pixel run-length encoded, of one colour. With `rows`, every row is made of
// runs of that colour; without, the pixels end at once (the picture is left to its reader),
// and the file is a few hundred bytes whatever its sides.
std::string RunLengthBmp(int width, int height, uint32_t rgb, bool rows);
// A GIF with a screen and one image of those sides, whose pixel data ends after one pixel.
std::string Gif(int width, int height);

}  // namespace testing_support
