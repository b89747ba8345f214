// The cursor state, the pointer mapping and the cursor idle thread.
#include "core/cursor.h"

#include <algorithm>

#include "core/input.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "platform/window.h"

CursorState* g_cursor = nullptr;

namespace {
bool absent(Handle h) { return h == 0 || h == HANDLE_NONE; }

// Without the play modes the menu is allowed while running.
bool menu_allowed() {
  if (g_wndproc_hooks.menu_allowed) return g_wndproc_hooks.menu_allowed() != 0;
  return g_state.load() == STATE_RUNNING;
}

void post_to_main(uint32_t message) {
  if (g_window.main) msg_post(g_window.main, message, 0, 0);
}
}  // namespace

int cursor_init(CursorState* cursor) {
  if (!cursor) return 0;
  cursor->enabled.store(1);
  cursor->visible.store(1);
  cursor->shape.store(IDC_ARROW);
  cursor->idle_event = event_create(0);
  if (absent(cursor->idle_event)) return 0;
  g_cursor = cursor;
  g_wait_sources.input_event = input_event_of_set;
  g_wait_sources.click_event = input_click_event;
  g_wait_sources.enter_event = input_enter_event;
  g_wait_sources.press_watch = input_press_watch;
  g_wait_sources.press_unwatch = input_press_unwatch;
  return 1;
}

void cursor_shutdown() {
  // Only what cursor_init put in is taken out: a later engine in the same process (or a
  // caller that installed its own sources since) must not wait on this one's input events.
  if (g_wait_sources.input_event == input_event_of_set) g_wait_sources.input_event = nullptr;
  if (g_wait_sources.click_event == input_click_event) g_wait_sources.click_event = nullptr;
  if (g_wait_sources.enter_event == input_enter_event) g_wait_sources.enter_event = nullptr;
  if (g_wait_sources.press_watch == input_press_watch) g_wait_sources.press_watch = nullptr;
  if (g_wait_sources.press_unwatch == input_press_unwatch) g_wait_sources.press_unwatch = nullptr;
}

int cursor_shape() { return g_cursor ? g_cursor->shape.load() : IDC_ARROW; }

void cursor_show_shape(int shape) {
  g_system.cursor.shape.store(shape);
  if (g_window.main) msg_post(g_window.main, WM_SETCURSOR, 0, 0);
}

void cursor_set_arrow() { cursor_show_shape(IDC_ARROW); }

int cursor_game_pos(WindowId window, int* x, int* y) {
  int cx = 0, cy = 0;
  if (!wnd_cursor_pos(window, &cx, &cy)) return 0;
  if (window == g_window.main) {
    window_client_to_game(cx, cy, &cx, &cy);
  }
  if (x) *x = cx;
  if (y) *y = cy;
  return 1;
}

int cursor_set_game_pos(WindowId window, int x, int y) {
  int cx = x, cy = y;
  if (window == g_window.main) window_game_to_client(x, y, &cx, &cy);
  return wnd_cursor_set_pos(window, cx, cy);
}

// The number and the place packed in one word, so a reader never gets one press's place
// with another's number. Places are window coordinates (16 bits each) scaled to the game.
void cursor_note_press(int x, int y) {
  if (!g_cursor) return;
  auto word = [](int v) { return uint64_t(uint16_t(std::clamp(v, -32768, 32767))); };
  uint32_t n = uint32_t(g_cursor->press.load() >> 32) + 1;
  if (n == 0) n = 1;
  g_cursor->press.store(uint64_t(n) << 32 | word(x) << 16 | word(y));
}

uint32_t cursor_last_press(int* x, int* y) {
  const uint64_t v = g_cursor ? g_cursor->press.load() : 0;
  *x = int16_t(uint16_t(v >> 16));
  *y = int16_t(uint16_t(v));
  return uint32_t(v >> 32);
}

int cursor_refresh_pos(WindowId window) {
  int x, y;
  if (!cursor_game_pos(window, &x, &y)) return 0;
  return cursor_set_game_pos(window, x, y);
}

uint32_t cursor_idle_thread(void*) {
  CursorState* c = g_cursor;
  if (!c) return 0;
  const int set = g_state.load() == STATE_SYSTEM_SCRIPT ? 1 : 0;
  const Handle handles[5] = {c->idle_event, g_quit_event, g_state_event,
                             input_event_of_set(set, INPUT_ANY),
                             input_event_of_set(set, INPUT_RBUTTON_DOWN)};
  c->visible.store(1);
  while (!g_quit.load()) {
    if (event_is_set(c->idle_event) || event_is_set(g_quit_event)) break;
    const int x0 = c->x.load(), y0 = c->y.load();
    const uint32_t r = wait_any(handles, 5, CURSOR_IDLE_MS);
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 || r == WAIT_FAILED) break;
    const bool moved = c->x.load() != x0 || c->y.load() != y0;
    const bool woken = r == WAIT_OBJECT_0 + 2 || r == WAIT_OBJECT_0 + 4;
    const bool shown = g_system.show_cursor.load() != 0;
    const bool menu = menu_allowed();
    if (!c->visible.load()) {
      if (shown || moved || woken || !menu) {
        c->visible.store(1);
        post_to_main(UM_SHOW_CURSOR);
      }
    } else if (r == WAIT_TIMEOUT && menu && !shown) {
      // The pointer really disappears: the main window hides it on the main thread.
      c->visible.store(0);
      post_to_main(UM_HIDE_CURSOR);
    }
    // The step and the settle wait end early on a stop.
    wait_any(handles, 2, CURSOR_IDLE_STEP_MS);
    if (r >= WAIT_OBJECT_0 + 2 && r <= WAIT_OBJECT_0 + 4) event_reset(handles[r]);
    if (r == WAIT_OBJECT_0 + 3) wait_any(handles, 3, CURSOR_IDLE_SETTLE_MS);
  }
  if (!c->visible.load()) {
    c->visible.store(1);
    post_to_main(UM_SHOW_CURSOR);
  }
  return 0;
}
