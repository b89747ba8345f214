// The mouse cursor: its logical position, shape and idle state, and the mapping between
// window and logical screen coordinates.
#pragma once
#include <cstdint>

#include "core/system.h"
#include "platform/message.h"

// Private messages of the main window that the cursor sends.
constexpr uint32_t UM_SHOW_CURSOR = 1037;
constexpr uint32_t UM_HIDE_CURSOR = 1038;

extern CursorState* g_cursor;

// Idle times of the cursor, on the engine clock.
constexpr uint32_t CURSOR_IDLE_MS = 5000;
constexpr uint32_t CURSOR_IDLE_STEP_MS = 100;
constexpr uint32_t CURSOR_IDLE_SETTLE_MS = 2000;

// enabled 1, visible 1, the arrow, a new reset idle event; sets g_cursor and installs the
// input events with the engine wait. 0 when the event cannot be made.
int cursor_init(CursorState* cursor);
// Takes out the input sources cursor_init installed (those still in place).
void cursor_shutdown();
// The current shape; IDC_ARROW without a CursorState.
int cursor_shape();
// A new shape (IDC_*), stored and shown at once: WM_SETCURSOR is posted to the main window,
// so the pointer changes without waiting for the mouse to move.
void cursor_show_shape(int shape);
// cursor_show_shape(IDC_ARROW).
void cursor_set_arrow();
// The pointer in logical coordinates for the window (the main window maps through the
// picture's placement; the sub-window keeps its client coordinates), and back.
int cursor_game_pos(WindowId window, int* x, int* y);
int cursor_set_game_pos(WindowId window, int x, int y);
// Notes a press of the left button or Enter and where it came (game coordinates), before
// its events are set. cursor_last_press gives the last press's number (0: none yet) and
// place.
void cursor_note_press(int x, int y);
uint32_t cursor_last_press(int* x, int* y);
// Puts the pointer back on the logical point it is on.
int cursor_refresh_pos(WindowId window);
// Shows the pointer again after 5 s without movement hid it; see input_events_create.
uint32_t cursor_idle_thread(void* arg);
