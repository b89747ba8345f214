#include "core/window.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/file.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/wndproc.h"
#include "core/system.h"
#include "core/thread.h"
#include "platform/codepage.h"
#include "platform/window.h"

MainWindow g_window;
WindowHooks g_window_hooks;

namespace {

int g_video_started = 0;

// Stores the number of #SYSTEM_window_full when the variable store is there.
void set_window_full(int value) {
  if (g_settings_vars.set_number) g_settings_vars.set_number("#SYSTEM_window_full", value);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

}  // namespace

void window_compute_viewport(int display_width, int display_height, int* viewport,
                             double* scale_x, double* scale_y, int* is_4_3) {
  // A display that reports no size gets the logical screen itself.
  if (display_width <= 0 || display_height <= 0) {
    display_width = SCREEN_WIDTH;
    display_height = SCREEN_HEIGHT;
  }
  *is_4_3 = int64_t(display_width) * 100 / display_height == 133;
  int height = display_height;
  const int fit_height = int(display_width * 0.5625);
  if (height >= fit_height) height = fit_height;
  const int width = int(height * 1.7777777 + 0.5);
  viewport[0] = 0;
  viewport[1] = 0;
  viewport[2] = width;
  viewport[3] = height;
  *scale_x = width / 1024.0;
  *scale_y = height / 576.0;
}

void window_place_picture(int full, int fit, int client_width, int client_height) {
  int* p = g_window.picture;
  if (!full) {
    p[0] = 0;
    p[1] = 0;
    p[2] = SCREEN_WIDTH;
    p[3] = SCREEN_HEIGHT;
  } else if (fit) {
    // The viewport in the middle of the display; the black around it is the backdrop.
    p[2] = g_window.viewport[2];
    p[3] = g_window.viewport[3];
    p[0] = (client_width - p[2]) / 2;
    p[1] = (client_height - p[3]) / 2;
  } else {
    // The 1024x768 display mode, with the picture 96 rows down; a display without that
    // mode shows the same 4:3 picture as large as it fits, in the middle.
    int64_t area_w = client_width, area_h = client_height;
    if (area_w * DISPLAY_MODE_HEIGHT <= area_h * DISPLAY_MODE_WIDTH)
      area_h = area_w * DISPLAY_MODE_HEIGHT / DISPLAY_MODE_WIDTH;
    else
      area_w = area_h * DISPLAY_MODE_WIDTH / DISPLAY_MODE_HEIGHT;
    const int64_t area_x = (client_width - area_w) / 2, area_y = (client_height - area_h) / 2;
    p[0] = int(area_x);
    p[1] = int(area_y + area_h * DISPLAY_MODE_OFFSET / DISPLAY_MODE_HEIGHT);
    p[2] = int(area_w);
    p[3] = int(area_h * SCREEN_HEIGHT / DISPLAY_MODE_HEIGHT);
  }
}

void window_client_to_game(int client_x, int client_y, int* x, int* y) {
  const int* p = g_window.picture;
  int gx = client_x, gy = client_y;
  if (g_window.fullscreen && p[2] > 0 && p[3] > 0) {
    const int rx = client_x - p[0], ry = client_y - p[1];
    if (g_system.fullscreen_fit.load()) {
      gx = int((1024.0 / g_window.viewport[2]) * rx + 0.5);
      gy = int((576.0 / g_window.viewport[3]) * ry + 0.5);
    } else {
      gx = int(floor_div(int64_t(rx) * SCREEN_WIDTH, p[2]));
      gy = int(floor_div(int64_t(ry) * SCREEN_HEIGHT, p[3]));
    }
  }
  if (x) *x = gx;
  if (y) *y = gy;
}

void window_game_to_client(int x, int y, int* client_x, int* client_y) {
  const int* p = g_window.picture;
  int cx = x, cy = y;
  if (g_window.fullscreen) {
    if (g_system.fullscreen_fit.load()) {
      // Rounded to the nearest pixel: the forward mapping rounds, so a point put back
      // where it was read stays on the same logical point.
      cx = p[0] + int(std::floor(x * (g_window.viewport[2] / 1024.0) + 0.5));
      cy = p[1] + int(std::floor(y * (g_window.viewport[3] / 576.0) + 0.5));
    } else {
      // Rounded up, so that the forward mapping's rounding down gives the point back.
      cx = p[0] + int(ceil_div(int64_t(x) * p[2], SCREEN_WIDTH));
      cy = p[1] + int(ceil_div(int64_t(y) * p[3], SCREEN_HEIGHT));
    }
  }
  if (client_x) *client_x = cx;
  if (client_y) *client_y = cy;
}

intptr_t window_proc_minimal(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (g_quit.load()) return msg_default(window, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE:
      return 0;
    case WM_MOUSEMOVE:
      if (window == g_window.main) {
        int x, y;
        window_client_to_game(msg_x_lparam(lparam), msg_y_lparam(lparam), &x, &y);
        g_system.cursor.x = x;
        g_system.cursor.y = y;
      }
      return 0;
    default:
      return msg_default(window, message, wparam, lparam);
  }
}

int window_read_title(char* title, int size) {
  if (!title || size <= 0) return 0;
  string_load(STR_TITLE, title, size);
  FileHandle file{};
  if (file_open(&file, "./system/System.ini")) {
    if (file.load && file.load(&file) && file.data) {
      char value[256];
      // The section name is Shift-JIS bytes in every System.ini, whatever the code page.
      static const char kSectionWindow[] = "\x83\x45\x83\x42\x83\x93\x83\x68\x83\x45";  // ウィンドウ
      if (ini_get_value(reinterpret_cast<const char*>(file.data), kSectionWindow, "title", value,
                        sizeof value, INI_STRING)) {
        std::strncpy(title, value, size_t(size) - 1);
        title[size - 1] = 0;
      }
    }
    if (file.release) file.release(&file);
  }
  return 1;
}

int window_read_display_mode(DisplayModeInfo* mode) {
  int width = 0, height = 0;
  if (!wnd_display_size(g_window.main, &width, &height)) return 0;
  mode->width = width;
  mode->height = height;
  mode->refresh = 0;
  return 1;
}

int window_center_on(WindowId parent, WindowId child) {
  int pw = 0, ph = 0, px = 0, py = 0;
  if (parent) {
    WndRect r;
    if (!wnd_get_client_rect(parent, &r)) return 0;
    px = r.x;
    py = r.y;
    pw = r.width;
    ph = r.height;
  } else if (!wnd_display_size(child, &pw, &ph)) {
    return 0;
  }
  WndRect c;
  if (!wnd_get_client_rect(child, &c)) return 0;
  wnd_set_position(child, px + (pw - c.width) / 2, py + (ph - c.height) / 2);
  return wnd_show(child, 1);
}

int window_place_below(WindowId parent, WindowId child) {
  WndRect p, c;
  if (!wnd_get_client_rect(parent, &p) || !wnd_get_client_rect(child, &c)) return 0;
  wnd_set_position(child, p.x + p.width / 2 - c.width / 2, p.y + p.height);
  return wnd_show(child, 1);
}

int window_create_sub() {
  g_window.sub_window = wnd_create(g_window.title, SUB_WINDOW_WIDTH, SUB_WINDOW_HEIGHT,
                                   WND_POPUP | WND_UTILITY, wndproc_sub);
  if (!g_window.sub_window) return 0;
  window_place_below(g_window.main, g_window.sub_window);
  return 1;
}

int window_create_main() {
  if (!g_system.initialised.load()) return 0;
  if (!g_video_started) {
    if (!wnd_init()) return 0;
    g_video_started = 1;
  }
  g_window.main = wnd_create(g_window.title, SCREEN_WIDTH, SCREEN_HEIGHT, 0, wndproc_main);
  if (!g_window.main) return 0;
  wnd_show(g_window.main, 1);
  if (!window_read_display_mode(&g_window.display_mode)) {
    g_window.display_mode = DisplayModeInfo{SCREEN_WIDTH, SCREEN_HEIGHT, 0};
  }
  window_compute_viewport(g_window.display_mode.width, g_window.display_mode.height,
                          g_window.viewport, &g_window.scale_x, &g_window.scale_y,
                          &g_window.is_4_3);
  window_place_picture(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT);
  if (g_window_hooks.sub_window_wanted && g_window_hooks.sub_window_wanted() && !window_create_sub())
    return 0;
  wnd_raise(g_window.main);
  return 1;
}

int window_init() {
  g_window = MainWindow{};
  string_load(STR_WINDOW_CLASS, g_window.class_name, sizeof g_window.class_name);
  window_read_title(g_window.title, sizeof g_window.title);
  if (!window_create_main()) return 0;
  g_window.screen[0] = 0;
  g_window.screen[1] = 0;
  g_window.screen[2] = SCREEN_WIDTH;
  g_window.screen[3] = SCREEN_HEIGHT;
  g_window.ready = 1;
  g_window.initialised = 1;
  return 1;
}

int window_shutdown() {
  // The renderer goes before its window.
  if (g_window_hooks.renderer_free) g_window_hooks.renderer_free();
  if (g_window.sub_window) wnd_destroy(g_window.sub_window);
  if (g_window.main) wnd_destroy(g_window.main);
  g_window = MainWindow{};
  if (g_video_started) {
    wnd_quit();
    g_video_started = 0;
  }
  return 1;
}

// Both switches hold LOCK_SCENE while they change the window and the present path, so no
// frame is drawn or presented half-way; the variable is stored after the lock is released.
int window_enter_fullscreen() {
  const WindowId main = g_window.main;
  const int fit = g_system.fullscreen_fit.load();
  {
    LockGuard lock(LOCK_SCENE);
    g_window.fullscreen = 1;
    wnd_set_popup(main, 1);
    if (fit) {
      // The window covers the display; everything around the picture is the black
      // backdrop. It is placed over the display itself first, which is all there is to do
      // where no window manager handles the full-screen request.
      g_window.backdrop = 0;
      wnd_set_topmost(main, 1);
      wnd_set_position(main, 0, 0);
      wnd_set_client_size(main, g_window.display_mode.width, g_window.display_mode.height);
      wnd_set_fullscreen(main, WND_FULLSCREEN_DESKTOP, 0, 0);
      g_window.backdrop = 1;
    }
    if (g_window_hooks.set_fullscreen) g_window_hooks.set_fullscreen(1);
    wnd_show(main, 1);
    wnd_raise(main);
    if (!fit) window_paint_black();
  }
  set_window_full(1);
  return 1;
}

int window_leave_fullscreen() {
  const WindowId main = g_window.main;
  {
    LockGuard lock(LOCK_SCENE);
    if (g_window_hooks.set_fullscreen) g_window_hooks.set_fullscreen(0);
    g_window.backdrop = 0;
    wnd_set_fullscreen(main, WND_WINDOWED, 0, 0);
    wnd_set_topmost(main, 0);
    wnd_set_popup(main, 0);
    wnd_set_client_size(main, SCREEN_WIDTH, SCREEN_HEIGHT);
    g_window.fullscreen = 0;
    window_center_on(0, main);
    wnd_raise(main);
  }
  set_window_full(0);
  return 1;
}

void window_viewport_rect(int* out) {
  for (int i = 0; i < 4; i++) out[i] = g_window.viewport[i];
}

double window_scale_x() { return g_window.scale_x; }
double window_scale_y() { return g_window.scale_y; }

int window_paint_black() {
  if (!g_window.fullscreen) return 0;
  LockGuard lock(LOCK_SCENE);
  return g_window_hooks.paint_black ? g_window_hooks.paint_black() : 1;
}
