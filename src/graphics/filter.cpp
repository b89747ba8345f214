/*
 * Filters change what lies under an object. Each draw callback locks the frame and runs a row
 * kernel over the part of the object that is inside the dirty rectangle and the screen. The kernel
 * writes the changed frame pixels into the object's own surface; the callback then unlocks and
 * draws the object with its mask as usual. The colour filters map each pixel on its own. The lens
 * reads each pixel from a displaced, weighted 2 x 2 spot of the frame, using tables that
 * filter_lens_build fills once. The row kernels come from a scalar, SSE2 or AVX2 table, picked
 * through an atomic pointer that filter_use sets.
 */
#include "graphics/filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/mem.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/span.h"
#include "graphics/sprite.h"
#include "graphics/vec.h"

// Each table holds (k * i) >> 8 for its k, so at i = 255 they give 27, 150 and 76.
uint8_t g_filter_t28[256];
uint8_t g_filter_t151[256];
uint8_t g_filter_t77[256];

int filter_init_luma_tables() {
  for (int i = 0; i < 256; ++i) {
    g_filter_t28[i] = uint8_t((28 * i) >> 8);
    g_filter_t151[i] = uint8_t((151 * i) >> 8);
    g_filter_t77[i] = uint8_t((77 * i) >> 8);
  }
  return 1;
}

namespace {

// Blue goes in the low byte and red in the third, and the top byte stays 0; colour_row adds the
// alpha.
uint32_t bgr(int b, int g, int r) { return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16; }

}  // namespace

namespace {

// The conversions, inlined into the scalar rows (the exported forms below may be interposed
// and are not).
inline uint32_t monochrome(uint32_t p) {
  const int g = filter_grey(p);
  return bgr(g, g, g);
}

inline uint32_t sepia(uint32_t p) {
  const int g = filter_grey(p);
  // For g = 100 this gives blue 100 with green and red 130; from 226 up, green and red stop at
  // 255.
  const int warm = g < 226 ? g + 30 : 255;
  return bgr(g, warm, warm);
}

inline uint32_t morvikblue(uint32_t p) {
  const int b = p & 255, gr = (p >> 8) & 255, r = (p >> 16) & 255;
  // The red, green and blue weights are 28, 151 and 77 out of 256. For g = 200, blue is capped at
  // 255 (200 is not below 176), green is 220 and red is 200.
  const int g = ((28 * r) >> 8) + ((151 * gr) >> 8) + ((77 * b) >> 8);
  return bgr(g < 176 ? g + 80 : 255, g < 236 ? g + 20 : 255, g);
}

inline uint32_t negaposi(uint32_t p) { return ~p & 0xFFFFFFu; }

// The surface is opaque from its creation and its alpha stays 255.
template <uint32_t (*convert)(uint32_t)>
void colour_row(const uint32_t* __restrict src, uint32_t* __restrict dst, int n) {
  // The output pixel is built without reading the surface, so src and dst must not overlap, as
  // __restrict promises.
  for (int i = 0; i < n; ++i) dst[i] = 0xFF000000u | convert(src[i]);
}

}  // namespace

uint32_t filter_monochrome_pixel(uint32_t p) { return monochrome(p); }
uint32_t filter_sepia_pixel(uint32_t p) { return sepia(p); }
uint32_t filter_morvikblue_pixel(uint32_t p) { return morvikblue(p); }
uint32_t filter_negaposi_pixel(uint32_t p) { return negaposi(p); }

// Mixes each of the four bytes, alpha included. p and p1 are blended by w0, and so are q and q1;
// the two results are then blended by w1. For a = 200, a1 = 100 and w0 = 64: 200 * 191 >> 8 = 149
// plus 100 * 64 >> 8 = 25 gives 174. The >> 8 divides by 256, not 255, so even a full weight loses
// a little: 255 at weight 255 yields 254.
uint32_t filter_lens_mix(uint32_t p, uint32_t p1, uint32_t q, uint32_t q1, int w0, int w1) {
  const int n0 = 255 - w0, n1 = 255 - w1;
  uint32_t out = 0;
  for (int c = 0; c < 32; c += 8) {
    const int a = (p >> c) & 255, a1 = (p1 >> c) & 255, b = (q >> c) & 255, b1 = (q1 >> c) & 255;
    const int upper = std::min(((a * n0) >> 8) + ((a1 * w0) >> 8), 65535);
    const int lower = std::min(((b * n0) >> 8) + ((b1 * w0) >> 8), 65535);
    const int v = std::min(((upper * n1) >> 8) + ((lower * w1) >> 8), 255);
    out |= uint32_t(v) << c;
  }
  return out;
}

void filter_lens_row_scalar(const LensRow& row) {
  const LensRecord* record = row.record;
  const int n = record->width;
  // w and disp point at lens pixel (lx, ly) and step one pixel per output pixel, 4 ints and 2 ints
  // at a time.
  const int* w = record->weights + size_t(row.ly) * size_t(4 * n) + size_t(row.lx) * 4;
  const int* disp = record->displacement + size_t(row.ly) * size_t(2 * n) + size_t(row.lx) * 2;
  auto at = [&row](int x, int y) { return row.frame[int64_t(y) * FRAME_WIDTH + x]; };
  for (int i = 0; i < row.count; ++i, w += 4, disp += 2) {
    const int x = row.x + i;
    // -1 marks a lens pixel outside the circle, which copies the frame pixel at the same place
    // unchanged.
    if (w[0] == -1) {
      row.dst[i] = at(x, row.y);
      continue;
    }
    // The low bound of 1 keeps sx - 1 and sy - 1, the left and upper taps, inside the frame.
    const int sx = std::clamp(x + disp[0], 1, FRAME_WIDTH - 1);
    const int sy = std::clamp(row.y + disp[1], 1, FRAME_HEIGHT - 1);
    row.dst[i] = filter_lens_mix(at(sx, sy), at(sx - 1, sy), at(sx, sy - 1), at(sx - 1, sy - 1),
                                 w[0], w[2]);
  }
}

namespace {

const FilterImpl kScalar = {"scalar",
                            {colour_row<monochrome>, colour_row<sepia>, colour_row<morvikblue>,
                             colour_row<negaposi>},
                            filter_lens_row_scalar};

// Null until filter_use stores an implementation.
std::atomic<const FilterImpl*> g_filter_impl{nullptr};

}  // namespace

const FilterImpl* filter_impl_scalar() { return &kScalar; }
const FilterImpl* filter_impl_sse2() { return &g_filter_sse2; }
// Gives null on a machine without AVX2.
const FilterImpl* filter_impl_avx2() { return vec_has_avx2() ? &g_filter_avx2 : nullptr; }

const FilterImpl* filter_impl_current() {
  return vec_current(g_filter_impl, &g_filter_avx2, &g_filter_sse2);
}

void filter_use(const FilterImpl* impl) { g_filter_impl.store(impl, std::memory_order_release); }

namespace {

// The part of the object's rectangle inside the dirty rectangle and the screen, cut to the
// surface: columns [x0, x1) and rows [y0, y1) in screen pixels. False when empty.
struct Area {
  int x0, y0, x1, y1;
};

// The sums are done in int64_t, so a sprite position near the int limit plus its width cannot
// overflow. Example: x = -10, width 100 and a dirty rect over the whole frame give columns [0,
// 90).
bool filter_area(const Sprite* sprite, int width, int height, Area* area) {
  const DirtyRect d = g_dirty_rect;
  if (d.empty || !sprite->image) return false;
  const int64_t sx = sprite->x, sy = sprite->y;
  const int64_t w = std::min<int64_t>(width, sprite->image->width);
  const int64_t h = std::min<int64_t>(height, sprite->image->height);
  const int64_t x0 = std::max<int64_t>({sx, d.left, 0});
  const int64_t y0 = std::max<int64_t>({sy, d.top, 0});
  const int64_t x1 = std::min<int64_t>({sx + w, d.right, FRAME_WIDTH});
  const int64_t y1 = std::min<int64_t>({sy + h, d.bottom, FRAME_HEIGHT});
  if (x0 >= x1 || y0 >= y1) return false;
  *area = Area{int(x0), int(y0), int(x1), int(y1)};
  return true;
}

// If the lock yields no pixels it is undone at once, so a caller unlocks only after it got a
// non-null frame.
uint32_t* lock_frame() {
  if (!g_display.frame_lock) return nullptr;
  int w = 0, h = 0;
  uint32_t* pixels = nullptr;
  g_display.frame_lock(&w, &h, &pixels);
  if (!pixels && g_display.frame_unlock) g_display.frame_unlock();
  return pixels;
}

void unlock_frame() {
  if (g_display.frame_unlock) g_display.frame_unlock();
}

int draw_sprite(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                void* effect) {
  return sprite_draw_masked(sprite, mask, transition, effect);
}

int filter_draw(FilterColour colour, Sprite* sprite, uint8_t* const* mask,
                const TransitionMap* transition, void* effect) {
  if (!sprite || sprite->opacity == 0) return 1;
  const FilterRecord* record = static_cast<const FilterRecord*>(effect);
  g_display.frame_touched = 1;
  if (uint32_t* frame = lock_frame()) {
    Area a;
    if (record && filter_area(sprite, record->width, record->height, &a)) {
      const Image* surface = sprite->image;
      // colour selects the kernel; the kernel reads the frame row and writes the same span into
      // the surface row at y - sprite->y.
      const FilterRowKernel row = filter_impl_current()->colour[colour];
      for (int y = a.y0; y < a.y1; ++y)
        row(frame + int64_t(y) * FRAME_WIDTH + a.x0,
            image_row(surface, y - sprite->y) + (a.x0 - sprite->x), a.x1 - a.x0);
    }
    unlock_frame();
  }
  // The sprite is drawn even when the frame could not be locked or the area was empty.
  draw_sprite(sprite, mask, transition, effect);
  return 1;
}

}  // namespace

int filter_draw_monochrome(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                           void* effect) {
  return filter_draw(FILTER_MONOCHROME, sprite, mask, transition, effect);
}

int filter_draw_sepia(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                      void* effect) {
  return filter_draw(FILTER_SEPIA, sprite, mask, transition, effect);
}

int filter_draw_morvikblue(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                           void* effect) {
  return filter_draw(FILTER_MORVIKBLUE, sprite, mask, transition, effect);
}

int filter_draw_negaposi(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                         void* effect) {
  return filter_draw(FILTER_NEGAPOSI, sprite, mask, transition, effect);
}

int filter_draw_plain(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                      void* effect) {
  if (!sprite || sprite->opacity == 0) return 1;
  FilterRecord* record = static_cast<FilterRecord*>(effect);
  Image* surface = sprite->image;
  // While active, every draw copies the frame under the sprite into the surface unchanged.
  if (record && surface && record->active) {
    if (uint32_t* frame = lock_frame()) {
      Area a;
      if (filter_area(sprite, record->width, record->height, &a)) {
        for (int y = a.y0; y < a.y1; ++y)
          std::memcpy(image_row(surface, y - sprite->y) + (a.x0 - sprite->x),
                      frame + int64_t(y) * FRAME_WIDTH + a.x0, size_t(a.x1 - a.x0) * 4);
      }
      unlock_frame();
    }
  } else if (record && surface && (surface->format & 0xFF) == FILTER_SURFACE_KIND) {
    if (uint32_t* frame = lock_frame()) {
      g_dirty_rect = DirtyRect{0, 0, FRAME_WIDTH, FRAME_HEIGHT, 0};
      Area a;
      if (filter_area(sprite, record->width, record->height, &a)) {
        for (int y = a.y0; y < a.y1; ++y)
          std::memcpy(image_row(surface, y - sprite->y) + (a.x0 - sprite->x),
                      frame + int64_t(y) * FRAME_WIDTH + a.x0, size_t(a.x1 - a.x0) * 4);
      }
      unlock_frame();
      surface->format = (surface->format & ~0xFFu) | FILTER_FROZEN_KIND;
    }
  }
  draw_sprite(sprite, mask, transition, effect);
  return 1;
}

// ---- Lens ----

namespace {

// k of a lens pixel; 0 where it is not finite (a curvature below 1, a distance of 0 or less).
double lens_k(double r, double c, double d, double dx, double dy) {
  // r is the lens radius. s2 is NaN when c is below 1, which gives k = 0. Example: r = 10, c = 2,
  // d = 1 at the centre gives s1 = 20 and s2 ≈ 17.32, so k ≈ 2.68 / 12.68 ≈ 0.21. Towards the rim
  // s1 nears s2, and k falls to 0.
  const double rc = r * c;
  const double s1 = std::sqrt(rc * rc - (dx * dx + dy * dy));
  const double s2 = std::sqrt(rc * rc - r * r);
  const double k = (s1 - s2) / (s1 - s2 + d * r);
  return std::isfinite(k) ? k : 0.0;
}

// Bytes of the packed block of a width of n.
size_t lens_taps_size(size_t n) { return n * n * 10 + n * LENS_RUN_FIELDS * 2; }

// The packed planes and row runs from the displacement and weight tables.
void lens_pack(LensRecord* record) {
  const LensTaps t = filter_lens_taps(record);
  const size_t n = size_t(record->width);
  for (size_t y = 0; y < n; ++y) {
    // The run's start and end columns, the source-column bounds x + dx, and the dy bounds start at
    // values that any inside pixel replaces.
    int16_t run[LENS_RUN_FIELDS] = {0, 0, INT16_MAX, INT16_MIN, INT16_MAX, INT16_MIN};
    bool any = false;
    for (size_t x = 0; x < n; ++x) {
      const size_t i = y * n + x;
      const int* disp = record->displacement + y * 2 * n + x * 2;
      const int* w = record->weights + y * 4 * n + x * 4;
      const bool inside = w[0] != -1;
      // |dx|, |dy| <= 128: the displacements are floors of values below 128 in magnitude.
      const int16_t dx = int16_t(inside ? disp[0] : 0), dy = int16_t(inside ? disp[1] : 0);
      // LensTaps hands out const views, but the block belongs to this record and is written only
      // here.
      const_cast<int16_t*>(t.dx)[i] = dx;
      const_cast<int16_t*>(t.dy)[i] = dy;
      // delta is the frame offset of the source pixel: dx = -3, dy = 2 gives 2 * FRAME_WIDTH - 3.
      const_cast<int32_t*>(t.delta)[i] = int32_t(dy) * FRAME_WIDTH + dx;
      const_cast<uint8_t*>(t.w0)[i] = uint8_t(inside ? w[0] : 0);
      const_cast<uint8_t*>(t.w1)[i] = uint8_t(inside ? w[2] : 0);
      if (!inside) continue;
      if (!any) run[LENS_RUN_START] = int16_t(x);
      any = true;
      run[LENS_RUN_END] = int16_t(x + 1);
      run[LENS_RUN_MIN_X] = std::min<int16_t>(run[LENS_RUN_MIN_X], int16_t(int(x) + dx));
      run[LENS_RUN_MAX_X] = std::max<int16_t>(run[LENS_RUN_MAX_X], int16_t(int(x) + dx));
      run[LENS_RUN_MIN_DY] = std::min(run[LENS_RUN_MIN_DY], dy);
      run[LENS_RUN_MAX_DY] = std::max(run[LENS_RUN_MAX_DY], dy);
    }
    // A row with no pixel inside the circle stores an all-zero run.
    if (!any) std::fill(run, run + LENS_RUN_FIELDS, int16_t(0));
    std::memcpy(const_cast<int16_t*>(t.runs) + y * LENS_RUN_FIELDS, run, sizeof run);
  }
}

}  // namespace

LensTaps filter_lens_taps(const LensRecord* record) {
  if (!record->taps) return LensTaps{};
  // Per pixel the block holds 2 + 2 + 4 + 1 + 1 = 10 bytes (dx, dy, delta, w0, w1) at these
  // offsets, followed by one run per row.
  const size_t area = size_t(record->width) * size_t(record->width);
  const uint8_t* p = record->taps;
  return LensTaps{reinterpret_cast<const int16_t*>(p),
                  reinterpret_cast<const int16_t*>(p + 2 * area),
                  reinterpret_cast<const int32_t*>(p + 4 * area),
                  p + 8 * area,
                  p + 9 * area,
                  reinterpret_cast<const int16_t*>(p + 10 * area)};
}

void filter_lens_free(LensRecord* record) {
  if (!record) return;
  mem_free(record->displacement);
  mem_free(record->weights);
  mem_free(record->taps);
  record->displacement = record->weights = nullptr;
  record->taps = nullptr;
}

int filter_lens_build(LensRecord* record) {
  const int n = record->width;
  const size_t rows = size_t(n) + 4;
  record->stride = 2 * n;
  record->displacement = static_cast<int*>(mem_alloc(rows * size_t(2 * n) * sizeof(int)));
  record->weights = static_cast<int*>(mem_alloc(rows * size_t(4 * n) * sizeof(int)));
  record->taps = static_cast<uint8_t*>(mem_alloc(lens_taps_size(size_t(n))));
  // On a failed allocation, whatever was allocated stays in the record for filter_lens_free.
  if (!record->displacement || !record->weights || !record->taps) return 0;
  for (size_t i = 0; i < rows * size_t(n); ++i) {
    // Entries 1 and 3 of every pixel, the extra rows included, start as full weights. The loops
    // below only fill the first n rows.
    record->weights[i * 4 + 1] = 255;
    record->weights[i * 4 + 3] = 255;
  }
  // n = 101 gives r = 50. Pixels whose squared distance from (r, r) is at least r * r lie outside
  // the lens.
  const double r = double(n >> 1), c = record->curvature, d = record->distance;
  double mx = 0, my = 0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double dx = x - r, dy = y - r;
      if (dx * dx + dy * dy >= r * r) continue;
      const double k = lens_k(r, c, d, dx, dy);
      mx = std::max(mx, std::fabs(k * dx));
      my = std::max(my, std::fabs(k * dy));
    }
  }
  // Since |k dx| is at most mx, the scale keeps |k dx sx| below 128, and the same holds for y. The
  // packed int16_t displacements rely on this bound.
  const double sx = 128.0 / (mx + 1.0), sy = 128.0 / (my + 1.0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      int* disp = record->displacement + size_t(y) * size_t(2 * n) + size_t(x) * 2;
      int* w = record->weights + size_t(y) * size_t(4 * n) + size_t(x) * 4;
      const double dx = x - r, dy = y - r;
      if (dx * dx + dy * dy >= r * r) {
        w[0] = -1;
        continue;
      }
      const double k = lens_k(r, c, d, dx, dy);
      const double ex = k * dx * sx, ey = k * dy * sy;
      // ax is minus the floor, and it falls back to 0 when it would take the source outside the n
      // x n block.
      int ax = -int(std::floor(ex));
      if (x + ax < 0 || x + ax > n - 1) ax = 0;
      int ay = -int(std::floor(ey));
      if (y + ay < 0 || y + ay > n - 1) ay = 0;
      // The weight is the fraction left by the floor, kept to a byte. ex = 2.3 gives ax = -2 and
      // w0 = int(76.5) = 76; ex = -2.3 gives ax = 3 and w0 = int(178.5) = 178.
      const int w0 = int(255.0 * std::fabs(std::fabs(double(ax)) - std::fabs(ex))) & 255;
      const int w1 = int(255.0 * std::fabs(std::fabs(double(ay)) - std::fabs(ey))) & 255;
      disp[0] = ax;
      disp[1] = ay;
      w[0] = w0;
      w[1] = 255 - w0;
      w[2] = w1;
      w[3] = 255 - w1;
    }
  }
  lens_pack(record);
  return 1;
}

int filter_draw_lens(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                     void* effect) {
  if (!sprite || sprite->opacity == 0) return 1;
  const LensRecord* record = static_cast<const LensRecord*>(effect);
  g_display.frame_touched = 1;
  if (uint32_t* frame = lock_frame()) {
    Area a;
    if (record && record->taps && filter_area(sprite, record->width, record->height, &a)) {
      const LensRowKernel kernel = filter_impl_current()->lens;
      // lx is the first area column in the sprite's own coordinates. y, ly and dst are set for
      // each row in the loop.
      LensRow row{frame, nullptr, record, a.x0, 0, a.x0 - sprite->x, 0, a.x1 - a.x0};
      for (int y = a.y0; y < a.y1; ++y) {
        row.y = y;
        row.ly = y - sprite->y;
        // The kernel writes into the sprite's image, at the area's columns of row ly.
        row.dst = image_row(sprite->image, row.ly) + row.lx;
        kernel(row);
      }
    }
    unlock_frame();
  }
  draw_sprite(sprite, mask, transition, effect);
  return 1;
}
