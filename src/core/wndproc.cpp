// The window procedures and the keyboard and mouse handling.
#include "core/wndproc.h"

#include <cstring>
#include <string>

#include "core/input.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/window.h"

// The entries through which these procedures reach the script, skip, backlog, text and movie code.
// The helpers below check each entry first: an empty one does nothing or answers false, and
// menu_allowed falls back to the running state.
WndProcHooks g_wndproc_hooks;
// 1 while the left button or Enter counts as held. A left press and Enter set it; a left release,
// Enter's release and any mouse move without MK_LBUTTON clear it.
std::atomic<int> g_input_held{0};
// Set to 1 by a window's creation. WM_ACTIVATE then sets it from its low word: 0 when that word is
// WA_INACTIVE, otherwise 1.
std::atomic<int> g_foreground{0};

namespace {
// The one signature of the four mode procedures, so main_proc can hand back any of them.
typedef intptr_t (*Proc)(WindowId, uint32_t, uintptr_t, intptr_t);

// Chooses the procedure main_proc returns. wndproc_init sets it to WNDPROC_LOADING, and
// wndproc_set_mode changes it after that.
std::atomic<int> g_mode{WNDPROC_MINIMAL};
std::atomic<int> g_selected{0};  // 0 before wndproc_init: every message to msg_default
// The thread that called wndproc_init; wndproc_set_mode drains queued messages only when it runs
// on this thread.
std::atomic<uint32_t> g_main_thread{0};
// The clock time of the last key on_key_down accepted. g_key_seen stays 0 until the first one, so
// after wndproc_init the first key is never turned away.
std::atomic<uint32_t> g_last_key_ms{0};
std::atomic<int> g_key_seen{0};

// String-table entries for the movie question: closing the window during a movie asks with the
// first, Enter or a click with the second.
constexpr int kEntryMovieQuit = 111;
constexpr int kEntryMovieStop = 112;

// The fallback for an absent menu hook: allowed while running.
bool menu_allowed() {
  if (g_wndproc_hooks.menu_allowed) return g_wndproc_hooks.menu_allowed() != 0;
  return g_state.load() == STATE_RUNNING;
}
bool text_hidden() { return g_text_erase.load() != 0; }
bool skipping() { return g_skip_mode.load() != 0; }
void end_skip() {
  if (g_wndproc_hooks.set_skip) g_wndproc_hooks.set_skip(0);
  else g_skip_mode.store(0);
}
// True when the text layer took the press; the press handlers then return at once without raising
// their own events.
bool text_acknowledged() { return g_wndproc_hooks.text_acknowledge && g_wndproc_hooks.text_acknowledge(); }
bool backlog_took(int code) { return g_wndproc_hooks.backlog_open && g_wndproc_hooks.backlog_open(code); }
void set_var(const char* name, double value) {
  if (g_wndproc_hooks.set_var) g_wndproc_hooks.set_var(name, value);
}
void run_system_script(const char* name, const char* flag) {
  if (g_wndproc_hooks.run_system_script) g_wndproc_hooks.run_system_script(name, flag);
}
bool scene_live() { return g_wndproc_hooks.scene_live && g_wndproc_hooks.scene_live(); }
void resume_media() {
  if (g_wndproc_hooks.scene_resume_media) g_wndproc_hooks.scene_resume_media();
}
// Raises the any-input event together with the key's own code, so a waiter on either one wakes.
void deliver(int code) {
  input_event_set(1, INPUT_ANY);
  input_event_set(1, code);
}
// The whole screen is drawn again (when there is a display).
void mark_screen_dirty() {
  if (g_window_hooks.mark_dirty) g_window_hooks.mark_dirty(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT);
}
// Takes LOCK_SCENE around the marking; on_window_mode calls mark_screen_dirty directly because it
// already holds that lock.
void dirty_screen() {
  LockGuard guard(LOCK_SCENE);
  mark_screen_dirty();
}
void show_text_window() {
  if (g_wndproc_hooks.set_text_erase) g_wndproc_hooks.set_text_erase(0);
  dirty_screen();
}

// The repeat guard: accepts the key when more than `after` ms passed since the last one.
bool key_accepted(uint32_t after) {
  uint32_t now = clock_ms();
  // The subtraction is unsigned, so a wrap of the millisecond clock still gives the real gap: last
  // 4294967290 and now 10 gives 16. A key is turned away while the gap is below `after`, so with
  // 100 a gap of 99 is refused and 100 passes.
  if (g_key_seen.load() && now - g_last_key_ms.load() < after) return false;
  return true;
}
// Only on_key_down records a key. The wheel checks the guard without recording, so wheel turns
// never hold keys back.
void key_taken() {
  g_last_key_ms.store(clock_ms());
  g_key_seen.store(1);
}

void set_cursor_shape() { wnd_cursor_set_shape(cursor_shape()); }

intptr_t on_mouse_move(WindowId window, uintptr_t wparam) {
  // A move without the left button down clears the held flag, whether or not a release message
  // arrived.
  if (!(wparam & MK_LBUTTON)) g_input_held.store(0);
  input_event_set(1, INPUT_ANY);
  set_cursor_shape();
  int x, y;
  // The logical position is stored only for the main window, only when g_cursor exists and only
  // when cursor_game_pos succeeds.
  if (g_cursor && window == g_window.main && cursor_game_pos(window, &x, &y)) {
    g_cursor->x.store(x);
    g_cursor->y.store(y);
  }
  return 0;
}

// Raises the up event and resets the matching down event. After msg_pause(100) it clears the
// button variable, then signals g_var_changed so a script waiting on variables sees the 0.
intptr_t on_button_up(bool left) {
  if (left) g_input_held.store(0);
  input_event_set(1, left ? INPUT_LBUTTON_UP : INPUT_RBUTTON_UP);
  input_event_set(0, left ? INPUT_LBUTTON_DOWN : INPUT_RBUTTON_DOWN);
  msg_pause(100);
  set_var(left ? "$SYSTEM_l_button_down" : "$SYSTEM_r_button_down", 0);
  event_set(g_var_changed);
  return 0;
}

intptr_t on_rbutton_down() {
  input_event_set(1, INPUT_RBUTTON_DOWN);
  input_event_set(0, INPUT_RBUTTON_UP);
  // During a skip a right press only ends the skip; no menu, variable or any-input event follows.
  if (skipping()) {
    end_skip();
    msg_pause(500);
    return 0;
  }
  // The backlog gets the press when backlog_invalidate answers true; otherwise the menu script
  // runs with its enable variable.
  if (g_wndproc_hooks.backlog_invalidate && g_wndproc_hooks.backlog_invalidate()) {
    backlog_took(516);
  } else {
    run_system_script(g_settings.script_menu, "$SYSTEM_menu_enable");
  }
  set_var("$SYSTEM_r_button_down", 1);
  input_event_set(1, INPUT_ANY);
  return 0;
}

intptr_t on_lbutton_down(WindowId window, intptr_t lparam) {
  const bool live = scene_live();
  // The text cases are tried in order, and only while the scene is live and the menu allowed: end
  // a skip, show hidden text, cancel auto mode, let the text take the press.
  if (live && menu_allowed()) {
    if (skipping()) {
      end_skip();
    } else if (text_hidden() && cursor_shape() != IDC_HAND) {
      show_text_window();
      g_input_held.store(1);
      input_event_set(1, INPUT_ANY);
      // This case marks the button held but delivers no button event.
      return 0;
    } else if (g_auto_mode.load() && !g_system.auto_ignore_key_cancel.load()) {
      if (g_wndproc_hooks.cancel_text_auto) g_wndproc_hooks.cancel_text_auto();
    } else if (text_acknowledged()) {
      return 0;
    }
  }
  // Outside a live scene a left press ends a skip but does not return.
  if (!live && skipping()) end_skip();
  if (window == g_window.main) {
    int x = 0, y = 0;
    window_client_to_game(msg_x_lparam(lparam), msg_y_lparam(lparam), &x, &y);
    // The press is recorded in logical coordinates, and only for the main window.
    cursor_note_press(x, y);
  }
  g_input_held.store(1);
  set_var("$SYSTEM_l_button_down", 1);
  input_event_set(1, INPUT_ANY);
  input_event_set(1, INPUT_LBUTTON_DOWN);
  input_event_set(0, INPUT_LBUTTON_UP);
  return 0;
}

intptr_t on_wheel(uintptr_t wparam) {
  // The low 32 bits of wparam are read as a signed value; anything above 0 counts as up.
  const bool up = int32_t(uint32_t(wparam)) > 0;
  if (skipping()) {
    end_skip();
    msg_pause(500);
    return 0;
  }
  if (text_hidden()) {
    show_text_window();
    return 0;
  }
  // An up turn goes to the backlog first; if the backlog opens, no variable or event follows.
  if (up && backlog_took(38)) return 0;
  set_var(up ? "$SYSTEM_mousewheel_up" : "$SYSTEM_mousewheel_down", 1);
  // The live scene takes the wheel (its focused object moves) before the variable change is
  // announced: a select woken by that announcement takes the scene off live.
  if (scene_live() && key_accepted(WNDPROC_KEY_GUARD_MS + 1)) {
    if (up) {
      input_event_set(1, INPUT_WHEEL_UP);
    } else if (!(menu_allowed() && text_acknowledged())) {
      input_event_set(1, INPUT_WHEEL_DOWN);
    }
  }
  event_set(g_var_changed);
  return 0;
}

intptr_t on_close() {
  // The variable and the any-input event are raised in every state. The skip check, close script
  // and quit request happen only while running.
  set_var("$SYSTEM_buttondown_close", 1);
  input_event_set(1, INPUT_ANY);
  if (g_state.load() == STATE_RUNNING) {
    if (skipping()) {
      end_skip();
      return 0;
    }
    if (g_settings.script_close[0]) run_system_script(g_settings.script_close, nullptr);
    else engine_request_quit();
  }
  msg_pause(100);
  return 0;
}

// One row of kPlainKeys: the virtual key, the variable set while it is down, and the input code
// delivered.
struct KeyEntry {
  uint32_t vk;
  const char* var;
  int code;
};
// Keys that set their variable and deliver their code on the press and clear and reset
// them on the release.
constexpr KeyEntry kPlainKeys[] = {
    {VK_SHIFT, "$SYSTEM_keydown_shift", INPUT_SHIFT},
    {VK_NEXT, "$SYSTEM_keydown_pagedown", INPUT_PAGE_DOWN},
    {VK_END, "$SYSTEM_keydown_end", INPUT_END},
    {VK_HOME, "$SYSTEM_keydown_home", INPUT_HOME},
    {VK_LEFT, "$SYSTEM_keydown_left", INPUT_KEY_LEFT},
    {VK_RIGHT, "$SYSTEM_keydown_right", INPUT_KEY_RIGHT},
    {VK_DOWN, "$SYSTEM_keydown_down", INPUT_KEY_DOWN},
    {VK_PRIOR, "$SYSTEM_keydown_pageup", INPUT_PAGE_UP},
    {VK_UP, "$SYSTEM_keydown_up", INPUT_KEY_UP},
    {VK_CONTROL, "$SYSTEM_keydown_ctrl", INPUT_CTRL},
    {VK_SPACE, "$SYSTEM_keydown_space", INPUT_SPACE},
    {VK_ESCAPE, "$SYSTEM_keydown_esc", INPUT_ESC},
};
// A linear search; null means the key is not one of the plain keys.
const KeyEntry* key_entry(uint32_t vk) {
  for (const KeyEntry& k : kPlainKeys)
    if (k.vk == vk) return &k;
  return nullptr;
}

// The save folder as the game names it (code-page bytes, backslashes) is found on disk
// first: xdg-open is given the real folder in UTF-8.
void open_save_folder() {
  std::string folder;
  // When the folder cannot be resolved on disk, nothing is opened.
  if (!files_resolve(g_settings.save_folder, folder)) return;
  const char* const argv[] = {"xdg-open", folder.c_str(), nullptr};
  // The helper process runs detached and is not waited for.
  process_spawn_detached(argv);
}

intptr_t on_enter() {
  const bool live = scene_live();
  const bool menu = menu_allowed();
  // The same case order as a left press. Outside a live scene, though, a skip ends only when the
  // menu is allowed.
  if (live && menu) {
    if (skipping()) {
      end_skip();
    } else if (text_hidden()) {
      show_text_window();
    } else if ((skipping() || g_auto_mode.load()) && !g_system.auto_ignore_key_cancel.load()) {
      if (g_wndproc_hooks.cancel_text_auto) g_wndproc_hooks.cancel_text_auto();
    } else if (text_acknowledged()) {
      return 0;
    }
  } else if (!live && menu && skipping()) {
    end_skip();
  }
  int x = 0, y = 0;
  // The press is recorded at the pointer's current logical position, because Enter carries no
  // coordinates.
  if (cursor_game_pos(g_window.main, &x, &y)) cursor_note_press(x, y);
  g_input_held.store(1);
  // Enter also sets the pad's A-button variable, so a script that waits on either variable sees
  // it.
  set_var("$SYSTEM_XBOX360_button_a_down", 1);
  set_var("$SYSTEM_keydown_enter", 1);
  input_event_set(1, INPUT_ENTER);
  return 0;
}

intptr_t on_key_down(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  const uint32_t vk = uint32_t(wparam);
  // F1 is handled before the repeat guard and leaves no key time behind.
  if (vk == VK_F1) {
    open_save_folder();
    return 0;
  }
  const bool letter = vk >= 'A' && vk <= 'Z';
  // Keys other than Tab, Enter, letters and the plain keys go to default handling and never touch
  // the repeat guard.
  if (vk != VK_TAB && vk != VK_RETURN && !letter && !key_entry(vk))
    return msg_default(window, message, wparam, lparam);
  // Every key that reaches here, auto-repeats included, is dropped inside the guard window.
  if (!key_accepted(WNDPROC_KEY_GUARD_MS)) return 0;
  key_taken();
  if (vk == VK_TAB) {
    input_event_set(1, INPUT_TAB);
    return 0;
  }
  if (vk == VK_RETURN) return on_enter();
  if (letter) {
    // Builds "$SYSTEM_keydown_" plus the lower-case letter: 16 characters, the letter and the NUL
    // fit in 32.
    char var[32] = "$SYSTEM_keydown_";
    size_t n = std::strlen(var);
    var[n] = char(vk - 'A' + 'a');
    var[n + 1] = 0;
    set_var(var, 1);
    // The letter indexes key_scripts from 0 for 'A' to 25 for 'Z'.
    const char* key_script = g_settings.key_scripts[vk - 'A'];
    if (key_script[0]) run_system_script(key_script, nullptr);
    deliver(INPUT_LETTER);
    // Letters are also passed on to default handling after their own work.
    return msg_default(window, message, wparam, lparam);
  }
  // Never null here: the filter above only lets plain keys through to this point.
  const KeyEntry* k = key_entry(vk);
  set_var(k->var, 1);
  const bool live = scene_live();
  switch (vk) {
    // Ctrl toggles skip mode. It ends a running skip; otherwise it starts one when the menu is
    // allowed, the scene live, skip_lock clear and the hook present.
    case VK_CONTROL:
      if (text_hidden()) show_text_window();
      if (skipping()) end_skip();
      else if (menu_allowed() && live && !g_system.skip_lock.load() && g_wndproc_hooks.set_skip)
        g_wndproc_hooks.set_skip(1);
      deliver(INPUT_CTRL);
      return 0;
    case VK_ESCAPE:
      deliver(INPUT_ESC);
      // Escape in a live scene posts WM_CLOSE, so the close runs later through on_close.
      if (live) msg_post(g_window.main, WM_CLOSE, 0, 0);
      return 0;
    case VK_SPACE:
      deliver(INPUT_SPACE);
      if (menu_allowed() && live) {
        if (skipping()) {
          end_skip();
        } else {
          // Space flips the text's erase state and redraws the screen.
          if (g_wndproc_hooks.set_text_erase) g_wndproc_hooks.set_text_erase(text_hidden() ? 0 : 1);
          dirty_screen();
          msg_pause(100);
        }
      }
      return 0;
    case VK_PRIOR:
    case VK_UP:
      // PageUp and Up go to the backlog first; their key event is delivered only when the backlog
      // does not open.
      if (!backlog_took(38)) deliver(k->code);
      return 0;
    default:
      deliver(k->code);
      return 0;
  }
}

// Releases pass no repeat guard, so every release resets its variable and event.
intptr_t on_key_up(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  const uint32_t vk = uint32_t(wparam);
  if (vk == VK_TAB) {
    input_event_set(1, INPUT_ANY);
    input_event_set(0, INPUT_TAB);
    return 0;
  }
  if (vk == VK_RETURN) {
    g_input_held.store(0);
    set_var("$SYSTEM_keydown_enter", 0);
    input_event_set(1, INPUT_ANY);
    input_event_set(1, INPUT_ENTER_UP);
    input_event_set(0, INPUT_ENTER);
    return 0;
  }
  if (vk >= 'A' && vk <= 'Z') {
    char var[32] = "$SYSTEM_keydown_";
    size_t n = std::strlen(var);
    var[n] = char(vk - 'A' + 'a');
    var[n + 1] = 0;
    set_var(var, 0);
    input_event_set(1, INPUT_ANY);
    input_event_set(0, INPUT_LETTER);
    return msg_default(window, message, wparam, lparam);
  }
  const KeyEntry* k = key_entry(vk);
  if (!k) return msg_default(window, message, wparam, lparam);
  set_var(k->var, 0);
  input_event_set(1, INPUT_ANY);
  input_event_set(0, k->code);
  // Releasing Escape also ends a skip.
  if (vk == VK_ESCAPE && skipping()) end_skip();
  return 0;
}

intptr_t on_window_mode(uintptr_t wparam) {
  // The switch functions take LOCK_SCENE again inside this hold. Resuming media and redrawing also
  // run under it.
  LockGuard guard(LOCK_SCENE);
  // A non-zero wparam always enters full screen. Zero toggles, except that entering from the
  // window is refused while window_full_lock is set.
  if (wparam) {
    window_enter_fullscreen();
  } else if (g_window.fullscreen) {
    window_leave_fullscreen();
  } else if (g_system.window_full_lock.load()) {
    return 0;
  } else {
    window_enter_fullscreen();
  }
  resume_media();
  mark_screen_dirty();
  return 0;
}

intptr_t on_message_box(uintptr_t wparam) {
  // wparam carries a pointer to the request; a null pointer gets 0.
  auto* request = reinterpret_cast<MessageBoxRequest*>(wparam);
  if (!request) return 0;
  // The last byte of each buffer is forced to NUL before the texts are shown.
  request->caption[sizeof request->caption - 1] = 0;
  request->text[sizeof request->text - 1] = 0;
  // Returns the box's answer, always shown topmost.
  return g_message_box(g_window.main, request->text, request->caption,
                       uint32_t(request->type) | MB_TOPMOST);
}

// The window is shown and painted once at its creation. It is the window the message came
// with: the main window's id is stored only after its creation returns.
intptr_t on_create(WindowId window) {
  wnd_show(window, 1);
  g_foreground.store(1);
  // The paint goes through wndproc_main, so the procedure of the current mode draws it.
  wndproc_main(window, WM_PAINT, 0, 0);
  return 0;
}

intptr_t on_set_cursor() {
  // Answers 1 once the shape is set, without default handling.
  set_cursor_shape();
  return 1;
}

// Answered in every mode, so no pointer is left hidden.
bool cursor_message(uint32_t message) {
  if (message == UM_SHOW_CURSOR) wnd_cursor_show(1);
  else if (message == UM_HIDE_CURSOR) wnd_cursor_show(0);
  else return false;
  return true;
}

// Serves the sub-window and any mode main_proc does not name. Close is ignored; only mouse moves
// and right releases are handled, and after a quit everything goes to default.
intptr_t proc_minimal(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (g_quit.load()) return msg_default(window, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE:
      return 0;
    case WM_MOUSEMOVE:
      return on_mouse_move(window, wparam);
    case WM_RBUTTONUP:
      return on_button_up(false);
    default:
      return msg_default(window, message, wparam, lparam);
  }
}

// Does not look at g_quit, so window-mode requests are still served after a quit.
intptr_t proc_loading(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case WM_CREATE:
      return on_create(window);
    case WM_CLOSE:
      return 0;
    case WM_SETCURSOR:
      return on_set_cursor();
    case UM_WINDOW_MODE:
      return on_window_mode(wparam);
    default:
      return msg_default(window, message, wparam, lparam);
  }
}

intptr_t proc_game(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (g_quit.load()) return msg_default(window, message, wparam, lparam);
  switch (message) {
    case WM_CREATE:
      return on_create(window);
    case WM_ACTIVATE:
    case WM_COMMAND:
      return 0;
    // Paints the black frame, which does nothing in the window, then marks the whole screen for
    // redrawing.
    case WM_PAINT:
      window_paint_black();
      dirty_screen();
      return 0;
    case WM_CLOSE:
      return on_close();
    case WM_SETCURSOR:
      return on_set_cursor();
    case WM_KEYDOWN:
      return on_key_down(window, message, wparam, lparam);
    case WM_KEYUP:
      return on_key_up(window, message, wparam, lparam);
    case WM_MOUSEWHEEL:
    // Vertical scroll messages are treated as wheel turns.
    case WM_VSCROLL:
      return on_wheel(wparam);
    case WM_MOUSEMOVE:
      return on_mouse_move(window, wparam);
    case WM_LBUTTONDOWN:
      return on_lbutton_down(window, lparam);
    case WM_LBUTTONUP:
      return on_button_up(true);
    case WM_RBUTTONDOWN:
      return on_rbutton_down();
    case WM_RBUTTONUP:
      return on_button_up(false);
    case UM_DISPLAY_TOGGLE: {
      // Switches the display mode when it is in force, then enters full screen, all under
      // LOCK_SCENE.
      LockGuard guard(LOCK_SCENE);
      const WindowHooks& h = g_window_hooks;
      if (h.display_mode_on && h.display_mode_on() && h.display_mode_switch)
        h.display_mode_switch(g_window.main);
      window_enter_fullscreen();
      return 0;
    }
    case UM_FULLSCREEN:
      window_enter_fullscreen();
      return 0;
    case UM_MESSAGE_BOX:
      return on_message_box(wparam);
    case UM_WINDOW_MODE:
      return on_window_mode(wparam);
    default:
      return msg_default(window, message, wparam, lparam);
  }
}

// Pauses the movie and asks; Yes stops it, No runs it again.
bool movie_ask(int entry) {
  // Returns true after Yes has stopped the movie.
  if (g_wndproc_hooks.movie_pause) g_wndproc_hooks.movie_pause();
  char text[512];
  string_load(entry, text, sizeof text);
  int answer = g_message_box(g_window.main, text, g_window.title, MB_YESNO | MB_ICONQUESTION);
  if (answer == IDYES) {
    if (g_wndproc_hooks.movie_stop) g_wndproc_hooks.movie_stop();
    return true;
  }
  if (g_wndproc_hooks.movie_run) g_wndproc_hooks.movie_run();
  return false;
}
bool movie_click_stops() { return g_wndproc_hooks.movie_click_stops && g_wndproc_hooks.movie_click_stops(); }

intptr_t proc_movie(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (g_quit.load()) return msg_default(window, message, wparam, lparam);
  switch (message) {
    case WM_CREATE:
      return on_create(window);
    case WM_COMMAND:
    case WM_ERASEBKGND:
      return 0;
    case WM_CLOSE:
      // Closing during a movie quits only when the answer is Yes.
      if (movie_ask(kEntryMovieQuit)) engine_request_quit();
      return 0;
    case WM_KEYDOWN:
      // Enter asks only when clicks stop movies or break_play_movie is set.
      if (wparam == VK_RETURN && (movie_click_stops() || g_system.break_play_movie.load()))
        movie_ask(kEntryMovieStop);
      return 0;
    case WM_LBUTTONDOWN:
      if (movie_click_stops()) movie_ask(kEntryMovieStop);
      return 0;
    default:
      return msg_default(window, message, wparam, lparam);
  }
}

// Unknown modes get proc_minimal.
Proc main_proc(int mode) {
  switch (mode) {
    case WNDPROC_LOADING:
      return proc_loading;
    case WNDPROC_GAME:
      return proc_game;
    case WNDPROC_MOVIE:
      return proc_movie;
    default:
      return proc_minimal;
  }
}
}  // namespace

int wndproc_init() {
  // Records the calling thread as the one that pumps messages. The mode procedures are selected,
  // and the held and key-guard state starts clear.
  g_main_thread.store(thread_current_id());
  g_mode.store(WNDPROC_LOADING);
  g_selected.store(1);
  g_input_held.store(0);
  g_key_seen.store(0);
  return 1;
}

int wndproc_set_mode(int mode) {
  // On the pumping thread, messages already queued for the main window are dispatched through the
  // old procedure under LOCK_MESSAGE before the mode changes. Other threads change the mode at
  // once.
  if (thread_current_id() == g_main_thread.load()) {
    LockGuard guard(LOCK_MESSAGE);
    Message m;
    while (g_window.main && msg_peek(&m, g_window.main, 1)) msg_dispatch(&m);
    g_mode.store(mode);
  } else {
    g_mode.store(mode);
  }
  return 1;
}

int wndproc_mode() { return g_mode.load(); }
uint32_t wndproc_last_key_ms() { return g_last_key_ms.load(); }

intptr_t wndproc_main(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // Before wndproc_init, window_proc_minimal serves the main window.
  if (!g_selected.load()) return window_proc_minimal(window, message, wparam, lparam);
  // Cursor show and hide requests are answered before the mode procedure, in every mode.
  if (cursor_message(message)) return 0;
  if (message == WM_ACTIVATE) g_foreground.store((wparam & 0xFFFF) != WA_INACTIVE ? 1 : 0);
  return main_proc(g_mode.load())(window, message, wparam, lparam);
}

intptr_t wndproc_sub(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // After selection the sub-window always uses proc_minimal, whatever the mode.
  if (!g_selected.load()) return msg_default(window, message, wparam, lparam);
  return proc_minimal(window, message, wparam, lparam);
}
