// Image files built at test time: PNG and JPEG through libpng and libjpeg, BMP by hand.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct PngSpec {
  int width = 1;
  int height = 1;
  int colour_type = 2;  // PNG_COLOR_TYPE_*: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  bool interlaced = false;
  double gamma = 0;      // file gamma of a gAMA chunk; 0 writes none
  Bytes palette;         // R, G, B per entry
  Bytes trns;            // alpha per palette entry; empty writes no tRNS chunk
  Bytes pixels;          // rows as libpng takes them, each ceil(width * bits / 8) bytes
};
Bytes png_write(const PngSpec& spec);
// An RGBA PNG of width x height pixels given row by row as the engine's BGRA words
// (0xAARRGGBB).
Bytes png_write_words(int width, int height, const std::vector<uint32_t>& words);

struct JpegSpec {
  int width = 1;
  int height = 1;
  int components = 3;  // 3 RGB, 1 grey, 4 CMYK
  bool progressive = false;
  bool force_jfif = false;  // write the JFIF marker even where libjpeg would not (CMYK)
  int quality = 90;
  Bytes pixels;  // width * components bytes per row
};
Bytes jpeg_write(const JpegSpec& spec);
// The library's own decode of the file to RGB (or grey) rows, for comparison.
Bytes jpeg_reference_decode(const Bytes& file, int* width, int* height, int* components);

struct BmpSpec {
  int width = 1;
  int height = 1;  // negative: a top-down file
  int bits = 24;   // 8, 24 or 32 are written from `pixels`; others write zeroed rows
  uint32_t info_size = 40;
  uint32_t colours_used = 0;
  std::vector<uint32_t> palette;  // B, G, R, 0 words written after the info header
  Bytes pixels;  // rows top to bottom, width * bits / 8 bytes each, no padding
};
Bytes bmp_write(const BmpSpec& spec);

// Little-endian field patching for hostile variants.
void put_le32(Bytes& data, size_t offset, uint32_t value);
void put_le16(Bytes& data, size_t offset, uint16_t value);

// A deterministic pseudo-random byte pattern.
Bytes pattern_bytes(size_t count, uint32_t seed);
