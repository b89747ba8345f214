// The control bar: an optional 460x30 strip in a popup sub-window under the main window.
// System.ini switches it on; then its images load at start-up, the sub-window is made with
// the main window, and a small animation state switches between an idle mode and a
// waiting-for-a-key mode (WaitKey). Nothing draws the bar: its window stays unpainted.
#pragma once
#include <cstdint>

struct Sprite;

// The images in their load order, each group complete: background, speed slider, slider
// thumb, auto animation (15), auto button (2), speed indicator (12, one per play-speed
// index), save buttons (3), load buttons (3), two buttons, idle animation (7), waiting
// animation (3) and the scroll strip (18).
enum ControlBarImage : int {
  CTRL_BACKGROUND = 0,
  CTRL_SLIDER = 1,
  CTRL_THUMB = 2,
  CTRL_AUTO_ANIMATION = 3,
  CTRL_AUTO_BUTTON = CTRL_AUTO_ANIMATION + 15,
  CTRL_SPEED = CTRL_AUTO_BUTTON + 2,
  CTRL_SAVE = CTRL_SPEED + 12,
  CTRL_LOAD = CTRL_SAVE + 3,
  CTRL_BUTTON_1 = CTRL_LOAD + 3,
  CTRL_BUTTON_2 = CTRL_BUTTON_1 + 1,
  CTRL_IDLE_ANIMATION = CTRL_BUTTON_2 + 1,
  CTRL_WAIT_ANIMATION = CTRL_IDLE_ANIMATION + 7,
  CTRL_SCROLL = CTRL_WAIT_ANIMATION + 3,
  CTRL_IMAGE_COUNT = CTRL_SCROLL + 18,
};
static_assert(CTRL_IMAGE_COUNT == 68);

// Rows of the frame the bar's images are projected for.
constexpr int CONTROL_BAR_ROWS = 30;
// The scroll strip moves this much (16.16) per step and wraps once past 18 pixels.
constexpr int32_t CONTROL_BAR_SCROLL_STEP = 0x4000;
constexpr int32_t CONTROL_BAR_SCROLL_WRAP = 18 << 16;
// The animation frames advance every 180 ms divided by the speed factor.
constexpr double CONTROL_BAR_FRAME_MS = 180.0;

struct ControlBar {
  int enabled;
  Sprite* images[CTRL_IMAGE_COUNT];
  int idle_frame;   // 0..6
  int wait_frame;   // 0..2
  int auto_frame;   // 1..14
  uint32_t last_animation_ms;
  int32_t scroll_position;  // 16.16
  int32_t scroll_step;      // 16.16
  int slider_mode;
  // The animation step of the current mode, the frame draw of the whole bar, and the third
  // slot: the scroll step while waiting, else a step that does nothing.
  int (*step)();
  int (*draw)();
  int (*extra)();
};

extern ControlBar g_control_bar;

// Start-up step: 1 when the bar is off or fully loaded; 0 when an image of an enabled bar
// is missing (everything loaded so far is released).
int control_bar_init();
// Shutdown step: releases every loaded image through its own release function; returns 1.
int control_bar_free();
// WaitKey, before it waits (neither skip nor auto mode on): the scroll strip starts over and
// the waiting and scroll steps are selected. Does nothing when the bar is off.
void control_bar_wait_mode();
// WaitKey, after its wait: the idle animation from its first frame, the idle step, and the
// third slot back to the step that does nothing.
void control_bar_idle_mode();
// Loads "./Data/ctrl/" + name into the slot, places it at (x, y) and projects it for the
// bar's 30 rows; 0 when the file cannot be loaded.
int control_bar_load_image(Sprite** slot, const char* name, int x, int y);

// The steps the slots take.
int control_bar_step_idle();
int control_bar_step_wait();
int control_bar_step_scroll();
int control_bar_step_none();
int control_bar_draw();
