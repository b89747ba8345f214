/*
 * Builds image files in memory for tests. PNG and JPEG go through their libraries, each wrapped so
 * that a library error gives an empty result. BMP is assembled field by field with put_le32 and
 * put_le16. The library work runs in helper functions that call setjmp, while the public wrappers
 * own every vector, so a longjmp skips no destructor. pattern_bytes gives repeatable filler bytes.
 */
#include "image_writer.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

// Each block libpng writes is appended to the Bytes given as the io pointer; flushing has nothing
// to do.
void png_append(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}
void png_no_flush(png_structp) {}

}  // namespace

namespace {

// The library calls; a libpng error jumps back here, and no C++ object lives in this frame.
bool png_write_run(const PngSpec& spec, Bytes* out, std::vector<png_color>* palette,
                   std::vector<png_bytep>* rows, Bytes* pixels) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng's errors longjmp here; both structs are freed and png_write returns empty Bytes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, png_append, png_no_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette->empty())
    png_set_PLTE(png, info, palette->data(), static_cast<int>(palette->size()));
  if (!spec.trns.empty())
    png_set_tRNS(png, info, spec.trns.data(), static_cast<int>(spec.trns.size()), nullptr);
  if (spec.gamma > 0) png_set_gAMA(png, info, spec.gamma);
  png_write_info(png, info);
  // Row size comes from the header just written, and pixels is resized to match, so short pixel
  // data is zero-padded and extra data is dropped: width 3 RGB at 8 bits gives 9 bytes a row.
  size_t row_bytes = png_get_rowbytes(png, info);
  pixels->resize(row_bytes * spec.height);
  for (int y = 0; y < spec.height; ++y) (*rows)[y] = pixels->data() + row_bytes * y;
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Bytes png_write(const PngSpec& spec) {
  Bytes out;
  std::vector<png_color> palette;
  // Only whole R, G, B triples are used: 7 bytes give 2 entries and the last byte is ignored.
  for (size_t i = 0; i + 2 < spec.palette.size(); i += 3)
    palette.push_back({spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
  std::vector<png_bytep> rows(spec.height);
  Bytes pixels = spec.pixels;
  if (!png_write_run(spec, &out, &palette, &rows, &pixels)) return {};
  return out;
}

Bytes png_write_words(int width, int height, const std::vector<uint32_t>& words) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.colour_type = 6;
  // Each 0xAARRGGBB word is split into R, G, B, A bytes: 0x80FF0000 becomes FF 00 00 80.
  for (uint32_t p : words) {
    spec.pixels.push_back(uint8_t(p >> 16));
    spec.pixels.push_back(uint8_t(p >> 8));
    spec.pixels.push_back(uint8_t(p));
    spec.pixels.push_back(uint8_t(p >> 24));
  }
  return png_write(spec);
}

namespace {

// mgr comes first, so the err pointer libjpeg hands back can be cast to the whole JpegErr.
struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// Installed as error_exit in place of libjpeg's default, which ends the process; it jumps back to
// the run function's setjmp instead, and output_message is silenced the same way.
[[noreturn]] void jpeg_err_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}
void jpeg_err_quiet(j_common_ptr) {}

}  // namespace

namespace {

bool jpeg_write_run(const JpegSpec& spec, Bytes* pixels, unsigned char** buffer,
                    unsigned long* size) {
  jpeg_compress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_err_exit;
  err.mgr.output_message = jpeg_err_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = spec.width;
  cinfo.image_height = spec.height;
  cinfo.input_components = spec.components;
  cinfo.in_color_space =
      spec.components == 1 ? JCS_GRAYSCALE : spec.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, spec.quality, TRUE);
  if (spec.progressive) jpeg_simple_progression(&cinfo);
  // Set after jpeg_set_defaults, because that call chooses the JFIF flag by colour space.
  if (spec.force_jfif) cinfo.write_JFIF_header = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  size_t pitch = static_cast<size_t>(spec.width) * spec.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = pixels->data() + pitch * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool jpeg_reference_run(const Bytes& file, Bytes* out, int* width, int* height,
                        int* components) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_err_exit;
  err.mgr.output_message = jpeg_err_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  // Sizes are read after jpeg_start_decompress, once the output width, height and component count
  // are known.
  jpeg_start_decompress(&cinfo);
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  *components = cinfo.output_components;
  size_t pitch = static_cast<size_t>(*width) * *components;
  out->resize(pitch * *height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->data() + pitch * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

Bytes jpeg_write(const JpegSpec& spec) {
  Bytes pixels = spec.pixels;
  // Resized to width * components * height so the scanline loop never reads past short input: 2 x
  // 2 RGB needs 12 bytes.
  pixels.resize(static_cast<size_t>(spec.width) * spec.components * spec.height);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  Bytes out;
  if (jpeg_write_run(spec, &pixels, &buffer, &size)) out.assign(buffer, buffer + size);
  // jpeg_mem_dest allocates the buffer, which is freed here whether or not the run succeeded; free
  // of null does nothing.
  std::free(buffer);
  return out;
}

Bytes jpeg_reference_decode(const Bytes& file, int* width, int* height, int* components) {
  Bytes out;
  if (!jpeg_reference_run(file, &out, width, height, components)) return {};
  return out;
}

void put_le32(Bytes& data, size_t offset, uint32_t value) {
  if (data.size() < offset + 4) data.resize(offset + 4);
  for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le16(Bytes& data, size_t offset, uint16_t value) {
  if (data.size() < offset + 2) data.resize(offset + 2);
  data[offset] = static_cast<uint8_t>(value);
  data[offset + 1] = static_cast<uint8_t>(value >> 8);
}

Bytes bmp_write(const BmpSpec& spec) {
  int rows = spec.height < 0 ? -spec.height : spec.height;
  // Each row is packed to whole bytes and then padded to 4: width 3 at 24 bits gives 9 bytes
  // stored in 12.
  size_t packed = static_cast<size_t>(spec.width) * spec.bits / 8;
  size_t stride = (packed + 3) & ~size_t{3};
  // Pixels start after the 14-byte file header, the info header and 4 bytes per palette word.
  size_t palette_at = 14 + spec.info_size;
  size_t offset = palette_at + spec.palette.size() * 4;
  Bytes out(offset + stride * rows, 0);
  out[0] = 'B';
  out[1] = 'M';
  // The header fields sit at fixed offsets: file size, pixel offset, info size, width, height (a
  // negative one kept as two's complement), planes, bits, image size and colours used. Compression
  // stays 0.
  put_le32(out, 2, static_cast<uint32_t>(out.size()));
  put_le32(out, 10, static_cast<uint32_t>(offset));
  put_le32(out, 14, spec.info_size);
  put_le32(out, 18, static_cast<uint32_t>(spec.width));
  put_le32(out, 22, static_cast<uint32_t>(spec.height));
  put_le16(out, 26, 1);
  put_le16(out, 28, static_cast<uint16_t>(spec.bits));
  put_le32(out, 34, static_cast<uint32_t>(stride * rows));
  put_le32(out, 46, spec.colours_used);
  for (size_t i = 0; i < spec.palette.size(); ++i)
    put_le32(out, palette_at + i * 4, spec.palette[i]);
  // Copying stops at the first row the pixel data cannot fill, leaving that row and the rest zero;
  // nothing is copied when a row packs to 0 bytes.
  for (int y = 0; y < rows && packed && packed * (y + 1) <= spec.pixels.size(); ++y) {
    // A positive height stores the bottom row first.
    int file_row = spec.height < 0 ? y : rows - 1 - y;
    std::memcpy(out.data() + offset + stride * file_row, spec.pixels.data() + packed * y, packed);
  }
  return out;
}

Bytes pattern_bytes(size_t count, uint32_t seed) {
  Bytes out(count);
  // The +1 starts seed 0 at 1 rather than at 0, where the xorshift steps below would stay; each
  // byte is bits 8 to 15 of the state.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 8);
  }
  return out;
}
