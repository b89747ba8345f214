#include "graphics/decode.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "core/file.h"
#include "core/mem.h"
#include "graphics/image.h"

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool side_ok(int64_t side) { return side > 0 && side <= IMAGE_MAX_SIDE; }

// Both sides within the cap and the block within the pixel budget.
bool size_ok(int64_t width, int64_t height) {
  return side_ok(width) && side_ok(height) && width * height <= IMAGE_MAX_PIXELS;
}

// Gives the image a zeroed block of height + 2 rows of width * 4 bytes and its sizes.
bool set_block(Image* image, uint32_t format, int width, int height) {
  if (!size_ok(width, height)) return false;
  uint8_t* block = image_alloc_pixels(width, height);
  if (!block) return false;
  image->pixels = block;
  image->alignment_offset = 0;
  image->format = format;
  image->width = image->nominal_width = width;
  image->height = image->nominal_height = height;
  return true;
}

// Puts a refused image back to blank for the next decoder.
void clear_block(Image* image) {
  mem_free(image->pixels);
  image->pixels = nullptr;
  image->format = 0;
  image->width = image->height = image->nominal_width = image->nominal_height = 0;
}

// ---- JPEG -----------------------------------------------------------------------------

const uint8_t kJfifHead[11] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

// Memory libjpeg may take for one image (its coefficient buffers and line buffers); beyond
// it the decode fails instead of growing.
constexpr long JPEG_MEMORY_LIMIT = 512L << 20;
// Scans a progressive file may hold; each costs a pass over the whole image.
constexpr int JPEG_SCAN_LIMIT = 100;

// The source manager: the library reads straight from the loaded bytes; at their end it
// gets an end-of-image marker, so it never reads past them, and `ended` records that the
// data stopped early.
struct JpegSource {
  jpeg_source_mgr mgr;
  const uint8_t* data;
  size_t position;
  size_t size;
  bool ended;
};

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jpeg_src_init(j_decompress_ptr cinfo) {
  cinfo->src->next_input_byte = nullptr;
  cinfo->src->bytes_in_buffer = 0;
}

boolean jpeg_src_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (src->position >= src->size) {
    src->ended = true;
    src->mgr.next_input_byte = kFakeEoi;
    src->mgr.bytes_in_buffer = sizeof kFakeEoi;
    return TRUE;
  }
  src->mgr.next_input_byte = src->data + src->position;
  src->mgr.bytes_in_buffer = src->size - src->position;
  src->position = src->size;
  return TRUE;
}

void jpeg_src_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  size_t n = static_cast<size_t>(count);
  while (n > src->mgr.bytes_in_buffer) {
    n -= src->mgr.bytes_in_buffer;
    bool at_end = src->position >= src->size;
    jpeg_src_fill(cinfo);
    if (at_end) return;  // a skip past the end stops at the end-of-image marker
  }
  src->mgr.next_input_byte += n;
  src->mgr.bytes_in_buffer -= n;
}

void jpeg_src_term(j_decompress_ptr) {}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

// Called by the library as it works through the input: too many scans end the decode.
void jpeg_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > JPEG_SCAN_LIMIT) jpeg_fail(cinfo);
}

struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegError error;
  JpegSource source;
  jpeg_progress_mgr progress;
  Image* image;
};

// The part of the decode that may end in a longjmp; everything it owns lives in the job
// (out of registers), and the caller releases it.
int jpeg_run(JpegJob* job) {
  if (setjmp(job->error.jump)) return 0;
  jpeg_decompress_struct* cinfo = &job->cinfo;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = JPEG_MEMORY_LIMIT;
  cinfo->src = &job->source.mgr;
  cinfo->progress = &job->progress;
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return 0;
  if (cinfo->out_color_space != JCS_RGB && cinfo->out_color_space != JCS_GRAYSCALE) return 0;
  if (!size_ok(cinfo->image_width, cinfo->image_height)) return 0;
  // Decoding straight to B, G, R, 255 gives the same bytes as decoding to RGB (or grey)
  // and expanding each pixel afterwards.
  cinfo->out_color_space = JCS_EXT_BGRA;
  if (!jpeg_start_decompress(cinfo)) return 0;
  int width = static_cast<int>(cinfo->output_width);
  int height = static_cast<int>(cinfo->output_height);
  if (cinfo->output_components != 4 || !size_ok(width, height)) return 0;
  if (!set_block(job->image, 1, width, height)) return 0;
  uint8_t* pixels = job->image->pixels;
  size_t pitch = static_cast<size_t>(width) * 4;
  // A single-scan file whose data end early decodes up to the end of the row of blocks
  // where they ran out, and stops: the rows below have no data and stay as the zeroed block
  // gives them (black), where libjpeg would decode every one of them from padding. A
  // progressive file holds the whole picture after its first scan, so all of it is decoded.
  bool single_scan = !jpeg_has_multiple_scans(cinfo);
  JDIMENSION block_rows =
      static_cast<JDIMENSION>(cinfo->max_v_samp_factor * cinfo->min_DCT_scaled_size);
  if (block_rows == 0) block_rows = 1;
  while (cinfo->output_scanline < cinfo->output_height) {
    if (single_scan && job->source.ended && cinfo->output_scanline % block_rows == 0) return 1;
    JSAMPROW row = pixels + cinfo->output_scanline * pitch;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return 0;
  }
  jpeg_finish_decompress(cinfo);
  return 1;
}

// ---- PNG ------------------------------------------------------------------------------

struct PngSource {
  const uint8_t* data;
  size_t position;
  size_t size;
};

void png_read_mem(png_structp png, png_bytep out, png_size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > src->size - src->position) png_error(png, "read past the end of the data");
  std::memcpy(out, src->data + src->position, count);
  src->position += count;
}

// 1 when every chunk up to IEND lies wholly inside the data. libpng allocates a chunk's
// declared length before it reads the bytes, so a length that the data cannot hold is
// refused here, before the library sees it.
bool png_chunks_fit(const uint8_t* data, size_t size) {
  size_t position = 8;
  while (size - position >= 12) {
    uint32_t length = (static_cast<uint32_t>(data[position]) << 24) |
                      (static_cast<uint32_t>(data[position + 1]) << 16) |
                      (static_cast<uint32_t>(data[position + 2]) << 8) | data[position + 3];
    if (length > size - position - 12) return false;
    if (std::memcmp(data + position + 4, "IEND", 4) == 0) return true;
    position += 12 + static_cast<size_t>(length);
  }
  return false;
}

// Ancillary chunks the decoder has no use for; libpng skips them unread. Only tRNS and gAMA
// change the pixels the engine takes.
const png_byte kPngIgnored[] = "bKGD\0cHRM\0eXIf\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0"
                               "sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

struct PngJob {
  png_structp png;
  png_infop info;
  PngSource source;
  png_bytep* rows;
  Image* image;
};

int png_run(PngJob* job) {
  png_structp png = job->png;
  png_infop info = job->info;
  if (setjmp(png_jmpbuf(png))) return 0;
  png_set_read_fn(png, &job->source, png_read_mem);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPngIgnored,
                              static_cast<int>(sizeof kPngIgnored / 5));
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  bool palette = colour == PNG_COLOR_TYPE_PALETTE;
  if (!palette && !((colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_RGB_ALPHA) &&
                    depth == 8))
    return 0;
  if (!size_ok((static_cast<int64_t>(width) + 1) & ~int64_t{1}, height)) return 0;
  // A palette with transparency expands to colour with alpha.
  bool alpha = colour == PNG_COLOR_TYPE_RGB_ALPHA ||
               (palette && png_get_valid(png, info, PNG_INFO_tRNS));
  png_set_bgr(png);
  if (palette) png_set_expand(png);
  if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  double gamma = 0;
  if (png_get_gAMA(png, info, &gamma)) png_set_gamma(png, 2.2, gamma);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) return 0;
  // Rows hold an even number of pixels; the extra column of an odd width stays zero.
  int even = static_cast<int>((width + 1) & ~1u);
  uint32_t format = alpha ? (1u | IMAGE_HAS_ALPHA) : 7u;
  if (!set_block(job->image, format, even, static_cast<int>(height))) return 0;
  job->rows = static_cast<png_bytep*>(mem_alloc(sizeof(png_bytep) * height));
  if (!job->rows) return 0;
  for (png_uint_32 y = 0; y < height; ++y)
    job->rows[y] = job->image->pixels + static_cast<size_t>(y) * even * 4;
  png_read_image(png, job->rows);
  png_read_end(png, nullptr);
  return 1;
}

// ---- raw image block ------------------------------------------------------------------

const uint8_t kQvsiMagic[4] = {'Q', 'V', 'S', 'I'};

}  // namespace

int jpeg_check_jfif(const uint8_t* data, size_t size) {
  return data && size >= sizeof kJfifHead && std::memcmp(data, kJfifHead, sizeof kJfifHead) == 0;
}

int jpeg_decode(const uint8_t* data, size_t size, Image* image) {
  if (!image || !jpeg_check_jfif(data, size)) return 0;
  auto* job = static_cast<JpegJob*>(mem_alloc(sizeof(JpegJob)));
  if (!job) return 0;
  job->image = image;
  job->cinfo.err = jpeg_std_error(&job->error.mgr);
  job->error.mgr.error_exit = jpeg_fail;
  job->error.mgr.output_message = jpeg_quiet;
  job->source.mgr.init_source = jpeg_src_init;
  job->source.mgr.fill_input_buffer = jpeg_src_fill;
  job->source.mgr.skip_input_data = jpeg_src_skip;
  job->source.mgr.resync_to_restart = jpeg_resync_to_restart;
  job->source.mgr.term_source = jpeg_src_term;
  job->progress.progress_monitor = jpeg_progress;
  job->source.data = data;
  job->source.size = size;
  int ok = jpeg_run(job);
  jpeg_destroy_decompress(&job->cinfo);
  if (!ok) clear_block(image);
  mem_free(job);
  return ok;
}

int png_decode(const uint8_t* data, size_t size, Image* image) {
  if (!image || !data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return 0;
  if (!png_chunks_fit(data, size)) return 0;
  auto* job = static_cast<PngJob*>(mem_alloc(sizeof(PngJob)));
  if (!job) return 0;
  job->image = image;
  job->source = {data, 0, size};
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (job->png) job->info = png_create_info_struct(job->png);
  int ok = job->info ? png_run(job) : 0;
  png_destroy_read_struct(&job->png, job->info ? &job->info : nullptr, nullptr);
  mem_free(job->rows);
  if (!ok) clear_block(image);
  mem_free(job);
  return ok;
}

int bmp_decode(const uint8_t* data, size_t size, Image* image) {
  if (!image || !data || size < 54 || data[0] != 'B' || data[1] != 'M') return 0;
  uint32_t offset = le32(data + 10);
  uint32_t info_size = le32(data + 14);
  int64_t width = static_cast<int32_t>(le32(data + 18));
  int64_t height = static_cast<int32_t>(le32(data + 22));
  int bits = le16(data + 28);
  uint32_t compression = le32(data + 30);
  // Uncompressed 8, 24 and 32 bits per pixel; an info header of at least 40 bytes.
  if (info_size < 40 || compression != 0) return 0;
  if (bits != 8 && bits != 24 && bits != 32) return 0;
  if (!size_ok(width, height)) return 0;
  uint64_t stride = ((static_cast<uint64_t>(width) * bits / 8) + 3) & ~uint64_t{3};
  if (offset > size || stride * height > size - offset) return 0;

  uint32_t palette[256] = {};
  uint64_t colours = 0;
  if (bits == 8) {
    uint64_t start = 14 + static_cast<uint64_t>(info_size);
    colours = le32(data + 46);
    if (colours == 0 || colours > 256) colours = 256;
    if (start > size || colours * 4 > size - start) return 0;
    for (uint64_t i = 0; i < colours; ++i)
      palette[i] = le32(data + start + i * 4) | 0xFF000000u;
  }

  int w = static_cast<int>(width), h = static_cast<int>(height);
  if (!set_block(image, 2, w, h)) return 0;
  for (int y = 0; y < h; ++y) {
    // Bottom-up rows: the file's last row is the image's first.
    const uint8_t* in = data + offset + stride * (h - 1 - y);
    auto* out = reinterpret_cast<uint32_t*>(image->pixels + static_cast<size_t>(y) * w * 4);
    for (int x = 0; x < w; ++x) {
      if (bits == 8) {
        if (in[x] >= colours) {
          clear_block(image);
          return 0;
        }
        out[x] = palette[in[x]];
      } else if (bits == 24) {
        const uint8_t* p = in + x * 3;
        out[x] = p[0] | (p[1] << 8) | (p[2] << 16) | 0xFF000000u;
      } else {
        out[x] = le32(in + x * 4) | 0xFF000000u;
      }
    }
  }
  return 1;
}

Image* qvsi_parse(const uint8_t* block, size_t size) {
  if (!block || size < QVSI_HEADER_SIZE) return nullptr;
  if (std::memcmp(block, kQvsiMagic, 4) != 0 || le32(block + 4) != BLOCK_SIGNATURE)
    return nullptr;
  int64_t width = static_cast<int32_t>(le32(block + 10));
  int64_t height = static_cast<int32_t>(le32(block + 18));
  if (!size_ok(width, height)) return nullptr;
  uint64_t bytes = static_cast<uint64_t>(width) * 4 * height;
  if (bytes > size - QVSI_HEADER_SIZE) return nullptr;
  Image* image = image_alloc();
  if (!image) return nullptr;
  // Pixels read from a file are the image's own, whatever the stored flags say.
  uint32_t format = le16(block + 8) & ~IMAGE_NOT_OWNED;
  if (!set_block(image, format, static_cast<int>(width), static_cast<int>(height))) {
    image_release(&image);
    return nullptr;
  }
  image->nominal_width = static_cast<int32_t>(le32(block + 14));
  image->nominal_height = static_cast<int32_t>(le32(block + 22));
  std::memcpy(image->pixels, block + QVSI_HEADER_SIZE, bytes);
  if (!image_build_rows(image)) {
    image_release(&image);
    return nullptr;
  }
  return image;
}

uint8_t* qvsi_serialise(const Image* image, size_t* size) {
  if (!image || !image->rows || !size || !side_ok(image->width) || !side_ok(image->height))
    return nullptr;
  size_t pitch = static_cast<size_t>(image->width) * 4;
  size_t total = QVSI_HEADER_SIZE + pitch * image->height;
  auto* block = static_cast<uint8_t*>(mem_alloc(total));
  if (!block) return nullptr;
  std::memcpy(block, kQvsiMagic, 4);
  put32(block + 4, BLOCK_SIGNATURE);
  put16(block + 8, image->format & 0xFFFF);
  put32(block + 10, static_cast<uint32_t>(image->width));
  put32(block + 14, static_cast<uint32_t>(image->nominal_width));
  put32(block + 18, static_cast<uint32_t>(image->height));
  put32(block + 22, static_cast<uint32_t>(image->nominal_height));
  for (int y = 0; y < image->height; ++y)
    std::memcpy(block + QVSI_HEADER_SIZE + pitch * y, image->rows[y], pitch);
  *size = total;
  return block;
}

Image* image_read_qvsi(const char* name) {
  if (!name || !*name) return nullptr;
  FileHandle file;
  if (!file_open(&file, name)) return nullptr;
  Image* image = nullptr;
  if (file.load(&file)) image = qvsi_parse(file.data, file.size);
  file.release(&file);
  return image;
}

int image_write_qvsi(const Image* image, const char* name) {
  if (!name || !*name) return 0;
  size_t size = 0;
  uint8_t* block = qvsi_serialise(image, &size);
  if (!block) return 0;
  FileHandle file;
  if (size > UINT32_MAX || !file_open(&file, name)) {
    mem_free(block);
    return 0;
  }
  // The handle owns the block from here. It is packed before the file is opened for
  // writing: a block that cannot be packed leaves the old file as it was.
  file.data = block;
  file.size = static_cast<uint32_t>(size);
  int ok = 0;
  if (file.pack(&file) && file.open_write(&file)) {
    size_t written = file.write(&file, file.data, 1, file.size);
    // The file replaces the old one when its stream closes, only after a complete write.
    ok = written == file.size && file.close(&file) == 0;
  }
  file.release(&file);
  return ok;
}
