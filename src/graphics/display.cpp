#include "graphics/display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/mem.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "graphics/image.h"
#include "graphics/present.h"
#include "graphics/sprite.h"
#include "platform/clock.h"

DisplayState g_display;

namespace {

constexpr int FRAME_ROWS_ALLOCATED = 770;  // a whole 1024x768 display mode plus two spare rows
constexpr int FRAME_RATE_START_INDEX = 4;
constexpr int FRAME_MS[FRAME_RATE_COUNT] = {1, 2, 4, 8, 16, 20, 25, 33, 50, 100, 200, 250, 500};
constexpr double FRAME_FPS[FRAME_RATE_COUNT] = {960, 480, 240, 120, 60, 50, 40,
                                                30,  20,  10,  5,   4,  2};

int clamp_to_int(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int(v);
}

void clear_display() {
  g_display = DisplayState{};
  g_dirty_rect.empty = 1;
}

// Unites the rectangle (right and bottom exclusive) with the dirty rectangle. The scaled and
// filtered paths read pixels around what changed, so there the whole rectangle is widened
// by two pixels on each side inside the screen and cut to it.
void dirty_unite(int left, int top, int right, int bottom) {
  if (left >= right || top >= bottom) return;
  LockGuard lock(LOCK_SCENE);
  // Once quitting the lock is not taken and nothing more is drawn.
  if (g_quit.load()) return;
  DirtyRect& d = g_dirty_rect;
  if (d.empty) {
    d.left = left;
    d.top = top;
    d.right = right;
    d.bottom = bottom;
    d.empty = 0;
  } else {
    if (left < d.left) d.left = left;
    if (top < d.top) d.top = top;
    if (right > d.right) d.right = right;
    if (bottom > d.bottom) d.bottom = bottom;
  }
  if (g_display.present == present_gdi) return;
  if (d.left > 0) d.left -= 2;
  if (d.top > 0) d.top -= 2;
  if (d.right < FRAME_WIDTH) d.right += 2;
  if (d.bottom < FRAME_HEIGHT) d.bottom += 2;
  if (d.left < 0) d.left = 0;
  if (d.top < 0) d.top = 0;
  if (d.right > FRAME_WIDTH) d.right = FRAME_WIDTH;
  if (d.bottom > FRAME_HEIGHT) d.bottom = FRAME_HEIGHT;
}

}  // namespace

// The system scene runs at 1.0, skip mode at the skip speed, else the chosen play speed
// (index 1..12).
double display_speed_factor() {
  if (g_state.load() == STATE_SYSTEM_SCRIPT) return 1.0;
  if (g_skip_mode.load()) return g_system.os_code == OS_WIN7 ? 16.0 : 32.0;
  int index = g_play_speed_index.load();
  if (index < 1 || index > PLAY_SPEED_COUNT) return 1.0;
  return PLAY_SPEED_FACTORS[index - 1];
}

FrameBuffer* framebuffer_create(void* window, int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  FrameBuffer* fb = mem_new<FrameBuffer>();
  if (!fb) return nullptr;
  fb->window = window;
  fb->width = width;
  fb->height = height;
  const bool screen = width == FRAME_WIDTH && height == FRAME_HEIGHT;
  const int rows = screen ? FRAME_ROWS_ALLOCATED : height + 2;
  const size_t row_bytes = size_t(width) * 4;
  fb->bits = static_cast<uint8_t*>(mem_alloc(row_bytes * rows));
  fb->rows = static_cast<uint8_t**>(mem_alloc(sizeof(uint8_t*) * rows));
  if (!fb->bits || !fb->rows) {
    mem_free(fb->bits);
    mem_free(fb->rows);
    mem_free(fb);
    return nullptr;
  }
  fb->frame_bytes = width * height * 4;
  fb->allocated_bytes = int(row_bytes) * rows;
  fb->frame_origin = fb->bits;
  fb->row_offset = 0;
  if (screen) {
    fb->frame_bytes = FRAME_PITCH * DISPLAY_MODE_HEIGHT;
    fb->row_offset = DISPLAY_MODE_OFFSET;
    fb->frame_origin = fb->bits + size_t(DISPLAY_MODE_OFFSET) * FRAME_PITCH;
  }
  for (int i = 0; i < rows; i++) fb->rows[i] = fb->bits + size_t(i) * row_bytes;
  fb->ready = 1;
  return fb;
}

int framebuffer_free(FrameBuffer* fb) {
  if (!fb || !fb->ready) return 0;
  mem_free(fb->rows);
  mem_free(fb->bits);
  mem_free(fb);
  return 1;
}

int display_init_rate_tables() {
  for (int i = 0; i < FRAME_RATE_COUNT; i++) {
    g_display.frame_ms[i] = FRAME_MS[i];
    g_display.frame_fps[i] = FRAME_FPS[i];
  }
  g_display.frame_rate_index = FRAME_RATE_START_INDEX;
  g_display.last_frame_time = clock_ms();
  return 1;
}

int display_init() {
  g_window_hooks.set_fullscreen = display_set_fullscreen;
  g_window_hooks.paint_black = display_paint_black;
  g_window_hooks.mark_dirty = dirty_rect_add;
  g_window_hooks.display_mode_on = ddraw_exclusive;
  g_window_hooks.display_mode_switch = ddraw_set_fullscreen;
  if (g_window.initialised != 1) return 0;
  int viewport[4];
  window_viewport_rect(viewport);
  if (viewport[2] <= 0 || viewport[3] <= 0) return 0;
  {
    LockGuard lock(LOCK_SCENE);
    clear_display();
    g_display.frame_lock = frame_lock_dib;
    g_display.frame_unlock = frame_unlock_dib;
    g_display.present = present_gdi;
    g_display.frame_clear = frame_clear_dib;
    g_display.frame_fb = framebuffer_create(reinterpret_cast<void*>(uintptr_t(g_window.main)),
                                            FRAME_WIDTH, FRAME_HEIGHT);
    g_display.window_fb = framebuffer_create(reinterpret_cast<void*>(uintptr_t(g_window.main)),
                                             viewport[2], viewport[3]);
    if (!g_display.frame_fb || !g_display.window_fb) {
      framebuffer_free(g_display.frame_fb);
      framebuffer_free(g_display.window_fb);
      clear_display();
      return 0;
    }
    display_init_rate_tables();
    ddraw_init();
    // Without the filtered GPU path the engine still starts; it is then not offered.
    d3d_fullscreen_init(&g_display);
    g_display.current_fb = g_display.frame_fb;
    g_display.step_x = (FRAME_WIDTH << 16) / viewport[2];
    g_display.step_y = (FRAME_HEIGHT << 16) / viewport[3];
    g_display.frame_clear();
    dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    g_display.frame_touched = 1;
    display_present();
    g_display.ready = 1;
  }
  return 1;
}

int display_paint_black() {
  LockGuard lock(LOCK_SCENE);
  if (!g_display.ready) return 1;
  // The display mode shows the whole frame buffer: its bars are cleared with the frame.
  if (!g_system.fullscreen_fit.load() && g_display.frame_clear) g_display.frame_clear();
  dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  g_display.frame_touched = 1;
  // Painted at once: every present fills what lies around the picture with black.
  if (g_display.present) g_display.present();
  g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
  g_display.frame_touched = 0;
  return 1;
}

int display_shutdown() {
  if (!g_display.ready) return 1;
  LockGuard lock(LOCK_SCENE);
  framebuffer_free(g_display.frame_fb);
  framebuffer_free(g_display.window_fb);
  if (g_display.video_snapshot && g_display.video_snapshot->release)
    g_display.video_snapshot->release(&g_display.video_snapshot);
  if (g_display.scene_snapshot && g_display.scene_snapshot->release)
    g_display.scene_snapshot->release(&g_display.scene_snapshot);
  clear_display();
  return 1;
}

void display_lock_frame(int* width, int* height, uint32_t** pixels, DirtyRect** dirty) {
  g_display.frame_touched = 1;
  g_display.frame_lock(width, height, pixels);
  if (dirty) *dirty = &g_dirty_rect;
}

void display_unlock_frame() { g_display.frame_unlock(); }

void dirty_rect_add(int x, int y, int width, int height) {
  dirty_unite(x, y, clamp_to_int(int64_t(x) + width), clamp_to_int(int64_t(y) + height));
}

namespace {

// The screen box a sprite draws into: its projected quad cut to its clip rectangle. False
// when the sprite has no Transform.
struct ScreenBox {
  int left, top, right, bottom;
};
bool sprite_screen_box(const Sprite* sprite, ScreenBox* box) {
  if (!sprite || !sprite->transform) return false;
  const Transform* t = sprite->transform;
  // No clip rectangle means the whole screen.
  int left = 0, top = 0, right = FRAME_WIDTH, bottom = FRAME_HEIGHT;
  if (sprite->clip) {
    // The clip rectangle keeps x and width in bytes; a negative size counts as 0.
    const ClipRect& c = *sprite->clip;
    left = c.x / 4;
    top = c.y;
    right = clamp_to_int(int64_t(left) + (c.width > 0 ? c.width / 4 : 0));
    bottom = clamp_to_int(int64_t(top) + (c.height > 0 ? c.height : 0));
  }
  int min_x = t->proj_x[0], max_x = min_x, min_y = t->proj_y[0], max_y = min_y;
  for (int i = 1; i < 4; i++) {
    if (t->proj_x[i] < min_x) min_x = t->proj_x[i];
    if (t->proj_x[i] > max_x) max_x = t->proj_x[i];
    if (t->proj_y[i] < min_y) min_y = t->proj_y[i];
    if (t->proj_y[i] > max_y) max_y = t->proj_y[i];
  }
  // The span table draws columns up to the largest x (exclusive) and rows down to the
  // largest y (inclusive): the box ends one row below that row.
  const int end_y = max_y + 1;
  *box = ScreenBox{min_x > left ? min_x : left, min_y > top ? min_y : top,
                   max_x < right ? max_x : right, end_y < bottom ? end_y : bottom};
  return true;
}

}  // namespace

void dirty_rect_add_sprite(const Sprite* sprite) {
  ScreenBox box;
  // A box wholly outside its clip rectangle is empty and adds nothing.
  if (sprite_screen_box(sprite, &box)) dirty_unite(box.left, box.top, box.right, box.bottom);
}

void dirty_rect_add_sprite_part(const Sprite* sprite, int x, int y, int width, int height) {
  ScreenBox box;
  if (!sprite_screen_box(sprite, &box) || width <= 0 || height <= 0) return;
  const Transform* t = sprite->transform;
  // The part's corners go where the span table takes those texels: across the projected
  // quad in proportion to the corners' texels. A quad whose texels do not run along its
  // sides (a triangle, a turned texture) marks its whole box.
  const bool rectangular = t->corner_count == 4 && t->tex_u[0] == t->tex_u[3] &&
                           t->tex_u[1] == t->tex_u[2] && t->tex_v[0] == t->tex_v[1] &&
                           t->tex_v[2] == t->tex_v[3] && t->tex_u[1] != t->tex_u[0] &&
                           t->tex_v[3] != t->tex_v[0];
  if (!rectangular) {
    dirty_unite(box.left, box.top, box.right, box.bottom);
    return;
  }
  const double du = double(t->tex_u[1]) - t->tex_u[0], dv = double(t->tex_v[3]) - t->tex_v[0];
  const double us[2] = {(double(x) - t->tex_u[0]) / du, (double(x) + width - t->tex_u[0]) / du};
  const double vs[2] = {(double(y) - t->tex_v[0]) / dv, (double(y) + height - t->tex_v[0]) / dv};
  double min_x = 1e18, max_x = -1e18, min_y = 1e18, max_y = -1e18;
  for (double a : us)
    for (double b : vs) {
      const double w0 = (1 - a) * (1 - b), w1 = a * (1 - b), w2 = a * b, w3 = (1 - a) * b;
      const double px = w0 * t->proj_x[0] + w1 * t->proj_x[1] + w2 * t->proj_x[2] + w3 * t->proj_x[3];
      const double py = w0 * t->proj_y[0] + w1 * t->proj_y[1] + w2 * t->proj_y[2] + w3 * t->proj_y[3];
      min_x = std::min(min_x, px), max_x = std::max(max_x, px);
      min_y = std::min(min_y, py), max_y = std::max(max_y, py);
    }
  // Two pixels around it for the rounding of the corners and of the edge walk; never more
  // than the whole sprite.
  const double left = std::floor(min_x) - 2, top = std::floor(min_y) - 2;
  const double right = std::ceil(max_x) + 2, bottom = std::ceil(max_y) + 2;
  const int l = left > box.left ? int(left) : box.left;
  const int tp = top > box.top ? int(top) : box.top;
  const int r = right < box.right ? int(right) : box.right;
  const int b = bottom < box.bottom ? int(bottom) : box.bottom;
  if (l < r && tp < b) dirty_unite(l, tp, r, b);
}

void display_present() {
  if (g_display.frame_touched && g_display.present) g_display.present();
  g_dirty_rect = DirtyRect{-1, -1, -1, -1, 1};
  g_display.frame_touched = 0;
  display_pace_frame();
}

double display_frame_period() {
  int index = g_display.frame_rate_index < FRAME_RATE_COUNT ? g_display.frame_rate_index
                                                            : FRAME_RATE_START_INDEX;
  return g_display.frame_ms[index];
}

int display_frame_wait(uint32_t now) {
  double target = display_frame_period() / display_speed_factor();
  uint32_t elapsed = now - g_display.last_frame_time;
  double wait = target - double(elapsed);
  return wait > 0 ? int(wait) : 0;
}

void display_pace_frame() {
  int wait = display_frame_wait(clock_ms());
  if (wait > 0) engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, uint32_t(wait));
  g_display.last_frame_time = clock_ms();
}

int display_capture_snapshots() {
  LockGuard lock(LOCK_SCENE);
  if (g_display.frame_clear) g_display.frame_clear();
  if (g_display.scene_snapshot) {
    image_recapture_screen(g_display.scene_snapshot, 1);
  } else {
    g_display.scene_snapshot = image_capture_screen(FRAME_WIDTH, 1);
    if (!g_display.scene_snapshot) return 0;
  }
  if (g_display.video_snapshot) {
    image_recapture_screen(g_display.video_snapshot, 0);
  } else {
    g_display.video_snapshot = image_capture_screen(FRAME_WIDTH, 0);
    if (!g_display.video_snapshot) return 0;
  }
  return 1;
}
