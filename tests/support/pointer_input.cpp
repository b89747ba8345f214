/*
 * Drives the main window's input for tests: a move warps the cursor, while buttons, keys and
 * activation are posted as Windows messages, and each call then pumps the harness so the message
 * is handled before it returns. Any call returns false when there is no main window or when the
 * post or the pump fails.
 */
#include "pointer_input.h"

#include "core/cursor.h"
#include "core/window.h"
#include "platform/message.h"

namespace {

intptr_t at_pointer() {
  int x = 0, y = 0;
  int cx = 0, cy = 0;
  // If the game position can't be read, the button lands at client point (0, 0).
  if (cursor_game_pos(g_window.main, &x, &y)) window_game_to_client(x, y, &cx, &cy);
  return msg_make_lparam(cx, cy);
}

bool post(EngineHarness& engine, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (!g_window.main || !msg_post(g_window.main, message, wparam, lparam)) return false;
  return engine.pump_passing_waits();
}

}  // namespace

bool pointer_move(EngineHarness& engine, int x, int y) {
  if (!g_window.main || !cursor_set_game_pos(g_window.main, x, y)) return false;
  return engine.pump_passing_waits();
}

bool pointer_button(EngineHarness& engine, bool down) {
  return post(engine, down ? WM_LBUTTONDOWN : WM_LBUTTONUP, down ? MK_LBUTTON : 0, at_pointer());
}

bool key_post(EngineHarness& engine, uint32_t vk, uint32_t scan, bool extended, bool down) {
  // The low bits hold a repeat count of 1, and the scan code starts at bit 16.
  uint32_t lparam = 1u | (scan << 16);
  if (extended) lparam |= KEY_EXTENDED;
  if (!down) lparam |= KEY_WAS_DOWN | KEY_RELEASED;
  return post(engine, down ? WM_KEYDOWN : WM_KEYUP, vk, intptr_t(lparam));
}

bool key_press(EngineHarness& engine, uint32_t vk, uint32_t scan, bool extended) {
  // The up is posted only when the down succeeded.
  return key_post(engine, vk, scan, extended, true) && key_post(engine, vk, scan, extended, false);
}

bool window_activate(EngineHarness& engine, bool active) {
  return post(engine, WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
}
