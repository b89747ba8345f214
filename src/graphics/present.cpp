#include "graphics/present.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <emmintrin.h>

#include "core/mem.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "platform/msgbox.h"
#include "platform/window.h"

D3dDevice* g_d3d_device = nullptr;
D3dParams g_d3d_params;
Presenter* g_presenter = nullptr;

namespace {

// The 1024x768 display mode of the full screen without fit: whether it is in force, and
// whether the display gave exactly that mode (else the window covers the desktop and the
// mode's picture is letterboxed into it).
struct DisplayModeSwitch {
  int exclusive;
  int exact;
  int mode_width, mode_height;
};
DisplayModeSwitch g_ddraw;

// Rows the frame lies below the top of the frame buffer: 96 while the display-mode path is
// installed. Set with the path, under LOCK_SCENE, so drawing and presenting agree on it.
int g_frame_row_offset = 0;
// Size of the presenter's texture: the frame's for the paths that draw the frame, the
// viewport's for the CPU-scaled paths.
int g_texture_width = 0, g_texture_height = 0;

WindowId main_window() { return g_window.main; }

// Common first step of every path: nothing for an empty rectangle; else cut it to the
// frame and keep the cut rectangle.
bool clip_dirty(DirtyRect* out) {
  DirtyRect& d = g_dirty_rect;
  if (d.empty) return false;
  if (d.left < 0) d.left = 0;
  if (d.top < 0) d.top = 0;
  if (d.right > FRAME_WIDTH) d.right = FRAME_WIDTH;
  if (d.bottom > FRAME_HEIGHT) d.bottom = FRAME_HEIGHT;
  *out = d;
  return true;
}

// Puts the rectangle of the source into the texture and draws the texture into the picture
// rectangle on black. The main thread does it; another thread hands it the frame.
void show(const uint32_t* pixels, int pitch, int left, int top, int right, int bottom, int filter) {
  PresentJob job{pixels, pitch, left, top, right, bottom,
                 WndRect{g_window.picture[0], g_window.picture[1], g_window.picture[2], g_window.picture[3]},
                 filter};
  presenter_show(g_presenter, &job);
}

bool texture_is(int width, int height) {
  return g_presenter && g_texture_width == width && g_texture_height == height;
}

// The presenter draws from a texture of the given size; a new size needs a new presenter.
// When it cannot be made, the next pass of the main loop tries again.
void presenter_size(int width, int height) {
  if (texture_is(width, height)) return;
  if (g_presenter) presenter_destroy(g_presenter);
  g_presenter = presenter_create(main_window(), width, height);
  g_texture_width = width;
  g_texture_height = height;
  if (!g_presenter) g_system.device_reset_pending = 1;
}

void present_frame(int filter) {
  DirtyRect r;
  if (!clip_dirty(&r) || r.left >= r.right || r.top >= r.bottom) return;
  const FrameBuffer* fb = g_display.frame_fb;
  if (!fb || !texture_is(FRAME_WIDTH, FRAME_HEIGHT)) return;
  const uint8_t* origin = fb->bits + size_t(g_frame_row_offset) * FRAME_PITCH;
  show(reinterpret_cast<const uint32_t*>(origin), FRAME_PITCH, r.left, r.top, r.right, r.bottom, filter);
}

// The part of the viewport that the CPU paths fill for the dirty rectangle.
struct ScaleArea {
  int x0, y0, x1, y1;  // the window rectangle shown
  int row_end;         // rows y0 .. row_end - 1 are computed
  int count;           // pixels per row from x0
};

// The first window pixel whose source pixel (16.16 steps of `step` from 0) is `edge` or later.
int first_reading(int edge, int step) {
  return int((int64_t(edge) * 65536 + step - 1) / step);
}

bool scale_area(bool rounded, ScaleArea* a) {
  DirtyRect r;
  if (!clip_dirty(&r) || r.left >= r.right || r.top >= r.bottom) return false;
  const FrameBuffer* dst = g_display.window_fb;
  if (!dst || !g_display.frame_fb || g_display.step_x <= 0 || g_display.step_y <= 0) return false;
  // The scaled rectangle was widened by two pixels when it was marked; one of them goes back.
  int left = r.left, top = r.top, right = r.right, bottom = r.bottom;
  if (top > 0) top++;
  if (left > 0) left++;
  if (bottom < FRAME_HEIGHT - 1) bottom--;
  if (right < FRAME_WIDTH - 1) right--;
  if (left >= right || top >= bottom) return false;
  int viewport[4];
  window_viewport_rect(viewport);
  const double sx = window_scale_x(), sy = window_scale_y();
  const double round = rounded ? 0.5 : 0.0;
  a->y0 = int(top * sy + round);
  a->y1 = int(bottom * sy + round);
  a->x0 = int(left * sx);
  a->x1 = int(right * sx);
  // Scaled down, the scaled edge can fall short of window pixels that still read a frame
  // pixel of the rectangle: it reaches the first window pixel whose source lies past it.
  a->x1 = std::max(a->x1, first_reading(right - 1, g_display.step_x));
  a->y1 = std::max(a->y1, first_reading(bottom - 1, g_display.step_y));
  if (a->x0 < 0) a->x0 = 0;
  if (a->y0 < 0) a->y0 = 0;
  if (a->x1 > viewport[2]) a->x1 = viewport[2];
  if (a->y1 > viewport[3]) a->y1 = viewport[3];
  a->row_end = a->y1 < viewport[3] - viewport[1] ? a->y1 : viewport[3] - viewport[1];
  a->count = a->x1 - a->x0 < viewport[2] - viewport[0] ? a->x1 - a->x0 : viewport[2] - viewport[0];
  // The target buffer was made for the viewport; never write past it.
  if (a->row_end > dst->height) a->row_end = dst->height;
  if (a->count > dst->width - a->x0) a->count = dst->width - a->x0;
  return a->y0 < a->row_end && a->count > 0;
}

void show_scaled(const ScaleArea& a) {
  const FrameBuffer* dst = g_display.window_fb;
  if (!texture_is(dst->width, dst->height)) return;
  show(reinterpret_cast<const uint32_t*>(dst->bits), dst->width * 4, a.x0, a.y0, a.x0 + a.count,
       a.row_end, PRESENT_NEAREST);
}

// The filtered path works on all four bytes of a pixel at once, one byte in each 16-bit
// lane. It filters along the rows first (weights 255 - fx and fx), then between two rows
// (255 - fy and fy), each product shifted down by 8. The weights sum to 255, so no lane
// exceeds 255 and nothing saturates. The row pass depends only on the source row and the
// destination column, so it is done once per source row and kept while consecutive
// destination rows read that row.
uint16_t* g_filter_rows[2] = {nullptr, nullptr};
int g_filter_capacity = 0;

void filter_rows_free() {
  for (uint16_t*& row : g_filter_rows) {
    mem_free(row);
    row = nullptr;
  }
  g_filter_capacity = 0;
}

bool filter_rows_reserve(int count) {
  if (count <= g_filter_capacity) return true;
  filter_rows_free();
  // One pixel more: the pair loops may compute one pixel past an odd count.
  const size_t bytes = (size_t(count) + 1) * 4 * sizeof(uint16_t);
  g_filter_rows[0] = static_cast<uint16_t*>(mem_alloc(bytes));
  g_filter_rows[1] = static_cast<uint16_t*>(mem_alloc(bytes));
  if (!g_filter_rows[0] || !g_filter_rows[1]) {
    filter_rows_free();
    return false;
  }
  g_filter_capacity = count;
  return true;
}

// Pixels c and c + 1 of a source row; the last column stands in for its missing neighbour.
inline __m128i source_pair(const uint32_t* row, uint32_t c) {
  if (c >= FRAME_WIDTH - 1) return _mm_set1_epi32(int(row[FRAME_WIDTH - 1]));
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c));
}

// Weights 255 - f in the low four lanes and f in the high four (255 - f = 255 xor f).
inline __m128i pair_weights(uint32_t f) {
  return _mm_xor_si128(_mm_set1_epi16(short(f)), _mm_set_epi16(0, 0, 0, 0, 255, 255, 255, 255));
}

// The row pass of one source row for `count` destination pixels from 16.16 column `column`.
void filter_along_row(uint16_t* out, const uint32_t* row, uint32_t column, uint32_t step, int count) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < count; i += 2) {
    const uint32_t c0 = column >> 16, f0 = (column >> 8) & 255;
    column += step;
    const uint32_t c1 = column >> 16, f1 = (column >> 8) & 255;
    column += step;
    const __m128i both = _mm_unpacklo_epi64(source_pair(row, c0), source_pair(row, c1));
    const __m128i first = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(both, zero), pair_weights(f0)), 8);
    const __m128i second = _mm_srli_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(both, zero), pair_weights(f1)), 8);
    const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(first, second), _mm_unpackhi_epi64(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), sum);
  }
}

// The pass between the rows, two destination pixels at a time.
void filter_between_rows(uint32_t* out, const uint16_t* upper, const uint16_t* lower, uint32_t fy,
                         int count) {
  const __m128i w_upper = _mm_set1_epi16(short(255 - fy)), w_lower = _mm_set1_epi16(short(fy));
  for (int i = 0; i < count; i += 2) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + i * 4));
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + i * 4));
    const __m128i v = _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(u, w_upper), 8),
                                    _mm_srli_epi16(_mm_mullo_epi16(l, w_lower), 8));
    const __m128i packed = _mm_packus_epi16(v, v);
    if (i + 1 < count)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), packed);
    else
      out[i] = uint32_t(_mm_cvtsi128_si32(packed));
  }
}

D3dDevice* device_create(const D3dParams& params) {
  D3dDevice* d = mem_new<D3dDevice>();
  if (!d) return nullptr;
  d->width = params.back_width > 0 ? params.back_width : FRAME_WIDTH;
  d->height = params.back_height > 0 ? params.back_height : FRAME_HEIGHT;
  const size_t pixels = size_t(d->width) * d->height;
  d->target = static_cast<uint32_t*>(mem_alloc(pixels * sizeof(uint32_t)));
  d->depth = static_cast<uint16_t*>(mem_alloc(pixels * sizeof(uint16_t)));
  if (!d->target || !d->depth) {
    mem_free(d->target);
    mem_free(d->depth);
    mem_free(d);
    return nullptr;
  }
  return d;
}

void device_free(D3dDevice* d) {
  if (!d) return;
  mem_free(d->target);
  mem_free(d->depth);
  mem_free(d);
}

// A reset device starts black, alpha 255, with the depth buffer at its far value.
void device_clear(D3dDevice* d) {
  const size_t pixels = size_t(d->width) * d->height;
  for (size_t i = 0; i < pixels; i++) {
    d->target[i] = 0xFF000000u;
    d->depth[i] = 0xFFFF;
  }
}

void install(void (*present)(), int row_offset) {
  g_display.present = present;
  g_display.frame_lock = frame_lock_dib;
  g_display.frame_unlock = frame_unlock_dib;
  g_display.frame_clear = frame_clear_dib;
  g_display.current_fb = g_display.frame_fb;
  g_frame_row_offset = row_offset;
}

void mark_whole_frame() {
  g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
  dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  g_display.frame_touched = 1;
}

}  // namespace

int d3d_create() {
  g_window_hooks.renderer_free = d3d_shutdown;
  g_d3d_params = D3dParams{0, 0};
  if (!g_presenter) {
    g_presenter = presenter_create(main_window(), FRAME_WIDTH, FRAME_HEIGHT);
    g_texture_width = FRAME_WIDTH;
    g_texture_height = FRAME_HEIGHT;
  }
  if (!g_d3d_device) {
    g_d3d_device = device_create(g_d3d_params);
    if (g_d3d_device) device_clear(g_d3d_device);
  }
  if (!g_presenter || !g_d3d_device) {
    d3d_shutdown();
    show_message_box(reinterpret_cast<void*>(uintptr_t(main_window())), STR_NO_DEVICE,
                     MB_ICONERROR);
    return 0;
  }
  return 1;
}

int d3d_shutdown() {
  LockGuard lock(LOCK_SCENE);
  if (g_presenter) presenter_destroy(g_presenter);
  g_presenter = nullptr;
  g_texture_width = g_texture_height = 0;
  device_free(g_d3d_device);
  g_d3d_device = nullptr;
  filter_rows_free();
  g_system.d3d_present_ready = 0;
  return 1;
}

int d3d_check_device() {
  const bool lost = g_presenter && presenter_lost(g_presenter);
  if (!lost && !g_system.device_reset_pending.load()) return 1;
  g_system.device_reset_pending = 1;
  const bool quitting = g_quit.load() != 0;
  if (!quitting) lock_acquire(LOCK_SCENE);
  bool ok = true;
  if (lost && !presenter_recover(g_presenter)) ok = false;
  if (!g_presenter && g_texture_width > 0) {
    g_presenter = presenter_create(main_window(), g_texture_width, g_texture_height);
    if (!g_presenter) ok = false;
  }
  if (ok && g_d3d_device) device_clear(g_d3d_device);
  // The renderer's texture may be empty now: the next present sends the whole frame.
  if (ok && g_display.ready) mark_whole_frame();
  if (!quitting) lock_release(LOCK_SCENE);
  if (!ok) return 0;
  g_system.device_reset_pending = 0;
  return 1;
}

int ddraw_init() {
  g_ddraw = DisplayModeSwitch{0, 0, DISPLAY_MODE_WIDTH, DISPLAY_MODE_HEIGHT};
  return 1;
}

int ddraw_exclusive() { return g_ddraw.exclusive; }

int ddraw_set_fullscreen(WindowId window) {
  g_system.device_reset_pending = 1;
  if (g_ddraw.exclusive) {
    if (!wnd_set_fullscreen(window, WND_WINDOWED, 0, 0)) return 0;
    g_ddraw.exclusive = 0;
    g_ddraw.exact = 0;
    return 1;
  }
  // The display's own 1024x768 mode when it has one, else the same picture letterboxed
  // over the desktop. The window is placed over the display first, which is all there is
  // to do where no window manager handles the full-screen request.
  wnd_set_position(window, 0, 0);
  wnd_set_client_size(window, g_ddraw.mode_width, g_ddraw.mode_height);
  if (wnd_set_fullscreen(window, WND_FULLSCREEN_EXCLUSIVE, g_ddraw.mode_width, g_ddraw.mode_height)) {
    g_ddraw.exact = 1;
  } else {
    wnd_set_client_size(window, g_window.display_mode.width, g_window.display_mode.height);
    if (!wnd_set_fullscreen(window, WND_FULLSCREEN_DESKTOP, 0, 0)) return 0;
    g_ddraw.exact = 0;
  }
  g_ddraw.exclusive = 1;
  return 1;
}

int d3d_fullscreen_init(DisplayState*) {
  // The filtered GPU path draws with the renderer of the main window.
  g_system.d3d_present_ready = g_presenter ? 1 : 0;
  return 1;
}

int display_set_fullscreen(int full) {
  LockGuard lock(LOCK_SCENE);
  const int fit = g_system.fullscreen_fit.load();
  // The display mode is left on every return to the window, whatever fit says now.
  if ((fit == 0 && full != g_ddraw.exclusive) || (!full && g_ddraw.exclusive))
    ddraw_set_fullscreen(main_window());
  const DisplayModeInfo& desktop = g_window.display_mode;
  if (!full) {
    install(present_gdi, 0);
    presenter_size(FRAME_WIDTH, FRAME_HEIGHT);
    window_place_picture(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT);
  } else if (fit == 0) {
    install(present_gdi, DISPLAY_MODE_OFFSET);
    presenter_size(FRAME_WIDTH, FRAME_HEIGHT);
    if (g_ddraw.exact)
      window_place_picture(1, 0, g_ddraw.mode_width, g_ddraw.mode_height);
    else
      window_place_picture(1, 0, desktop.width, desktop.height);
  } else {
    const int quality = g_system.display_quality.load();
    if (quality == 1 && g_system.d3d_present_ready.load() && g_presenter) {
      install(present_d3d, 0);
      presenter_size(FRAME_WIDTH, FRAME_HEIGHT);
    } else {
      // Without the GPU path the filtered CPU path gives the same picture.
      install(quality == 2 ? present_scaled : present_smooth, 0);
      if (g_display.window_fb) presenter_size(g_display.window_fb->width, g_display.window_fb->height);
    }
    window_place_picture(1, fit, desktop.width, desktop.height);
  }
  mark_whole_frame();
  return 1;
}

void present_gdi() { present_frame(PRESENT_NEAREST); }

void present_d3d() { present_frame(PRESENT_LINEAR); }

void present_scaled() {
  ScaleArea a;
  if (!scale_area(false, &a)) return;
  const FrameBuffer* src = g_display.frame_fb;
  const FrameBuffer* dst = g_display.window_fb;
  const uint32_t step_x = uint32_t(g_display.step_x), step_y = uint32_t(g_display.step_y);
  uint32_t row = uint32_t(a.y0) * step_y;
  for (int y = a.y0; y < a.row_end; y++, row += step_y) {
    const uint32_t* s = reinterpret_cast<const uint32_t*>(src->rows[row >> 16]);
    uint32_t* d = reinterpret_cast<uint32_t*>(dst->rows[y]) + a.x0;
    uint32_t column = uint32_t(a.x0) * step_x;
    for (int i = 0; i < a.count; i++, column += step_x) d[i] = s[column >> 16];
  }
  show_scaled(a);
}

void present_smooth() {
  ScaleArea a;
  if (!scale_area(true, &a) || !filter_rows_reserve(a.count)) return;
  const FrameBuffer* src = g_display.frame_fb;
  const FrameBuffer* dst = g_display.window_fb;
  const uint32_t step_x = uint32_t(g_display.step_x), step_y = uint32_t(g_display.step_y);
  const uint32_t column = uint32_t(a.x0) * step_x;
  uint16_t* upper = g_filter_rows[0];
  uint16_t* lower = g_filter_rows[1];
  int upper_row = -1, lower_row = -1;
  uint32_t row = uint32_t(a.y0) * step_y;
  for (int y = a.y0; y < a.row_end; y++, row += step_y) {
    const int r = int(row >> 16);
    const int r1 = r >= FRAME_HEIGHT - 1 ? r : r + 1;
    if (upper_row != r) {
      if (lower_row == r) {
        std::swap(upper, lower);
        std::swap(upper_row, lower_row);
      } else {
        filter_along_row(upper, reinterpret_cast<const uint32_t*>(src->rows[r]), column, step_x, a.count);
        upper_row = r;
      }
    }
    if (lower_row != r1) {
      filter_along_row(lower, reinterpret_cast<const uint32_t*>(src->rows[r1]), column, step_x, a.count);
      lower_row = r1;
    }
    filter_between_rows(reinterpret_cast<uint32_t*>(dst->rows[y]) + a.x0, upper, lower,
                        (row >> 8) & 255, a.count);
  }
  show_scaled(a);
}

void frame_lock_dib(int* width, int* height, uint32_t** pixels) {
  const FrameBuffer* fb = g_display.frame_fb;
  if (width) *width = fb ? fb->width : 0;
  if (height) *height = fb ? fb->height : 0;
  if (pixels)
    *pixels = fb ? reinterpret_cast<uint32_t*>(fb->bits + size_t(g_frame_row_offset) * FRAME_PITCH)
                 : nullptr;
}

void frame_unlock_dib() {}

void frame_clear_dib() {
  const FrameBuffer* fb = g_display.current_fb;
  if (fb && fb->bits) std::memset(fb->bits, 0, size_t(fb->frame_bytes));
}
