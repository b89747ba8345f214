// The window procedures: the main window's class procedure forwards every message to the
// procedure of the current mode; the game procedure turns keys, clicks, the wheel and the
// close box into script-visible input.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/cursor.h"
#include "platform/message.h"

enum WndProcMode : int {
  WNDPROC_MINIMAL = 0,
  WNDPROC_LOADING = 1,
  WNDPROC_GAME = 3,
  WNDPROC_MOVIE = 4,
};

// Private messages of the main window (UM_SHOW_CURSOR and UM_HIDE_CURSOR in cursor.h).
constexpr uint32_t UM_DISPLAY_TOGGLE = 1039;
constexpr uint32_t UM_FULLSCREEN = 1040;
constexpr uint32_t UM_MESSAGE_BOX = 1041;
constexpr uint32_t UM_WINDOW_MODE = 1042;

// The record UM_MESSAGE_BOX's wParam points to (the built-in Message sends it); the main
// window shows the box and answers with the pressed button.
struct MessageBoxRequest {
  int type;
  char caption[512];
  char text[512];
};

// The key-repeat guard: a key is taken only this long after the last accepted one (the
// wheel needs more).
constexpr uint32_t WNDPROC_KEY_GUARD_MS = 64;

// Calls into modules built later; an empty entry means the feature is absent (no typing
// text, backlog or focus; skip and auto off; the menu allowed in STATE_RUNNING; no scene,
// so never live, and no system scripts). Filled before the engine's threads start (the
// cursor idle thread reads it); the start-up fills the scene and script entries.
struct WndProcHooks {
  int (*scene_live)() = nullptr;             // 1 while the scene is live
  void (*scene_resume_media)() = nullptr;    // restarts the scene's clocks, sounds and movies
  int (*menu_allowed)() = nullptr;
  int (*focus_navigate)(int code) = nullptr;  // 1 when a focused object used the code
  void (*set_text_erase)(int on) = nullptr;
  void (*cancel_text_auto)() = nullptr;      // clears $SYSTEM_text_auto and applies it
  void (*set_skip)(int on) = nullptr;
  int (*text_acknowledge)() = nullptr;       // 1 when a typing text was completed
  int (*backlog_open)(int code) = nullptr;   // 1 when the backlog took the key or click
  int (*backlog_invalidate)() = nullptr;     // the backlog's open flag
  void (*set_var)(const char* name, double value) = nullptr;  // a $SYSTEM_ variable
  void (*movie_pause)() = nullptr;
  void (*movie_run)() = nullptr;
  void (*movie_stop)() = nullptr;
  int (*movie_click_stops)() = nullptr;
  int (*run_system_script)(const char* name, const char* flag_name) = nullptr;
};
extern WndProcHooks g_wndproc_hooks;

// Set by Enter and the left button, cleared by their release and by a move without the
// left button.
extern std::atomic<int> g_input_held;

// 1 while the main window is the active one: set once it is shown, then kept from
// WM_ACTIVATE (read from any thread; choices react only while it is 1).
extern std::atomic<int> g_foreground;

int wndproc_init();
// On the main thread: dispatches the main window's queued messages under LOCK_MESSAGE,
// then selects. From another thread only the mode is stored; the class procedure reads it
// once per dispatch (taking LOCK_MESSAGE there could deadlock with a caller that holds
// LOCK_SCENE).
int wndproc_set_mode(int mode);
int wndproc_mode();
intptr_t wndproc_main(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam);
intptr_t wndproc_sub(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// The last accepted key time, on clock_ms.
uint32_t wndproc_last_key_ms();
