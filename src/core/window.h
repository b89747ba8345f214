// The main window: a fixed 1024x576 captioned window, or full screen with the picture
// either fitted 16:9 into the display (fit mode) or shown in a 1024x768 display mode.
#pragma once
#include <cstdint>

#include "platform/message.h"

constexpr int SCREEN_WIDTH = 1024;
constexpr int SCREEN_HEIGHT = 576;
// The display mode of the full screen without fit mode; the picture sits 96 rows down.
constexpr int DISPLAY_MODE_WIDTH = 1024;
constexpr int DISPLAY_MODE_HEIGHT = 768;
constexpr int DISPLAY_MODE_OFFSET = 96;
constexpr int SUB_WINDOW_WIDTH = 460;
constexpr int SUB_WINDOW_HEIGHT = 30;

struct DisplayModeInfo {
  int width;
  int height;
  int refresh;  // 0 when unknown
};

struct MainWindow {
  int initialised;
  int ready;
  char class_name[256];
  char title[256];
  int screen[4];          // 0, 0, 1024, 576
  int backdrop;           // 1 while the black backdrop around the fitted picture is shown
  WindowId main;
  WindowId sub_window;    // the control-bar window, or 0
  int fullscreen;
  int is_4_3;             // the display's width * 100 / height (truncated) is 133
  int viewport[4];        // x, y (both 0), width, height of the fitted full-screen picture
  double scale_x, scale_y;  // viewport width / 1024, viewport height / 576
  DisplayModeInfo display_mode;
  // Where the 1024x576 picture lies in the main window's client area, and how large it is
  // drawn there; the presenter draws it there and the pointer is mapped through it.
  int picture[4];
};

extern MainWindow g_window;

// What the main window needs of the floors above it. The display fills the present entries
// when it starts (d3d_create, display_init) and the control bar its entry when it loads;
// an empty entry means that part is absent: no present path to switch, paint or free, no
// sub-window.
struct WindowHooks {
  // 1 when the control bar is on: the sub-window is made with the main window.
  int (*sub_window_wanted)() = nullptr;
  // Installs the present path of the window (0) or of the full screen (1).
  int (*set_fullscreen)(int full) = nullptr;
  // Paints the whole frame at once, black around the picture (LOCK_SCENE held); 1.
  int (*paint_black)() = nullptr;
  // Frees the renderer of the main window; it goes before its window.
  int (*renderer_free)() = nullptr;
  // Marks a rectangle of the frame for drawing again.
  void (*mark_dirty)(int x, int y, int width, int height) = nullptr;
  // The 1024x768 display mode: whether it is in force, and the switch into or out of it.
  int (*display_mode_on)() = nullptr;
  int (*display_mode_switch)(WindowId window) = nullptr;
};
extern WindowHooks g_window_hooks;

// 1, or 0 when the main window cannot be created.
int window_init();
// Destroys the windows and clears the block; returns 1.
int window_shutdown();
// Switch the window mode; main thread only.
int window_enter_fullscreen();
int window_leave_fullscreen();
void window_viewport_rect(int* out);
double window_scale_x();
double window_scale_y();
// Paints the display black around the picture at once; without fit mode the frame is
// cleared first. 0 when not in full screen.
int window_paint_black();
// The window title: `title` of the window section of system/System.ini, else the
// string-table title.
int window_read_title(char* title, int size);
int window_read_display_mode(DisplayModeInfo* mode);
int window_center_on(WindowId parent, WindowId child);
int window_place_below(WindowId parent, WindowId child);
int window_create_main();
int window_create_sub();

// The fitted full-screen viewport for a display of the given size: the largest 16:9
// picture that fits, its scales and the 4:3 flag.
void window_compute_viewport(int display_width, int display_height, int* viewport,
                             double* scale_x, double* scale_y, int* is_4_3);

// Places the picture for the window (full 0) or the full screen (full 1, with or without
// fit mode) in a client area of the given size.
void window_place_picture(int full, int fit, int client_width, int client_height);

// The pointer mapping of the main window: client coordinates of the window to logical
// screen coordinates, and back.
void window_client_to_game(int client_x, int client_y, int* x, int* y);
void window_game_to_client(int x, int y, int* client_x, int* client_y);

// The procedure the main window has until the engine selects its own procedures: the close
// box is ignored, and a mouse move records the pointer's logical position.
intptr_t window_proc_minimal(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam);
