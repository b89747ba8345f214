// The text wait icons: the line icon at a click wait inside a page, the page icon at a page
// break and the auto icon while auto mode counts down. The three frame lists come from the
// アイコン section of system/System.ini (keys icon_line, icon_page, icon_auto) or later from
// the system variables; each value is an image name pattern with one integer conversion,
// '#' and a frame count N (frame j is the image named by the pattern formatted with j).
// Selecting a kind fills the current scene's WaitIconState (the game's, or the system
// scene's while a system script runs); the scene steps and draws it.
#pragma once

#include "graphics/sprite.h"

constexpr int WAIT_ICON_NONE = 0;
constexpr int WAIT_ICON_PAGE = 1;
constexpr int WAIT_ICON_LINE = 2;
constexpr int WAIT_ICON_AUTO = 255;   // as callers pass it; stored as 3
constexpr int WAIT_ICON_MAX_FRAMES = 1024;
constexpr int WAIT_ICON_UNSET = -32768;  // a fixed coordinate that is not set

struct WaitIcons {
  ClipRect line_rect, page_rect, auto_rect;  // each kind's frames are clipped to its own
  Sprite** line_frames;                      // null-terminated lists, or null
  Sprite** page_frames;
  Sprite** auto_frames;
};
extern WaitIcons g_wait_icon_frames;

// Start-up: loads the three kinds; 0 when system/System.ini cannot be opened or a frame
// list cannot be allocated.
int wait_icon_load(WaitIcons* icons);
// Replaces the frames of a kind (1 page, 2 line, 3 auto) from a system variable's text;
// 0 (nothing changed) for a null or empty text.
int wait_icon_reload(int kind, const char* value, WaitIcons* icons);
// Releases every frame (shutdown); no scene state keeps pointing at them.
void wait_icon_free(WaitIcons* icons);
// Select, refresh and set-position take LOCK_SCENE (recursive): call them holding it already
// (the render thread's text step does) or before LOCK_TEXT, which comes after it.
int wait_icon_select(int kind);
int wait_icon_refresh(int kind);
int wait_icon_set_position(int x, int y);

// Formats an image name pattern with one integer conversion (d, i, u, x or X with flags
// "-+ #0" and a width; "%%" is a percent sign); 0 for any other pattern or when the name
// would not fit.
int wait_icon_format(char* out, int size, const char* pattern, int value);
