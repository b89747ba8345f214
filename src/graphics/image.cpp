/*
 * Manages the engine's images: blocks of 32-bit pixels with two spare rows past the last and a
 * table of row pointers built over them. It also covers copies, blits, screen captures and
 * thumbnails, and loading by name through the file cache or the decoders. Ownership has three
 * shapes: an image that owns its block, a cache texture marked IMAGE_NOT_OWNED whose atomic
 * `shares` count frees it at zero, and a shared image whose `pixel_source` names the texture it
 * reads. Blur and tone write only into owned pixels: image_unshare runs first, and the pre-filter
 * pixels are kept in `unfiltered` until a clearing code puts them back.
 */
#include "graphics/image.h"

#include <atomic>
#include <cstring>

#include "core/file.h"
#include "core/mem.h"
#include "core/settings.h"
#include "core/system.h"
#include "core/thread.h"
#include "graphics/decode.h"
#include "graphics/display.h"

// Called by capture_into before the frame is locked, except while the state is STATE_LOADING; when
// null, the capture reads the frame as it stands.
int (*g_image_redraw_scene)(int leave_hideable) = nullptr;

namespace {

// Weight tables of the grey computation: (28 i) >> 8, (151 i) >> 8, (77 i) >> 8.
uint8_t g_luma28[256], g_luma151[256], g_luma77[256];

// A static object whose constructor fills the grey tables at static initialisation, so grey_of has
// them even before image_init_luma_tables is called explicitly.
struct LumaInit {
  LumaInit() { image_init_luma_tables(); }
} g_luma_init;

constexpr int SHADE_OFF_A = 592;
constexpr int SHADE_OFF_B = 315;
constexpr int TONE_OFF = 315;
constexpr int TONE_GREY = 759;
constexpr int TONE_SEPIA = 370;
constexpr int TONE_BLUE = 750;
constexpr int TONE_NEGATIVE = 598;

// Maps each accepted shade code to its number of blur passes; any other code gives 0, which
// image_blur rejects.
int shade_passes(int code) {
  switch (code) {
    case 764: return 1;
    case 376: return 2;
    case 449: return 4;
    case 683: return 8;
    case 381: return 16;
    case 769: return 24;
    case 464: return 32;
    default: return 0;
  }
}

bool tone_known(int code) {
  return code == TONE_GREY || code == TONE_SEPIA || code == TONE_BLUE || code == TONE_NEGATIVE;
}

// Writes whole 32-bit words over the first bytes / 4 words; callers pass sizes that are multiples
// of 4.
void fill32(uint8_t* block, size_t bytes, uint32_t word) {
  auto* p = reinterpret_cast<uint32_t*>(block);
  for (size_t i = 0, n = bytes / 4; i < n; ++i) p[i] = word;
}

}  // namespace

// Builds a fresh block and row table of the same size and copies width x 4 bytes per row, so the
// copy owns its pixels even when the source is shared.
Image* image_copy_exact(const Image* image) {
  if (!image || !image->rows) return nullptr;
  Image* copy = image_alloc();
  if (!copy) return nullptr;
  copy->pixels = image_alloc_pixels(image->width, image->height);
  if (!copy->pixels) {
    image_release(&copy);
    return nullptr;
  }
  // Clearing the flag makes image_release free the copy's block instead of dropping a texture
  // share.
  copy->format = image->format & ~IMAGE_NOT_OWNED;
  copy->width = image->width;
  copy->height = image->height;
  copy->nominal_width = image->nominal_width;
  copy->nominal_height = image->nominal_height;
  if (!image_build_rows(copy)) {
    image_release(&copy);
    return nullptr;
  }
  for (int y = 0; y < image->height; ++y)
    std::memcpy(copy->rows[y], image->rows[y], static_cast<size_t>(image->width) * 4);
  return copy;
}

namespace {

// Saves the unfiltered copy when none is in force.
bool save_unfiltered(Image* image) {
  // Keeps the first saved copy, so filters applied on top of each other still restore to the
  // pixels from before the first one.
  if (image->unfiltered) return true;
  image->unfiltered = image_copy_exact(image);
  return image->unfiltered != nullptr;
}

// Puts the unfiltered copy back as the image's pixels; the copy has the image's size.
bool restore_unfiltered(Image* image) {
  // Moves the copy's block and row table into the image; the copy's pointers are nulled first so
  // releasing it frees only its record.
  Image* copy = image->unfiltered;
  if (!copy) return false;
  mem_free(image->rows);
  if (image->pixels) mem_free(image->pixels - image->alignment_offset);
  image->pixels = copy->pixels;
  image->rows = copy->rows;
  image->alignment_offset = copy->alignment_offset;
  image->width = copy->width;
  image->height = copy->height;
  copy->pixels = nullptr;
  copy->rows = nullptr;
  image->unfiltered = nullptr;
  image_release(&copy);
  return true;
}

// Averages in place: for pixel x, index i is its left neighbour's byte c, so row[i + 4] is its own
// byte. The left neighbour and the row above were already written in this pass, and alpha is
// averaged too. Nine bytes of 90 give 810 / 9 = 90. The border rows and columns are left for
// blur_edges.
void blur_pass(Image* image) {
  int w = image->width, h = image->height;
  for (int y = 1; y < h - 1; ++y) {
    uint8_t* above = image->rows[y - 1];
    uint8_t* row = image->rows[y];
    uint8_t* below = image->rows[y + 1];
    for (int x = 1; x < w - 1; ++x) {
      for (int c = 0; c < 4; ++c) {
        int i = (x - 1) * 4 + c;
        int sum = above[i] + above[i + 4] + above[i + 8] + row[i] + row[i + 4] + row[i + 8] +
                  below[i] + below[i + 4] + below[i + 8];
        row[i + 4] = static_cast<uint8_t>(sum / 9);
      }
    }
  }
}

// Rows are copied before columns, so each corner takes its diagonal inner neighbour; the caller
// guarantees at least three rows and columns.
void blur_edges(Image* image) {
  int w = image->width, h = image->height;
  size_t pitch = static_cast<size_t>(w) * 4;
  std::memcpy(image->rows[0], image->rows[1], pitch);
  std::memcpy(image->rows[h - 1], image->rows[h - 2], pitch);
  for (int y = 0; y < h; ++y) {
    uint32_t* row = image_row(image, y);
    row[0] = row[1];
    row[w - 1] = row[w - 2];
  }
}

// Byte 0 is weighted 77, byte 1 151 and byte 2 28; the floored sum is at most 76 + 150 + 27 = 253,
// so it fits a byte.
uint8_t grey_of(const uint8_t* p) { return g_luma151[p[1]] + g_luma77[p[0]] + g_luma28[p[2]]; }

// Alpha is left as it is for every code. For sepia with g = 200, byte 0 becomes 200 and bytes 1
// and 2 become 230; any g above 225 saturates to 255.
void tone_pixels(Image* image, int code) {
  for (int y = 0; y < image->height; ++y) {
    uint8_t* p = image->rows[y];
    for (int x = 0; x < image->width; ++x, p += 4) {
      if (code == TONE_NEGATIVE) {
        p[0] = 255 - p[0];
        p[1] = 255 - p[1];
        p[2] = 255 - p[2];
        continue;
      }
      int g = grey_of(p);
      if (code == TONE_GREY) {
        p[0] = p[1] = p[2] = static_cast<uint8_t>(g);
      } else if (code == TONE_SEPIA) {
        p[0] = static_cast<uint8_t>(g);
        p[1] = p[2] = static_cast<uint8_t>(g > 225 ? 255 : g + 30);
      } else {  // blue
        p[0] = static_cast<uint8_t>(g >= 176 ? 255 : g + 80);
        p[1] = static_cast<uint8_t>(g >= 236 ? 255 : g + 20);
        p[2] = static_cast<uint8_t>(g);
      }
    }
  }
}

// Copies the frame into the image, nearest pixel, alpha 255; `vstep` is 16.16.
int capture_into(Image* image, int leave_hideable, uint32_t vstep) {
  if (g_state.load() != STATE_LOADING && g_image_redraw_scene)
    g_image_redraw_scene(leave_hideable);
  if (!g_display.frame_lock) return 0;
  g_display.frame_touched = 1;
  int fw = 0, fh = 0;
  uint32_t* frame = nullptr;
  g_display.frame_lock(&fw, &fh, &frame);
  int ok = 0;
  if (frame && fw >= FRAME_WIDTH && fh >= FRAME_HEIGHT) {
    uint32_t hstep = (FRAME_WIDTH << 16) / static_cast<uint32_t>(image->width);
    for (int y = 0; y < image->height; ++y) {
      uint32_t fy = (static_cast<uint32_t>(y) * vstep) >> 16;
      const uint32_t* in = frame + static_cast<size_t>(fy) * (FRAME_PITCH / 4);
      uint32_t* out = image_row(image, y);
      for (int x = 0; x < image->width; ++x)
        out[x] = in[(static_cast<uint32_t>(x) * hstep) >> 16] | 0xFF000000u;
    }
    ok = 1;
  }
  if (g_display.frame_unlock) g_display.frame_unlock();
  return ok;
}

// A new image of `width` x `height` (width not raised), kind 19, zeroed.
Image* image_blank19(int width, int height) {
  Image* image = image_alloc();
  if (!image) return nullptr;
  image->pixels = image_alloc_pixels(width, height);
  if (!image->pixels) {
    image_release(&image);
    return nullptr;
  }
  image->format = 19;
  image->width = image->nominal_width = width;
  image->height = image->nominal_height = height;
  if (!image_build_rows(image)) image_release(&image);
  return image;
}

// A kind-19 copy of a snapshot, or a fresh capture when there is none yet.
Image* image_from_snapshot(const Image* snapshot) {
  // The kind-19 low byte replaces the format kind while keeping its flag bits; the blit copies all
  // four bytes, alpha included.
  if (!snapshot) return image_capture_screen(FRAME_WIDTH, 0);
  Image* image = image_create(snapshot->width, snapshot->height, 0, 255);
  if (!image) return nullptr;
  image->format = (image->format & ~0xFFu) | 19;
  image_blit(image, snapshot, 0, 0);
  return image;
}

// Decodes the loaded bytes with the first decoder that accepts them.
Image* image_decode(const uint8_t* data, size_t size) {
  // Tries JPEG, then PNG, then BMP; the first decoder that returns nonzero is kept.
  Image* image = image_alloc();
  if (!image) return nullptr;
  if (jpeg_decode(data, size, image) || png_decode(data, size, image) ||
      bmp_decode(data, size, image)) {
    if (image_build_rows(image)) return image;
  }
  image_release(&image);
  return nullptr;
}

}  // namespace

// Two rows are added beyond height for the spare rows: 4 x 2 pixels take 4 x 4 x 4 = 64 bytes.
// Sizes outside 1..IMAGE_MAX_SIDE give null.
uint8_t* image_alloc_pixels(int width, int height) {
  if (width <= 0 || height <= 0 || width > IMAGE_MAX_SIDE || height > IMAGE_MAX_SIDE)
    return nullptr;
  size_t bytes = static_cast<size_t>(width) * 4 * (static_cast<size_t>(height) + 2);
  return static_cast<uint8_t*>(mem_alloc(bytes));
}

Image* image_alloc() {
  auto* image = mem_new<Image>();
  if (image) image->release = image_release;
  return image;
}

// Builds 4 x height pointers: with height 3, entries 0..2 point at the rows and 3..11 at the spare
// row starting at pitch x 4. It fails when a table already exists, so callers must clear `rows`
// before rebuilding.
int image_build_rows(Image* image) {
  if (!image || !image->pixels || image->rows || image->width <= 0 || image->height <= 0)
    return 0;
  size_t count = static_cast<size_t>(image->height) * 4;
  auto** rows = static_cast<uint8_t**>(mem_alloc(count * sizeof(uint8_t*)));
  if (!rows) return 0;
  size_t pitch = static_cast<size_t>(image->width) * 4;
  for (int y = 0; y < image->height; ++y) rows[y] = image->pixels + pitch * y;
  // Indexes past the last row land on the second spare row.
  uint8_t* spare = image->pixels + pitch * (static_cast<size_t>(image->height) + 1);
  for (size_t i = static_cast<size_t>(image->height); i < count; ++i) rows[i] = spare;
  image->rows = rows;
  return 1;
}

namespace {

// Releases the unfiltered copy through its own release hook before freeing the row table, the
// block and the record.
void free_image(Image* image) {
  if (image->unfiltered && image->unfiltered->release)
    image->unfiltered->release(&image->unfiltered);
  mem_free(image->rows);
  if (image->pixels) mem_free(image->pixels - image->alignment_offset);
  mem_free(image);
}

// Drops one share of a preloaded texture; the last one frees it.
void drop_share(Image* texture) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last share.
  if (std::atomic_ref<int>(texture->shares).fetch_sub(1) == 1) free_image(texture);
}

}  // namespace

// A shared image frees only its record and row table and then drops the texture's share. A texture
// drops one of its own shares. Anything else is freed outright.
int image_release(Image** holder) {
  if (!holder || !*holder) return 0;
  Image* image = *holder;
  *holder = nullptr;
  if (Image* texture = image->pixel_source) {
    // The pixels are the texture's: this image gives back its share.
    image->pixels = nullptr;
    free_image(image);
    drop_share(texture);
  } else if (image->format & IMAGE_NOT_OWNED) {
    drop_share(image);
  } else {
    free_image(image);
  }
  return 1;
}

// A texture is marked not-owned with no pixel_source and one share, the cache's.
void image_make_texture(Image* image) {
  if (!image) return;
  image->format |= IMAGE_NOT_OWNED;
  image->pixel_source = nullptr;
  std::atomic_ref<int>(image->shares).store(1);
}

// The new image gets its own row table over the texture's pixels. If that fails it is freed
// directly rather than released, because image_release would drop a share that was never taken.
Image* image_share(Image* texture) {
  if (!texture || !texture->pixels) return nullptr;
  Image* image = image_alloc();
  if (!image) return nullptr;
  image->format = texture->format | IMAGE_NOT_OWNED;
  image->width = texture->width;
  image->height = texture->height;
  image->nominal_width = texture->nominal_width;
  image->nominal_height = texture->nominal_height;
  image->pixels = texture->pixels;
  if (!image_build_rows(image)) {
    mem_free(image);
    return nullptr;
  }
  image->pixel_source = texture;
  std::atomic_ref<int>(texture->shares).fetch_add(1);
  return image;
}

// An owned image needs nothing and gives 1. A texture itself (no pixel_source) gives 0, so the
// cache's pixels are never written. A shared image takes a private copy, then gives back its
// share.
int image_unshare(Image* image) {
  if (!image) return 0;
  if (!(image->format & IMAGE_NOT_OWNED)) return 1;
  Image* texture = image->pixel_source;
  if (!texture) return 0;  // the cache's own texture is never written
  Image* copy = image_copy_exact(image);
  if (!copy) return 0;
  mem_free(image->rows);
  image->pixels = copy->pixels;
  image->rows = copy->rows;
  image->alignment_offset = copy->alignment_offset;
  image->format &= ~IMAGE_NOT_OWNED;
  image->pixel_source = nullptr;
  copy->pixels = nullptr;
  copy->rows = nullptr;
  image_release(&copy);
  drop_share(texture);
  return 1;
}

// Width is raised to a multiple of 4 (5 becomes 8). The format is kind 4 when the fill alpha is
// 255, and kind 3 with IMAGE_HAS_ALPHA otherwise.
Image* image_create(int width, int height, uint32_t colour, uint32_t alpha) {
  if (width <= 0 || height <= 0 || width > IMAGE_MAX_SIDE || height > IMAGE_MAX_SIDE)
    return nullptr;
  Image* image = image_alloc();
  if (!image) return nullptr;
  int raised = (width + 3) & ~3;
  uint32_t fill = colour | (alpha << 24);
  image->pixels = image_alloc_pixels(raised, height);
  if (!image->pixels) {
    image_release(&image);
    return nullptr;
  }
  // The block comes zeroed, which is already the fill word 0.
  if (fill) fill32(image->pixels, static_cast<size_t>(raised) * 4 * (height + 2), fill);
  image->format = (fill >> 24) == 255 ? 4u : (3u | IMAGE_HAS_ALPHA);
  image->width = image->nominal_width = raised;
  image->height = image->nominal_height = height;
  if (!image_build_rows(image)) image_release(&image);
  return image;
}

// Full frame height with vstep 1 << 16, so image row y reads frame row y.
Image* image_capture_screen(int width, int leave_hideable) {
  Image* image = image_blank19(width, FRAME_HEIGHT);
  if (!image) return nullptr;
  if (!capture_into(image, leave_hideable, 1u << 16)) image_release(&image);
  return image;
}

// vstep spreads the image's rows over the frame height: an image FRAME_HEIGHT / 2 tall gets 2 <<
// 16, so row y reads frame row 2y.
int image_recapture_screen(Image* image, int leave_hideable) {
  if (!image || !image->rows || image->width <= 0 || image->height <= 0) return 0;
  return capture_into(image, leave_hideable,
                      (static_cast<uint32_t>(FRAME_HEIGHT) << 16) /
                          static_cast<uint32_t>(image->height));
}

Image* image_thumbnail(int width, int height) {
  if (width > FRAME_WIDTH || height > FRAME_HEIGHT || width <= 0 || height <= 0) return nullptr;
  const Image* snapshot = g_display.scene_snapshot;
  if (!snapshot || !snapshot->rows || snapshot->width < FRAME_WIDTH ||
      snapshot->height < FRAME_HEIGHT)
    return nullptr;
  Image* image = image_blank19(width, height);
  if (!image) return nullptr;
  for (int y = 0; y < height; ++y) {
    // Dividing before the shift keeps the 16-bit fraction: with height 288 and y = 1, 37748736 /
    // 288 = 131072, and >> 16 gives snapshot row 2.
    int64_t sy = (int64_t{y} * 37748736 / height) >> 16;
    const uint32_t* in = image_row(snapshot, static_cast<int>(sy));
    uint32_t* out = image_row(image, y);
    for (int x = 0; x < width; ++x) {
      int64_t sx = (int64_t{x} * 67108864 / width) >> 16;
      out[x] = in[sx] | 0xFF000000u;
    }
  }
  return image;
}

namespace {

// Copies src into dst at (x, y), all four bytes, or as colour OR the source's alpha byte.
// A negative x clips the source's left columns; a negative y counts as 0.
int blit_impl(Image* dst, const Image* src, int x, int y, bool coloured, uint32_t colour) {
  // It is rejected only when the source is larger in both directions. A negative y is clamped to 0
  // rather than clipping the source's top rows. With x = -3 the copy starts at source column 3,
  // destination column 0, with count = width - 3.
  if (!dst || !src || !dst->rows || !src->rows) return 0;
  if (src->width > dst->width && src->height > dst->height) return 0;
  if (x >= dst->width || y >= dst->height) return 0;
  if (y < 0) y = 0;
  int dx = x < 0 ? 0 : x;
  int sx = x < 0 ? -x : 0;
  if (sx >= src->width) return 0;
  int count = src->width - sx;
  if (dx + count > dst->width) count = dst->width - dx;
  int rows = src->height < dst->height - y ? src->height : dst->height - y;
  uint32_t rgb = colour & 0xFFFFFFu;
  for (int i = 0; i < rows; ++i) {
    const uint32_t* in = image_row(src, i) + sx;
    uint32_t* out = image_row(dst, y + i) + dx;
    if (!coloured) {
      std::memcpy(out, in, static_cast<size_t>(count) * 4);
    } else {
      for (int k = 0; k < count; ++k) out[k] = rgb | (in[k] & 0xFF000000u);
    }
  }
  return 1;
}

}  // namespace

int image_blit(Image* dst, const Image* src, int x, int y) {
  return blit_impl(dst, src, x, y, false, 0);
}

int image_blit_colored(Image* dst, const Image* src, int x, int y, uint32_t colour) {
  return blit_impl(dst, src, x, y, true, colour);
}

// A clearing code puts the pre-filter pixels back, which also drops any tone, so the tone is
// applied again. Otherwise the image is unshared before saving, so both the saved copy and the
// blurred pixels are private.
int image_blur(Image* image, int shade_code) {
  if (!image) return 0;
  if (shade_code == SHADE_OFF_A || shade_code == SHADE_OFF_B) {
    if (!restore_unfiltered(image)) return 0;
    image->shade_code = 0;
    if (image->tone_code) image_tone(image, image->tone_code);
    return 1;
  }
  int passes = shade_passes(shade_code);
  if (!passes || !image->rows) return 0;
  if (!image_unshare(image) || !save_unfiltered(image)) return 0;
  image->shade_code = shade_code;
  // The passes and the edge copies need three rows and three columns; a smaller image is
  // left as it is.
  if (image->width < 3 || image->height < 3) return 1;
  for (int i = 0; i < passes; ++i) blur_pass(image);
  blur_edges(image);
  return 1;
}

// A second tone is applied over pixels already toned, while the saved copy stays the pre-filter
// one. Clearing restores those pixels and then reapplies the blur, which saves a fresh unfiltered
// copy.
int image_tone(Image* image, int tone_code) {
  if (!image) return 0;
  if (tone_code == TONE_OFF) {
    if (!restore_unfiltered(image)) return 0;
    image->tone_code = 0;
    if (image->shade_code) image_blur(image, image->shade_code);
    return 1;
  }
  if (!tone_known(tone_code) || !image->rows) return 0;
  if (!image_unshare(image) || !save_unfiltered(image)) return 0;
  image->tone_code = tone_code;
  tone_pixels(image, tone_code);
  return 1;
}

namespace {
// The preload cache's textures (file_preload): decoded from the entry's cached bytes, so the
// texture's pixels are its own, and marked as a texture; the cache gives its share back
// through the image's own release.
Image* load_texture(const FileHandle* file) {
  // Decoding runs under LOCK_IMAGE; image_make_texture returns at once when both decoders fail and
  // the image is null.
  if (!file || !file->data) return nullptr;
  Image* image = nullptr;
  {
    LockGuard lock(LOCK_IMAGE);
    image = image_decode(file->data, file->size);
    // Data no decoder takes may be the engine's own raw image block.
    if (!image) image = qvsi_parse(file->data, file->size);
  }
  image_make_texture(image);
  return image;
}
// The texture's release is image_release, which for a not-owned image with no pixel_source drops
// the cache's share.
void release_texture(Image* texture) {
  if (texture->release) texture->release(&texture);
}
}  // namespace

// Besides refilling the grey tables, it installs the cache's texture hooks, so preloading decodes
// textures only after this call.
int image_init_luma_tables() {
  for (int i = 0; i < 256; ++i) {
    g_luma28[i] = static_cast<uint8_t>((28 * i) >> 8);
    g_luma151[i] = static_cast<uint8_t>((151 * i) >> 8);
    g_luma77[i] = static_cast<uint8_t>((77 * i) >> 8);
  }
  g_file_texture.load = load_texture;
  g_file_texture.release = release_texture;
  return 1;
}

// The special names are checked after the path is built. A failed SCREEN capture falls through to
// loading a file by that name, while VIDEO and SCENE return whatever image_from_snapshot gives.
Image* image_load(const char* name) {
  if (!name || !*name) return nullptr;
  LockGuard lock(LOCK_IMAGE);
  // "file:" names a path as it stands; any other name is relative to the current path.
  char path[FILE_PATH_SIZE];
  bool path_ok;
  if (std::strncmp(name, "file:", 5) == 0) {
    size_t n = std::strlen(name + 5);
    path_ok = n < sizeof path;
    if (path_ok) std::memcpy(path, name + 5, n + 1);
  } else {
    size_t a = std::strlen(g_settings.current_path), b = std::strlen(name);
    path_ok = a + b < sizeof path;
    if (path_ok) {
      std::memcpy(path, g_settings.current_path, a);
      std::memcpy(path + a, name, b + 1);
    }
  }

  if (std::strcmp(name, "SCREEN") == 0) {
    if (Image* image = image_capture_screen(FRAME_WIDTH, 0)) return image;
  } else if (std::strcmp(name, "VIDEO") == 0) {
    return image_from_snapshot(g_display.video_snapshot);
  } else if (std::strcmp(name, "SCENE") == 0) {
    return image_from_snapshot(g_display.scene_snapshot);
  }
  if (!path_ok) return nullptr;

  FileHandle file;
  if (!file_open(&file, path)) return nullptr;
  if (file.cache_entry && file.cache_entry->texture) {
    // The handle keeps the entry, and so the texture, alive while the share is taken.
    Image* shared = image_share(file.cache_entry->texture);
    // The file handle is released only after image_share has taken its share.
    file.release(&file);
    return shared;
  }
  if (!file.load(&file)) {
    file.release(&file);
    return nullptr;
  }
  Image* image = image_decode(file.data, file.size);
  file.release(&file);
  // Data no decoder takes may be the engine's own raw image file, looked up by the name.
  if (!image) image = image_read_qvsi(name);
  return image;
}
