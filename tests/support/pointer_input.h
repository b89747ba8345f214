// A player's pointer, buttons and keys for tests that run the engine with EngineHarness on
// their own thread (the engine's main thread): the pointer is warped with
// cursor_set_game_pos, which arrives as WM_MOUSEMOVE; buttons and keys are posted to the
// main window packed as the real messages are. Each call dispatches what it queued before
// it returns, passing the time of the main thread's own timed waits (a button release
// pauses 100 ms).
#pragma once
#include <cstdint>

#include "engine_harness.h"

// Moves the pointer to a point of the 1024x576 game screen.
bool pointer_move(EngineHarness& engine, int x, int y);
// The left button down or up at the pointer.
bool pointer_button(EngineHarness& engine, bool down);
// A key down or up: virtual-key code, scan code, extended-key flag.
bool key_post(EngineHarness& engine, uint32_t vk, uint32_t scan, bool extended, bool down);
// A down then an up of the key.
bool key_press(EngineHarness& engine, uint32_t vk, uint32_t scan, bool extended);
// WM_ACTIVATE: the main window becomes active (1) or inactive (0).
bool window_activate(EngineHarness& engine, bool active);
