// The engine's bitmap: 32 bits per pixel (B, G, R, A in memory), rows through a row table.
#pragma once
#include <cstdint>

constexpr uint32_t IMAGE_HAS_ALPHA = 0x100;
// The pixels are shared with the preload cache: never written, copied first (image_unshare).
constexpr uint32_t IMAGE_NOT_OWNED = 0x1000;
// Kind bit of an image made at run time (a capture, a SetImage's picture): the snapshot
// saves its pixels, since no name loads it again.
constexpr uint32_t IMAGE_KIND_RUNTIME = 0x10;

struct SceneObject;

struct Image {
  SceneObject* owner;
  uint32_t format;        // low byte: kind; IMAGE_HAS_ALPHA, IMAGE_NOT_OWNED
  int width;              // pixels per row
  int height;             // rows
  int nominal_width;
  int nominal_height;
  int shade_code;         // blur in force (0 none)
  int tone_code;          // tone in force (0 none)
  int alignment_offset;   // bytes between the allocation and `pixels`
  uint8_t* pixels;        // height + 2 rows of width * 4 bytes
  uint8_t** rows;         // 4 * height entries; from height on they point at row height + 1
  int (*release)(Image** holder);
  Image* unfiltered;      // copy saved by the first blur or tone
  // A preloaded file's texture (kept by the cache) counts its holders in `shares`: the
  // cache and every image that shows its pixels. Such an image (image_share) has its own
  // record and row table, `pixel_source` pointing at the texture, and IMAGE_NOT_OWNED.
  Image* pixel_source;
  int shares;
};

Image* image_alloc();
// A zeroed pixel block of height + 2 rows of width * 4 bytes (mem_alloc), or null for a
// side that is not positive or above 16,384.
uint8_t* image_alloc_pixels(int width, int height);
int image_build_rows(Image* image);
int image_release(Image** holder);
Image* image_create(int width, int height, uint32_t colour, uint32_t alpha);
Image* image_load(const char* name);
// A new image over the pixels of a preloaded texture, holding one share of it; the texture
// lives until its last share is released (the cache's own share goes on unload). Null when
// out of memory.
Image* image_share(Image* texture);
// Marks a new decoded image as a preloaded texture with the cache's one share.
void image_make_texture(Image* image);
// Gives an image whose pixels are shared (IMAGE_NOT_OWNED) a copy of its own, in place;
// 1, or 0 when out of memory (the image is then unchanged).
int image_unshare(Image* image);
// A copy at exactly the image's size and format, owned by its holder (IMAGE_NOT_OWNED
// cleared), pixels copied through the row table; null when out of memory.
Image* image_copy_exact(const Image* image);
Image* image_capture_screen(int width, int leave_hideable);
int image_recapture_screen(Image* image, int leave_hideable);
Image* image_thumbnail(int width, int height);
int image_blit(Image* dst, const Image* src, int x, int y);
int image_blit_colored(Image* dst, const Image* src, int x, int y, uint32_t colour);
int image_blur(Image* image, int shade_code);
int image_tone(Image* image, int tone_code);
int image_init_luma_tables();

// Redraws the whole scene before a capture (1: hideable objects left out); the scene system
// installs it. Null: the frame is captured as it stands.
extern int (*g_image_redraw_scene)(int leave_hideable);

inline uint32_t* image_row(const Image* image, int y) {
  return reinterpret_cast<uint32_t*>(image->rows[y]);
}
