/*
 * Tests the PNG, JPEG and BMP decoders, the raw image block and its packed file container. Decoder
 * tests build files with the writer helpers, pass the bytes through a Decoder pointer into the
 * blank Image held by Decoded, and check format, sides and pixels read as 32-bit words laid out as
 * bgra packs them. Refusal tests gather named damaged variants and require each to return 0 and
 * leave the image blank. Raw block tests round-trip through qvsi_serialise and qvsi_parse, and
 * through image_write_qvsi and image_read_qvsi in a temporary folder.
 */
#include "graphics/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core/mem.h"
#include "graphics/image.h"
#include "deflate_failure.h"
#include "file_size_limit.h"
#include "image_writer.h"

#include <zlib.h>

namespace {

// A blank image that a decoder fills; released (with its row table) at scope end.
struct Decoded {
  // Each Decoded gets its own image; the destructor releases it even when an ASSERT ends the test
  // early.
  Image* image = image_alloc();
  ~Decoded() { image_release(&image); }
  // Reads pixel (x, y) as one 32-bit word, stepping image->width words per row, so it assumes 4
  // bytes per pixel and no row padding beyond width; x and y are not range-checked.
  uint32_t px(int x, int y) const {
    auto* words = reinterpret_cast<const uint32_t*>(image->pixels);
    return words[static_cast<size_t>(y) * image->width + x];
  }
  // True only when pixels is null and format, width and height are zero; refusal tests use it to
  // show that a failed decode wrote nothing into the image.
  bool blank() const {
    return image->pixels == nullptr && image->format == 0 && image->width == 0 &&
           image->height == 0;
  }
};

using Decoder = int (*)(const uint8_t*, size_t, Image*);

// Hands over the whole file; the decoder fills out.image and returns 1 on success and 0 on
// refusal, as every test here expects.
int decode(Decoder decoder, const Bytes& file, Decoded& out) {
  return decoder(file.data(), file.size(), out.image);
}

// Packs a colour as the decoders' pixel word: blue in the low byte, then green, red, and alpha on
// top, so bgra(1, 2, 3, 255) is 0xFF010203. Alpha is widened first because a value of 128 or more
// shifted left 24 in int would overflow.
uint32_t bgra(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return b | (g << 8) | (r << 16) | (static_cast<uint32_t>(a) << 24);
}

// The sample count is computed in size_t, so sides such as 16,384 by 16,384 do not overflow int.
Bytes rgb_pattern(int width, int height, int channels, uint32_t seed) {
  return pattern_bytes(static_cast<size_t>(width) * height * channels, seed);
}

// Most significant byte first, as PNG stores lengths and CRCs: 0x0102 gives 00 00 01 02.
void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A PNG chunk with its CRC; `length` overrides the declared length.
Bytes png_chunk(const char* type, const Bytes& data, int64_t length = -1) {
  Bytes out;
  // A negative length keeps the real data size; any other value is written as given, so a chunk
  // can claim far more bytes than it carries.
  put_be32(out, length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  // The CRC covers type and data but not the length field, so a chunk with a false length still
  // has a valid CRC.
  put_be32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  return out;
}

// The signature and an IHDR of an 8-bit RGB image.
Bytes png_head(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // Bit depth 8 and colour type 2 (RGB), then compression, filter and interlace methods all 0.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Bytes chunk = png_chunk("IHDR", ihdr);
  // The result is 33 bytes: 8 of signature plus a 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
  // CRC).
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// ---- PNG ------------------------------------------------------------------------------

TEST(PngDecode, RgbAndRgbaRowsHoldAnEvenNumberOfPixels) {
  // Width 5 must come back as 6: rows are rounded up to an even pixel count, the extra column is
  // zero, and two zero rows sit below the picture.
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    PngSpec spec;
    spec.width = 5;
    spec.height = 3;
    // PNG colour type 2 is RGB and 6 is RGBA.
    spec.colour_type = channels == 3 ? 2 : 6;
    spec.pixels = rgb_pattern(5, 3, channels, 7);
    Decoded d;
    ASSERT_EQ(decode(png_decode, png_write(spec), d), 1);
    // The two colour types are expected to report different formats, 7 for RGB and 0x101 for RGBA.
    EXPECT_EQ(d.image->format, channels == 3 ? 7u : 0x101u);
    EXPECT_EQ(d.image->width, 6);
    EXPECT_EQ(d.image->nominal_width, 6);
    EXPECT_EQ(d.image->height, 3);
    EXPECT_EQ(d.image->nominal_height, 3);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        const uint8_t* p = &spec.pixels[(y * 5 + x) * channels];
        // An RGB source has no alpha, so its pixels are expected to be opaque.
        EXPECT_EQ(d.px(x, y), bgra(p[0], p[1], p[2], channels == 3 ? 255 : p[3]));
      }
      EXPECT_EQ(d.px(5, y), 0u) << "the extra column stays zero";
    }
    // The two spare rows are zero.
    for (int x = 0; x < 6; ++x) EXPECT_EQ(d.px(x, 3) | d.px(x, 4), 0u);
  }
}

TEST(PngDecode, PaletteExpandsAndTransparencyGivesAlpha) {
  // Four palette entries of three bytes each, red, green, blue.
  const Bytes palette = {10, 20, 30, 200, 100, 50, 0, 0, 255, 7, 8, 9};
  struct Case {
    int depth;
    Bytes trns;
  } cases[] = {{2, {}}, {8, {}}, {8, {255, 0, 128}}, {4, {40}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    PngSpec spec;
    spec.width = 3;
    spec.height = 2;
    spec.colour_type = 3;
    spec.bit_depth = c.depth;
    spec.palette = palette;
    spec.trns = c.trns;
    // Indexes 0 1 2 / 3 0 1, packed at the given depth.
    const int index[2][3] = {{0, 1, 2}, {3, 0, 1}};
    // Packs each row's indexes high bits first. At depth 2 the three indexes fill 6 bits, so the
    // byte is shifted left 2: indexes 0, 1, 2 give 0b0110 shifted to 0x18. At depth 4, 0 and 1
    // make 0x01 and index 2 becomes 0x20.
    for (auto& row : index) {
      uint32_t bits = 0;
      int used = 0;
      Bytes packed;
      for (int i : row) {
        bits = (bits << c.depth) | i;
        used += c.depth;
        // A full byte is flushed as soon as the bit count reaches a multiple of 8.
        if (used % 8 == 0) packed.push_back(static_cast<uint8_t>(bits)), bits = 0;
      }
      // Leftover bits are padded with zero low bits so the next row starts on a fresh byte.
      if (used % 8) packed.push_back(static_cast<uint8_t>(bits << (8 - used % 8)));
      spec.pixels.insert(spec.pixels.end(), packed.begin(), packed.end());
    }
    Decoded d;
    ASSERT_EQ(decode(png_decode, png_write(spec), d), 1);
    // Any tRNS data switches to the alpha format; width 3 rounds up to 4.
    EXPECT_EQ(d.image->format, c.trns.empty() ? 7u : 0x101u);
    EXPECT_EQ(d.image->width, 4);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        int i = index[y][x];
        // Indexes past the end of tRNS are opaque.
        uint8_t alpha = i < static_cast<int>(c.trns.size()) ? c.trns[i] : 255;
        EXPECT_EQ(d.px(x, y), bgra(palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2], alpha))
            << x << "," << y;
      }
  }
}

// Width 13 decodes as 14 both ways; the memcmp span of 14 * 4 * 13 bytes covers the 11 picture
// rows and the two spare rows, so the spare rows must match as well.
TEST(PngDecode, InterlacedGivesTheSamePixels) {
  PngSpec spec;
  spec.width = 13;
  spec.height = 11;
  spec.colour_type = 6;
  spec.pixels = rgb_pattern(13, 11, 4, 3);
  Decoded plain, laced;
  ASSERT_EQ(decode(png_decode, png_write(spec), plain), 1);
  spec.interlaced = true;
  Bytes file = png_write(spec);
  ASSERT_EQ(decode(png_decode, file, laced), 1);
  ASSERT_EQ(laced.image->width, 14);
  EXPECT_EQ(0, std::memcmp(plain.image->pixels, laced.image->pixels, 14 * 4 * 13));
}

TEST(PngDecode, GammaCorrectsForScreenGamma) {
  // A file gamma of 1/2.2 matches the screen: colours unchanged. A linear file (1.0) is
  // brightened: 255 * (v / 255) ^ (1 / 2.2).
  PngSpec spec;
  spec.width = 2;
  spec.height = 1;
  spec.colour_type = 3;
  // A single palette entry; both pixels use index 0 at the default depth.
  spec.palette = {128, 64, 200};
  spec.pixels = {0, 0};
  spec.gamma = 1 / 2.2;
  Decoded same;
  ASSERT_EQ(decode(png_decode, png_write(spec), same), 1);
  EXPECT_EQ(same.px(0, 0), bgra(128, 64, 200, 255));

  spec.gamma = 1.0;
  Decoded bright;
  ASSERT_EQ(decode(png_decode, png_write(spec), bright), 1);
  // For example expect(128) = lround(255 * 0.502 ^ 0.4545) = 186; a tolerance of 1 allows for
  // table rounding.
  auto expect = [](int v) { return std::lround(255 * std::pow(v / 255.0, 1 / 2.2)); };
  uint32_t p = bright.px(0, 0);
  // Red is read from bits 16 to 23, green from 8 to 15 and blue from the low byte, as bgra packs
  // them.
  EXPECT_NEAR((p >> 16) & 0xFF, expect(128), 1);
  EXPECT_NEAR((p >> 8) & 0xFF, expect(64), 1);
  EXPECT_NEAR(p & 0xFF, expect(200), 1);
}

TEST(PngDecode, RefusesUnsupportedAndDamagedFiles) {
  PngSpec good;
  good.width = 9;
  good.height = 7;
  good.colour_type = 2;
  good.pixels = rgb_pattern(9, 7, 3, 11);
  const Bytes file = png_write(good);

  std::vector<std::pair<std::string, Bytes>> cases;
  // Grey (0), grey with alpha (4) and 16-bit RGB and RGBA are not decoded. 9 * 8 bytes per row
  // fits the widest of them, 16-bit RGBA at 8 bytes a pixel.
  for (auto [type, depth] : {std::pair{0, 8}, {4, 8}, {2, 16}, {6, 16}}) {
    PngSpec spec = good;
    spec.colour_type = type;
    spec.bit_depth = depth;
    spec.pixels = rgb_pattern(9 * 8, 7, 1, 5);
    cases.push_back({"type " + std::to_string(type) + " depth " + std::to_string(depth),
                     png_write(spec)});
  }
  // Cuts fall in the signature, in IHDR, in the middle of the file and near the end; size - 1
  // loses only the last CRC byte.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{20}, size_t{40}, file.size() / 2,
                     file.size() - 13, file.size() - 1})
    cases.push_back({"cut at " + std::to_string(cut), Bytes(file.begin(), file.begin() + cut)});
  Bytes crc = file;
  crc[40] ^= 0x55;  // inside the image data
  cases.push_back({"damaged data", crc});
  PngSpec wide = good;
  wide.width = IMAGE_MAX_SIDE + 1;
  wide.height = 1;
  cases.push_back({"wider than 16,384", png_write(wide)});
  // A chunk that declares about 2 GiB in a 49-byte file: refused before libpng allocates
  // for it.
  for (const char* type : {"tEXt", "zTXt", "sPLT"}) {
    Bytes file49 = png_head(1, 1);
    // The declared length 0x7FFFFFF0 is far past the 8 data bytes present.
    Bytes chunk = png_chunk(type, {'T', 'i', 't', 'l', 'e', 0, 'a', 'b'}, 0x7FFFFFF0);
    // Without the CRC the file is 33 + 4 length + 4 type + 8 data = 49 bytes.
    file49.insert(file49.end(), chunk.begin(), chunk.end() - 4);  // no room for the CRC
    EXPECT_EQ(file49.size(), 49u);
    cases.push_back({std::string(type) + " declaring 0x7FFFFFF0 bytes", file49});
  }
  // Sides within the cap whose product is over the 64-megapixel budget.
  Bytes over_budget = png_head(IMAGE_MAX_SIDE, 4097);
  Bytes idat = png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  Bytes iend = png_chunk("IEND", {});
  // An IDAT and an IEND make the file otherwise complete, so only the declared sides can cause the
  // refusal.
  over_budget.insert(over_budget.end(), idat.begin(), idat.end());
  over_budget.insert(over_budget.end(), iend.begin(), iend.end());
  cases.push_back({"16,384 x 4,097 pixels", over_budget});
  PngSpec tall = good;
  tall.width = 1;
  tall.height = IMAGE_MAX_SIDE + 1;
  tall.pixels = rgb_pattern(1, IMAGE_MAX_SIDE + 1, 3, 3);
  cases.push_back({"taller than 16,384", png_write(tall)});

  // Every case must give 0 and leave the image blank.
  for (auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Decoded d;
    EXPECT_EQ(decode(png_decode, bytes, d), 0);
    EXPECT_TRUE(d.blank());
  }
}

TEST(PngDecode, ChunksItDoesNotUseAreSkipped) {
  PngSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.pixels = rgb_pattern(3, 2, 3, 4);
  const Bytes file = png_write(spec);
  Decoded plain;
  ASSERT_EQ(decode(png_decode, file, plain), 1);
  // Text, palette suggestions and an unknown chunk between IHDR and the image data.
  Bytes with_chunks(file.begin(), file.begin() + 33);
  for (const char* type : {"tEXt", "zTXt", "sPLT", "iCCP", "prVt"}) {
    // Each chunk has four data bytes and a valid CRC, so only its type decides whether it is
    // skipped.
    Bytes chunk = png_chunk(type, {'k', 0, 0, 'v'});
    with_chunks.insert(with_chunks.end(), chunk.begin(), chunk.end());
  }
  with_chunks.insert(with_chunks.end(), file.begin() + 33, file.end());
  Decoded d;
  ASSERT_EQ(decode(png_decode, with_chunks, d), 1);
  // Width 3 decodes as 4, so 4 * 4 * 2 bytes covers both rows.
  EXPECT_EQ(0, std::memcmp(d.image->pixels, plain.image->pixels, 4 * 4 * 2));
}

// ---- JPEG -----------------------------------------------------------------------------

// The engine's decode equals the library's own RGB (or grey) decode, pixel for pixel.
void expect_matches_reference(const Bytes& file, const Decoded& d) {
  // n is the reference's channel count: 3 for RGB, 1 for grey, whose single sample is repeated
  // into red, green and blue.
  int w = 0, h = 0, n = 0;
  Bytes ref = jpeg_reference_decode(file, &w, &h, &n);
  ASSERT_FALSE(ref.empty());
  ASSERT_EQ(d.image->width, w);
  ASSERT_EQ(d.image->height, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &ref[(static_cast<size_t>(y) * w + x) * n];
      uint32_t want = n == 3 ? bgra(p[0], p[1], p[2], 255) : bgra(p[0], p[0], p[0], 255);
      ASSERT_EQ(d.px(x, y), want) << x << "," << y;
    }
}

TEST(JpegDecode, BaselineProgressiveAndGreyMatchTheLibrary) {
  for (int components : {3, 1}) {
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(std::to_string(components) + (progressive ? " progressive" : " baseline"));
      JpegSpec spec;
      spec.width = 19;
      spec.height = 10;
      spec.components = components;
      spec.progressive = progressive;
      spec.pixels = rgb_pattern(19, 10, components, 21);
      Bytes file = jpeg_write(spec);
      Decoded d;
      ASSERT_EQ(decode(jpeg_decode, file, d), 1);
      // Colour and grey files both report format 1.
      EXPECT_EQ(d.image->format, 1u);
      EXPECT_EQ(d.image->width, 19) << "not raised to a multiple of 4";
      EXPECT_EQ(d.image->nominal_width, 19);
      EXPECT_EQ(d.image->nominal_height, 10);
      expect_matches_reference(file, d);
    }
  }
}

TEST(JpegDecode, TruncatedScanDecodesTheRestAsBlank) {
  JpegSpec spec;
  spec.width = 64;
  spec.height = 64;
  spec.pixels = rgb_pattern(64, 64, 3, 2);
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    spec.progressive = progressive;
    const Bytes whole = jpeg_write(spec);
    Decoded full;
    ASSERT_EQ(decode(jpeg_decode, whole, full), 1);
    Bytes file = whole;
    // Keeping two thirds of the file ends the scan partway; the decode must still succeed with
    // full sides.
    file.resize(file.size() * 2 / 3);
    Decoded d;
    ASSERT_EQ(decode(jpeg_decode, file, d), 1);
    EXPECT_EQ(d.image->width, 64);
    EXPECT_EQ(d.image->height, 64);
    if (!progressive) {
      // The top keeps the picture; the rows past the data stay black (zero).
      EXPECT_EQ(0, std::memcmp(d.image->pixels, full.image->pixels, 64 * 4));
      for (int x = 0; x < 64; ++x) ASSERT_EQ(d.px(x, 63), 0u) << x;
      // It stops at the end of a row of blocks (16 rows: the writer keeps colour at half
      // height): the row where the data ran out is decoded whole, none below it.
      int decoded = 0;
      while (decoded < 64 && (d.px(0, decoded) >> 24) == 255) decoded++;
      EXPECT_GT(decoded, 0);
      EXPECT_EQ(decoded % 16, 0) << decoded;
    }
  }
}

// The headers of a big picture and a few bytes of scan data, as a damaged download leaves.
Bytes jpeg_with_sides(int width, int height) {
  JpegSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.pixels = rgb_pattern(16, 16, 3, 9);
  Bytes file = jpeg_write(spec);
  // FF C0 marks the baseline frame header, whose bytes 5 to 8 after the marker hold height and
  // then width, big-endian. The loop bound keeps i + 8 inside the file.
  for (size_t i = 0; i + 8 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = static_cast<uint8_t>(height >> 8);
      file[i + 6] = static_cast<uint8_t>(height);
      file[i + 7] = static_cast<uint8_t>(width >> 8);
      file[i + 8] = static_cast<uint8_t>(width);
    }
    if (file[i] == 0xFF && file[i + 1] == 0xDA) {
      size_t header = (static_cast<size_t>(file[i + 2]) << 8) | file[i + 3];
      // FF DA starts the scan; its 2-byte length covers the scan header, so the file is cut to
      // that header plus 4 bytes of scan data.
      file.resize(i + 2 + header + 4);
      break;
    }
  }
  return file;
}

TEST(JpegDecode, DataEndingEarlyStopsTheDecode) {
  Decoded d;
  // The headers claim 2048 x 2048, but only 4 bytes of scan follow; the decoder still returns 1,
  // with the first blocks filled and the rest zero.
  ASSERT_EQ(decode(jpeg_decode, jpeg_with_sides(2048, 2048), d), 1);
  ASSERT_EQ(d.image->height, 2048);
  EXPECT_EQ(d.px(0, 0) >> 24, 255u) << "the first row of blocks is decoded";
  for (int y : {16, 1000, 2047})
    for (int x : {0, 2047}) ASSERT_EQ(d.px(x, y), 0u) << x << "," << y;
}

TEST(JpegDecode, RefusesWhatItCannotDecode) {
  JpegSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.pixels = rgb_pattern(16, 16, 3, 9);
  const Bytes file = jpeg_write(spec);
  ASSERT_EQ(jpeg_check_jfif(file.data(), file.size()), 1);
  // 11 bytes pass the JFIF check and 10 do not, so 11 is the shortest prefix it accepts.
  EXPECT_EQ(jpeg_check_jfif(file.data(), 11), 1);  // the JFIF prefix alone
  EXPECT_EQ(jpeg_check_jfif(file.data(), 10), 0);

  std::vector<std::pair<std::string, Bytes>> cases;
  Bytes exif = file;
  // Byte 3 is the first segment's marker code after FF D8 FF; 0xE1 makes it APP1 instead of the
  // APP0 JFIF segment.
  exif[3] = 0xE1;
  cases.push_back({"Exif first segment", exif});
  cases.push_back({"10-byte JFIF prefix", Bytes(file.begin(), file.begin() + 10)});
  cases.push_back({"header cut", Bytes(file.begin(), file.begin() + 100)});
  Bytes garbage(file.begin(), file.begin() + 20);
  Bytes noise = pattern_bytes(400, 4);
  garbage.insert(garbage.end(), noise.begin(), noise.end());
  cases.push_back({"garbage after JFIF", garbage});
  // A segment that claims more bytes than the file holds: the skip stops at the end.
  Bytes long_segment(file.begin(), file.begin() + 20);
  // An APP2 segment whose length is 0xFFFF, with only 3 bytes after it.
  long_segment.insert(long_segment.end(), {0xFF, 0xE2, 0xFF, 0xFF, 1, 2, 3});
  cases.push_back({"segment past the end", long_segment});
  JpegSpec cmyk = spec;
  cmyk.components = 4;
  cmyk.force_jfif = true;
  cmyk.pixels = rgb_pattern(16, 16, 4, 9);
  Bytes cmyk_file = jpeg_write(cmyk);
  // The four-component file passes the JFIF check, so it is refused on its component count, not
  // its header.
  ASSERT_EQ(jpeg_check_jfif(cmyk_file.data(), cmyk_file.size()), 1);
  cases.push_back({"four components", cmyk_file});
  Bytes huge = jpeg_with_sides(IMAGE_MAX_SIDE, IMAGE_MAX_SIDE);
  // 627 bytes claim 16,384 * 16,384 = 268,435,456 pixels.
  EXPECT_EQ(huge.size(), 627u);
  cases.push_back({"16,384 x 16,384 headers, 4 bytes of scan", huge});
  // 8,192 * 8,193 = 67,117,056 pixels, over 67,108,864 though each side is within the cap.
  cases.push_back({"over the 64-megapixel budget", jpeg_with_sides(8192, 8193)});
  for (auto [w, h] : {std::pair{IMAGE_MAX_SIDE + 1, 8}, {8, IMAGE_MAX_SIDE + 1}}) {
    JpegSpec big = spec;
    big.width = w;
    big.height = h;
    big.pixels = rgb_pattern(w, h, 3, 2);
    cases.push_back({"side " + std::to_string(std::max(w, h)), jpeg_write(big)});
  }

  for (auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Decoded d;
    EXPECT_EQ(decode(jpeg_decode, bytes, d), 0);
    EXPECT_TRUE(d.blank());
  }
}

// ---- BMP ------------------------------------------------------------------------------

TEST(BmpDecode, DepthsAndOddWidthsReadBottomUp) {
  // Each entry is a 32-bit word; the decoded pixel is expected to be the entry with alpha 255
  // added.
  const std::vector<uint32_t> palette = {0x00102030, 0x00405060, 0x00708090, 0x00A0B0C0};
  struct Case {
    int bits;
    int width;
    uint32_t info_size;
  } cases[] = {{24, 3, 40}, {24, 5, 40}, {32, 3, 40}, {8, 5, 40}, {8, 3, 124}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, width " + std::to_string(c.width) +
                 ", info " + std::to_string(c.info_size));
    BmpSpec spec;
    spec.width = c.width;
    spec.height = 4;
    spec.bits = c.bits;
    spec.info_size = c.info_size;
    // c.bits / 8 bytes per pixel: 1, 3 or 4.
    spec.pixels = rgb_pattern(c.width, 4, c.bits / 8, 13);
    if (c.bits == 8) {
      spec.palette = palette;
      spec.colours_used = 4;
      // Keeps every index inside the four-entry palette.
      for (auto& b : spec.pixels) b &= 3;
    }
    Decoded d;
    ASSERT_EQ(decode(bmp_decode, bmp_write(spec), d), 1);
    EXPECT_EQ(d.image->format, 2u);
    EXPECT_EQ(d.image->width, c.width);
    EXPECT_EQ(d.image->height, 4);
    // Row y of the decode is compared with row y of spec.pixels, top row first.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* p = &spec.pixels[(y * c.width + x) * (c.bits / 8)];
        // 24- and 32-bit samples are stored blue, green, red, so p[2] is red.
        uint32_t want = c.bits == 8 ? palette[p[0]] | 0xFF000000u : bgra(p[2], p[1], p[0], 255);
        ASSERT_EQ(d.px(x, y), want) << x << "," << y;
      }
  }
}

TEST(BmpDecode, RefusesHostileAndUnsupportedFiles) {
  BmpSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.bits = 8;
  spec.palette = {0x111111, 0x222222};
  spec.colours_used = 2;
  // Every pixel uses index 1, the second palette entry.
  spec.pixels = Bytes(12, 1);
  const Bytes file = bmp_write(spec);
  {
    Decoded d;
    ASSERT_EQ(decode(bmp_decode, file, d), 1);
  }

  std::vector<std::pair<std::string, Bytes>> cases;
  auto variant = [&](const std::string& name, auto change) {
    Bytes b = file;
    change(b);
    cases.push_back({name, b});
  };
  for (int bits : {1, 4, 16}) {
    BmpSpec s = spec;
    s.bits = bits;
    cases.push_back({std::to_string(bits) + " bits", bmp_write(s)});
  }
  BmpSpec top_down = spec;
  // A negative height marks a top-down bitmap; it is refused.
  top_down.height = -3;
  cases.push_back({"negative height", bmp_write(top_down)});
  // Each side at the limit is read; one past it is refused below.
  for (auto [w, h] : {std::pair{IMAGE_MAX_SIDE, 1}, {1, IMAGE_MAX_SIDE}}) {
    BmpSpec big = spec;
    big.width = w;
    big.height = h;
    big.pixels = Bytes(static_cast<size_t>(w) * h, 1);
    // Only the last sample uses index 0, so the bottom-right pixel shows the first entry and every
    // other pixel the second.
    big.pixels.back() = 0;
    Decoded d;
    ASSERT_EQ(decode(bmp_decode, bmp_write(big), d), 1) << w << "x" << h;
    EXPECT_EQ(d.px(w - 1, h - 1), 0xFF111111u) << w << "x" << h;
    EXPECT_EQ(d.px(0, 0), h == 1 && w == 1 ? 0xFF111111u : 0xFF222222u) << w << "x" << h;
  }
  for (auto [w, h] : {std::pair{IMAGE_MAX_SIDE + 1, 1}, {1, IMAGE_MAX_SIDE + 1}}) {
    BmpSpec big = spec;
    big.width = w;
    big.height = h;
    big.pixels = Bytes(static_cast<size_t>(w) * h, 1);
    cases.push_back({"side " + std::to_string(std::max(w, h)), bmp_write(big)});
  }
  // Offsets follow the BMP headers: 10 is the data offset, 14 the info header size, 18 the width
  // and 30 the compression.
  variant("zero width", [](Bytes& b) { put_le32(b, 18, 0); });
  variant("huge width", [](Bytes& b) { put_le32(b, 18, 0x7FFFFFFF); });
  variant("no magic", [](Bytes& b) { b[1] = 'X'; });
  // 53 bytes is one short of the 14-byte file header plus a 40-byte info header.
  variant("short header", [](Bytes& b) { b.resize(53); });
  variant("data offset past the end", [](Bytes& b) { put_le32(b, 10, 0xFFFFFFF0u); });
  variant("rows past the end", [](Bytes& b) { b.resize(b.size() - 1); });
  // Width 4 leaves no row padding, so the last byte is a pixel, and index 2 is past the two-entry
  // palette.
  variant("index outside the palette", [](Bytes& b) { b.back() = 2; });
  // The palette follows the info header, so an info size this large puts it past the end of the
  // file.
  variant("palette past the end", [](Bytes& b) { put_le32(b, 14, 0x7FFFFFF0u); });
  variant("small info header", [](Bytes& b) { put_le32(b, 14, 12); });
  // 39 is one under the 40-byte info header.
  variant("info header one byte short", [](Bytes& b) { put_le32(b, 14, 39); });
  // Compression 1 is 8-bit run-length coding.
  variant("run-length compressed", [](Bytes& b) { put_le32(b, 30, 1); });

  for (auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Decoded d;
    EXPECT_EQ(decode(bmp_decode, bytes, d), 0);
    EXPECT_TRUE(d.blank());
  }
}

// The palette holds at most 256 colours: a count of 256, or any larger one, reads 256 and
// the last of them is used; 0 also means 256.
TEST(BmpDecode, PaletteOfTheLargestSize) {
  std::vector<uint32_t> palette(256);
  // Entry i is grey i, so index 254 gives 0xFEFEFE and 255 gives 0xFFFFFF.
  for (uint32_t i = 0; i < 256; ++i) palette[i] = i * 0x010101u;
  for (uint32_t used : {256u, 257u, 0u}) {
    SCOPED_TRACE(used);
    BmpSpec spec;
    spec.width = 4;
    spec.height = 1;
    spec.bits = 8;
    spec.palette = palette;
    spec.colours_used = used;
    spec.pixels = {0, 1, 254, 255};
    Decoded d;
    ASSERT_EQ(decode(bmp_decode, bmp_write(spec), d), 1);
    // Index 255 must be read whether colours_used is 256, 257 or 0.
    EXPECT_EQ(d.px(3, 0), 0xFFFFFFFFu);
    EXPECT_EQ(d.px(2, 0), 0xFFFEFEFEu);
  }
}

// Each decoder refuses the others' files, so the fixed order never misreads one.
TEST(Decoders, RefuseEachOthersFiles) {
  PngSpec png;
  png.pixels = {1, 2, 3};
  JpegSpec jpeg;
  jpeg.pixels = {1, 2, 3};
  BmpSpec bmp;
  bmp.pixels = {1, 2, 3};
  // Each writer's defaults with three sample bytes; files and decoders share an order, so only f
  // == k may succeed.
  const Bytes files[3] = {jpeg_write(jpeg), png_write(png), bmp_write(bmp)};
  const Decoder decoders[3] = {jpeg_decode, png_decode, bmp_decode};
  for (int f = 0; f < 3; ++f)
    for (int k = 0; k < 3; ++k) {
      Decoded d;
      EXPECT_EQ(decode(decoders[k], files[f], d), f == k ? 1 : 0) << f << " " << k;
    }
  // A null buffer of length zero with no image is refused by every decoder.
  for (Decoder decoder : decoders) EXPECT_EQ(decoder(nullptr, 0, nullptr), 0);
}

// ---- raw image block ------------------------------------------------------------------

Image* make_image(int width, int height, uint32_t format) {
  // The nominal sides are set apart from the real ones (+100, +200) so a round trip shows each is
  // carried separately.
  Image* image = image_alloc();
  image->pixels = image_alloc_pixels(width, height);
  image->format = format;
  image->width = width;
  image->height = height;
  image->nominal_width = width + 100;
  image->nominal_height = height + 200;
  image_build_rows(image);
  Bytes p = pattern_bytes(static_cast<size_t>(width) * height * 4, 17);
  std::memcpy(image->pixels, p.data(), p.size());
  return image;
}

TEST(RawImage, SerialiseAndParseRoundTrip) {
  Image* image = make_image(5, 3, 0x10107);
  size_t size = 0;
  uint8_t* block = qvsi_serialise(image, &size);
  ASSERT_NE(block, nullptr);
  // The block is a fixed header plus 4 bytes per pixel, with no row padding.
  ASSERT_EQ(size, QVSI_HEADER_SIZE + 5 * 4 * 3);
  EXPECT_EQ(0, std::memcmp(block, "QVSI\xC5\x57\xF2\xF1\x07\x01", 10));
  Image* back = qvsi_parse(block, size);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->format, 0x107u) << "low 16 bits of the format";
  EXPECT_EQ(back->width, 5);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->nominal_width, 105);
  EXPECT_EQ(back->nominal_height, 203);
  EXPECT_EQ(0, std::memcmp(back->pixels, image->pixels, 5 * 4 * 3));
  EXPECT_EQ(back->rows[3], back->pixels + 5 * 4 * 4) << "row table built";
  mem_free(block);
  image_release(&back);
  image_release(&image);
}

TEST(RawImage, ParseRefusesMalformedBlocksAndClearsNotOwned) {
  Image* image = make_image(4, 2, 0x1000 | 0x100 | 19);
  size_t size = 0;
  uint8_t* block = qvsi_serialise(image, &size);
  const Bytes good(block, block + size);
  mem_free(block);
  image->format &= ~IMAGE_NOT_OWNED;
  image_release(&image);

  Image* parsed = qvsi_parse(good.data(), good.size());
  ASSERT_NE(parsed, nullptr);
  // 0x1113 reads back as 0x113: the 0x1000 bit is not kept.
  EXPECT_EQ(parsed->format, 0x113u);
  image_release(&parsed);
  // image_release also sets the caller's pointer to null.
  EXPECT_EQ(parsed, nullptr) << "the read image is its own and is freed";

  std::vector<std::pair<std::string, Bytes>> cases;
  auto variant = [&](const std::string& name, auto change) {
    Bytes b = good;
    change(b);
    cases.push_back({name, b});
  };
  // In the header, offset 10 holds the width and offset 18 the height.
  variant("short header", [](Bytes& b) { b.resize(25); });
  variant("magic", [](Bytes& b) { b[0] = 'X'; });
  variant("signature", [](Bytes& b) { b[4] ^= 1; });
  variant("pixels cut", [](Bytes& b) { b.pop_back(); });
  variant("zero width", [](Bytes& b) { put_le32(b, 10, 0); });
  // One past the largest side, with every pixel present.
  variant("side 16,385", [](Bytes& b) {
    put_le32(b, 10, IMAGE_MAX_SIDE + 1);
    put_le32(b, 18, 1);
    // The block is grown to hold every pixel of 16,385 x 1, so only the side limit can refuse it.
    b.resize(QVSI_HEADER_SIZE + (IMAGE_MAX_SIDE + 1) * 4);
  });
  // 0xFFFFFFFE is -2 as a signed 32-bit value.
  variant("negative height", [](Bytes& b) { put_le32(b, 18, 0xFFFFFFFE); });
  // 2^30 * 4 * 4 wraps to 0 in 32 bits.
  variant("size that wraps", [](Bytes& b) { put_le32(b, 10, 0x40000000); put_le32(b, 18, 4); });
  for (auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qvsi_parse(bytes.data(), bytes.size()), nullptr);
  }
}

// Every decoder takes an image whose side is exactly the largest allowed, wide or tall.
TEST(Decoders, SideOfExactlyTheLargestAllowedDecodes) {
  for (auto [w, h] : {std::pair{IMAGE_MAX_SIDE, 1}, {1, IMAGE_MAX_SIDE}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    PngSpec png;
    png.width = w;
    png.height = h;
    png.pixels = rgb_pattern(w, h, 3, 1);
    BmpSpec bmp;
    bmp.width = w;
    bmp.height = h;
    bmp.pixels = rgb_pattern(w, h, 3, 2);
    JpegSpec jpeg;
    jpeg.width = w;
    jpeg.height = h;
    jpeg.pixels = rgb_pattern(w, h, 3, 3);
    const std::pair<Decoder, Bytes> files[] = {
        {png_decode, png_write(png)}, {bmp_decode, bmp_write(bmp)}, {jpeg_decode, jpeg_write(jpeg)}};
    for (const auto& [decoder, file] : files) {
      Decoded d;
      ASSERT_EQ(decode(decoder, file, d), 1);
      // (w + 1) & ~1 rounds up to even: 16,384 stays, 1 becomes 2.
      EXPECT_EQ(d.image->width, decoder == png_decode ? (w + 1) & ~1 : w);  // PNG: even widths
      EXPECT_EQ(d.image->height, h);
    }
    // The raw block must also carry a side of exactly the largest size.
    Image* image = make_image(w, h, 7);
    size_t size = 0;
    uint8_t* block = qvsi_serialise(image, &size);
    ASSERT_NE(block, nullptr);
    Image* back = qvsi_parse(block, size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    image_release(&back);
    mem_free(block);
    image_release(&image);
  }
}

TEST(RawImageFile, RoundTripThroughAPackedContainer) {
  auto folder = std::filesystem::temp_directory_path() /
                ("ostrevan_raw_image_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  std::string path = (folder / "thum.qvf").string();
  Image* image = make_image(6, 4, 0x104);
  ASSERT_EQ(image_write_qvsi(image, path.c_str()), 1);

  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char magic[4] = {};
  ASSERT_EQ(std::fread(magic, 1, 4, f), 4u);
  std::fclose(f);
  EXPECT_EQ(std::string(magic, 4), "QVSF") << "a packed container, not the bare block";

  Image* back = image_read_qvsi(path.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->format, 0x104u);
  EXPECT_EQ(back->width, 6);
  EXPECT_EQ(back->nominal_height, 204);
  EXPECT_EQ(0, std::memcmp(back->pixels, image->pixels, 6 * 4 * 4));

  // Renaming a container breaks its key; a missing file and bad arguments give nothing.
  std::string renamed = (folder / "other.qvf").string();
  std::filesystem::rename(path, renamed);
  EXPECT_EQ(image_read_qvsi(renamed.c_str()), nullptr);
  // The original path no longer exists after the rename.
  EXPECT_EQ(image_read_qvsi(path.c_str()), nullptr);
  EXPECT_EQ(image_read_qvsi(""), nullptr);
  EXPECT_EQ(image_write_qvsi(nullptr, path.c_str()), 0);
  // The parent directories do not exist, so the write fails.
  EXPECT_EQ(image_write_qvsi(image, (folder / "no" / "such" / "dir.qvf").string().c_str()), 0);
  image_release(&back);
  image_release(&image);
  std::filesystem::remove_all(folder);
}

// A write that fails gives 0 and leaves the previous file whole, whether the failure shows
// in the write or only when the stream is closed (a file size limit), or the block cannot
// be packed at all.
TEST(RawImageFile, AFailedWriteLeavesThePreviousFile) {
  auto folder = std::filesystem::temp_directory_path() /
                ("ostrevan_raw_image_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "thum.qvf").string();
  Image* old_image = make_image(2, 2, 0x104);
  ASSERT_EQ(image_write_qvsi(old_image, path.c_str()), 1);
  const auto old_size = std::filesystem::file_size(path);
  // Sides of about 300 bytes and of more than a stdio buffer; side 0 stands for the pack.
  for (int side : {8, 64, 0}) {
    SCOPED_TRACE(side);
    Image* image = make_image(side ? side : 8, side ? side : 8, 0x104);
    if (side) {
      // While limit lives, the file may not grow past the old size plus 16 bytes, so the larger
      // image's write fails.
      FileSizeLimit limit(old_size + 16);
      ASSERT_TRUE(limit.active());
      EXPECT_EQ(image_write_qvsi(image, path.c_str()), 0);
    } else {
      // While no_pack lives, the packing step fails.
      DeflateFailure no_pack;
      EXPECT_EQ(image_write_qvsi(image, path.c_str()), 0);
    }
    image_release(&image);
    Image* back = image_read_qvsi(path.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->width, 2);
    EXPECT_EQ(0, std::memcmp(back->pixels, old_image->pixels, 2 * 4 * 2));
    image_release(&back);
    // Only the old file may remain in the folder, with no temporary beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1)
        << "temporary file left behind";
  }
  image_release(&old_image);
  std::filesystem::remove_all(folder);
}

}  // namespace
