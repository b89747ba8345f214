/*
 * Holds the play modes (skip, auto, the hidden message window and play speed) in process-wide
 * atomics and copies them into their $SYSTEM_ or #SYSTEM_ script variables, setting g_var_changed
 * when a variable changes. Turning skip on puts the express pictures on the scene overlay under
 * LOCK_SCENE. Turning it off can first wait, with that lock let go, until those pictures have
 * shown for their minimum time, then clears the overlay and the skip-express flag. The timed waits
 * go through engine_wait, so a quit or a state change cuts them short.
 */
#include "script/mode.h"

#include <cstring>

#include "core/system.h"
#include "core/text.h"
#include "core/thread.h"
#include "graphics/display.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "scene/scene.h"
#include "script/var.h"
#include "text/wait_icon.h"

namespace {

constexpr char PRODUCT_WORD[] = "OSTREVAN";

void mark_screen() { dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT); }

// The number of an existing variable, or 0 when it is missing.
double number_of(const char* name) {
  Variable* v = var_find(name);
  return v ? var_number(v) : 0.0;
}

// The express pictures named by #SYSTEM_skip_express_image: "pattern#N" is the sequence of
// the pattern formatted with 0..N, ending at the first picture that does not load; any
// other text is one picture. The overlay takes them (it holds OVERLAY_MAX_FRAMES - 1).
void show_express_pictures() {
  Variable* v = var_find("#SYSTEM_skip_express_image");
  if (!v) return;
  char text[VAR_TEXT_SIZE];
  var_copy_text(v, text, sizeof text);
  Sprite* frames[OVERLAY_MAX_FRAMES] = {};
  int count = 0;
  char* hash = std::strchr(text, '#');
  if (hash && str_is_integer(hash + 1)) {
    *hash = '\0';
    // The count is capped twice: "name#5" tries indices 0..5, giving up to six pictures, and a
    // larger N stops at 999 or when the overlay is full.
    int last = to_int(hash + 1);
    if (last > 999) last = 999;
    for (int i = 0; i <= last && count < OVERLAY_MAX_FRAMES - 1; i++) {
      char name[VAR_TEXT_SIZE];
      if (!str_format_int(name, sizeof name, text, i)) break;
      Sprite* frame = sprite_from_file(name);
      if (!frame) break;
      frames[count++] = frame;
    }
  } else if (text[0]) {
    if (Sprite* frame = sprite_from_file(text)) frames[count++] = frame;
  }
  // With no picture loaded, the overlay stays as it was.
  if (count) scene_set_overlay(frames, nullptr);
}

// Lets the render thread run until the express pictures have shown for their minimum time;
// a quit or a state change ends the wait. With LOCK_SCENE held by the caller as well the
// render thread cannot run, so there is no wait.
void express_wait() {
  // The returned depth is how many holds were let go, so a depth above 1 means a caller still
  // holds the lock.
  int depth = lock_release_all(LOCK_SCENE);
  if (depth == 1) {
    const uint32_t minimum = uint32_t(g_system.skip_express_minimum_time.load());
    const uint32_t since = uint32_t(g_system.skip_express_start.load());
    int state = g_state.load();
    // The unsigned subtraction stays correct when the millisecond clock wraps.
    while (!g_quit.load() && g_state.load() == state && clock_ms() - since < minimum) {
      uint32_t period = uint32_t(display_frame_period());
      // A zero frame period becomes 1 ms, so the loop never waits with a zero timeout and spins.
      const uint32_t ms = period ? period : 1;
      if (engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, ms, state) == EW_QUIT) break;
    }
  }
  if (depth) lock_retake(LOCK_SCENE, depth);
}

}  // namespace

double mode_speed_factor() { return display_speed_factor(); }

int mode_set_play_speed(int n) {
  // Out-of-range values are clamped, not refused: 0 becomes 1 and 20 becomes PLAY_SPEED_COUNT.
  if (n <= 0) n = 1;
  if (n > PLAY_SPEED_COUNT) n = PLAY_SPEED_COUNT;
  g_play_speed_index.store(n);
  if (Variable* v = var_find("#SYSTEM_play_speed")) {
    var_set_number(v, n);
    event_set(g_var_changed);
  }
  return 1;
}

// Skip counts as auto, so callers that test for auto also advance while skipping.
int mode_auto_or_skip() { return g_skip_mode.load() ? 1 : g_auto_mode.load(); }

int mode_set_skip(int on) {
  g_skip_mode.store(on);
  lock_acquire(LOCK_SCENE);
  if (on) {
    if (g_system.skip_express.load()) show_express_pictures();
    event_set(g_skip_event);
  } else if (g_system.skip_express.load()) {
    // express_wait needs this function's single hold of LOCK_SCENE in order to let the render
    // thread run.
    if (g_system.skip_express_minimum_time.load() > 0) express_wait();
    g_system.skip_express.store(0);
    if (Variable* v = var_find("#SYSTEM_skip_express")) var_set_number(v, 0);
    scene_set_overlay(nullptr, nullptr);
  }
  lock_release(LOCK_SCENE);
  if (Variable* v = var_find("$SYSTEM_skip")) {
    // g_var_changed is set only when the mirror really changes.
    if (var_number(v) != double(on)) {
      var_set_number(v, on);
      event_set(g_var_changed);
    }
  }
  // Every call stamps this time, so the wait on turning skip off measures from the stamp made when
  // skip was turned on.
  g_system.skip_express_start.store(int(clock_ms()));
  return 1;
}

int mode_apply_text_auto() {
  Variable* v = var_find("$SYSTEM_text_auto");
  if (!v) return 0;
  // While text_auto_lock is set, the variable is forced back to 0 and auto stays off.
  if (g_system.text_auto_lock.load()) {
    var_set_number(v, 0);
    g_auto_mode.store(0);
  } else {
    int on = to_int(var_number(v));
    g_auto_mode.store(on);
    LockGuard guard(LOCK_SCENE);
    mark_screen();
    if (on)
      wait_icon_refresh(255);
    else
      wait_icon_select(0);
  }
  event_set(g_var_changed);
  return 1;
}

int mode_cancel_text_auto() {
  // The variable is created if missing, so the apply below does not return 0 just because it was
  // absent.
  if (Variable* a = var_get_or_create("$SYSTEM_text_auto")) var_set_number(a, 0);
  return mode_apply_text_auto();
}

int mode_restore_text_erase(int on) {
  // text_erase_lock forces 0 whatever is asked.
  int value = g_system.text_erase_lock.load() ? 0 : (on ? 1 : 0);
  g_text_erase.store(value);
  if (Variable* v = var_find("$SYSTEM_text_erase")) {
    var_set_number(v, value);
    event_set(g_var_changed);
  }
  return 1;
}

int mode_set_text_erase(int on) {
  mode_restore_text_erase(on);
  // Only auto mode ends here; skip mode stays on.
  if (g_skip_mode.load() || g_auto_mode.load()) mode_cancel_text_auto();
  return 1;
}

// A missing variable reads as 0, so the menu counts as unlocked.
int mode_menu_unlocked() { return number_of("$SYSTEM_menu_lock") == 0.0; }

int mode_menu_allowed() {
  return g_state.load() == STATE_RUNNING && number_of("$SYSTEM_menu_enable") == 0.0 &&
         mode_menu_unlocked();
}

int mode_sleep(uint32_t ms) {
  const double factor = mode_speed_factor();
  // For example, 1000 ms at factor 2.0 gives 500 ms; a factor of 0 or less counts as 1.
  const uint32_t n = uint32_t(double(ms) / (factor > 0 ? factor : 1.0));
  const uint32_t start = clock_ms();
  for (;;) {
    const int seen = g_state.load();
    // Returns 0 when cut short and 1 when the full time passed.
    if (g_quit.load() || !engine_state_is_running(seen)) return 0;
    uint32_t elapsed = clock_ms() - start;
    if (elapsed > n) return 1;
    // The extra millisecond makes a wake exactly at the deadline pass the elapsed > n test;
    // passing seen lets a state change wake the wait.
    engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, n - elapsed + 1, seen);
  }
}

int sysvar_clear_flag(const char* name) {
  Variable* v = var_find(name);
  // A missing flag and a flag already at 0 both return 0 and set no event.
  if (!v || var_number(v) == 0.0) return 0;
  var_set_number(v, 0);
  event_set(g_var_changed);
  return 1;
}

int sysvar_reset_menu_flags() {
  static const char* const names[] = {
      "$SYSTEM_menu_enable",        "$SYSTEM_backlog_enable",    "$SYSTEM_menu_back_select",
      "$SYSTEM_menu_load_enable",   "$SYSTEM_menu_save_enable",  "$SYSTEM_menu_config_enable",
      "$SYSTEM_menu_close_enable",  "$SYSTEM_menu_reset_enable", "$SYSTEM_save_lock",
      "$SYSTEM_load_lock"};
  for (const char* name : names) {
    Variable* v = var_find(name);
    if (!v) continue;
    double zero = 0.0;
    var_write(v, -1, &zero, "");
    event_set(g_var_changed);
  }
  return 1;
}

int sysvar_check_product_code(const char* text) {
  // While resetting, any text is accepted, even null.
  if (g_state.load() == STATE_RESET) return 1;
  return text && std::strcmp(text, PRODUCT_WORD) == 0;
}
