// The animation and wait commands. The tween commands only parse: the executors of the scene
// start the tweens and wait when the script asks. Wait and WaitKey are where script time
// meets the play speed, skip and auto mode and the system scripts.
#include "script/cmd_anim.h"

#include <cstring>

#include "core/system.h"
#include "core/text.h"
#include "graphics/control_bar.h"
#include "graphics/display.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "scene/animate.h"
#include "scene/ease.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "script/command.h"
#include "script/script.h"
#include "script/mode.h"

namespace {

constexpr uint32_t kPauseSliceMs = 100;
constexpr uint32_t kDrawPassMs = 4;
// The longest single timed wait: one below the platform's "no limit".
constexpr int64_t kLongestWaitMs = int64_t(WAIT_INFINITE) - 1;

bool in_engine_range(int state) { return engine_state_is_running(state); }

// A wait that began in the game stands still while a system script runs; so does any wait
// in another state of the range whose low byte is not 0.
bool paused(int entry, int state) {
  if (entry == STATE_RUNNING && state == STATE_SYSTEM_SCRIPT) return true;
  return state >= 257 && state <= 511 && state != STATE_SYSTEM_SCRIPT && (state & 0xFF) != 0;
}

bool is_process(const ScriptBlock* block) { return block->mode == BLOCK_MODE_PROCESS; }

// A main block runs with the render thread frozen between statements.
void freeze(const ScriptBlock* block) {
  if (!is_process(block) && g_scene_running.load() && scene_is_live()) scene_set_live(0);
}

// The qualified pattern (SCRIPT_NAME_SPACE_SIZE bytes); false for an empty or unusable one.
bool qualify(const char* name, const ScriptBlock* block, char* out) {
  out[0] = '\0';
  if (!name || !*name) return false;
  return object_path(name, out, block->name_space) && out[0];
}

// An integer argument: digits and signs only, then atoi.
bool integer_arg(const char* text, int* value) {
  if (!text || !str_is_integer(text)) return false;
  *value = to_int(text);
  return true;
}

int number_arg(const char* text) { return text ? to_int(text) : 0; }

bool starts_null(const char* text) {
  const char* word = "NULL";
  for (; *word; text++, word++) {
    char c = *text;
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != *word) return false;
  }
  return true;
}

// The handler body of the tween commands: the pattern qualified, then the executor.
template <typename F>
char* tween_command(ScriptContext* ctx, ScriptBlock* block, CmdArgs& a, char* pattern, F start) {
  if (!ctx || !block) return a.result();
  char path[SCRIPT_NAME_SPACE_SIZE];
  if (qualify(pattern, block, path)) start(ctx->unique_id, path);
  return a.result();
}

// The handler body of the animation waits.
char* wait_command(ScriptContext* ctx, ScriptBlock* block, char* cursor, int code) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  char* timeout = a.plain();
  if (!ctx || !block) return a.result();
  char path[SCRIPT_NAME_SPACE_SIZE];
  if (qualify(pattern, block, path)) {
    script_render_sync(1, block);
    scene_wait(path, block, ctx->unique_id, anim_wait_argument(timeout), code);
  }
  freeze(block);
  return a.result();
}

}  // namespace

int anim_wait_argument(const char* text) {
  if (!text || starts_null(text) || str_is_true(text)) return WAIT_UNLIMITED;
  return to_int(text);
}

char* anim_split_points(char* text) {
  if (!text) return nullptr;
  bool inside = false;
  for (char* p = text; *p; p += cp_char_len(p)) {
    char c = *p;
    if (c == '(' || c == ')' || c == '{' || c == '}') {
      inside = !inside;
    } else if (c == ',' && !inside) {
      *p = '\0';
      return p + 1;
    }
  }
  return nullptr;
}

void anim_install() { g_animate_hooks.render_sync = script_render_sync; }

namespace {
// The scene's waits let the render thread run the script's way from the start of the process.
[[maybe_unused]] const bool g_anim_installed = (anim_install(), true);
}  // namespace

// ---- Tween commands ----

char* cmd_Move(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  char* time_text = a.plain();
  char* x = a.plain();
  char* y = a.plain();
  char* easing = a.plain();
  char* wait = a.plain();
  int time = 0;
  if (!integer_arg(time_text, &time)) return a.result();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_move(id, block, path, wait, time, x, y, nullptr, easing);
  });
}

// MoveCube shares this handler.
char* cmd_MoveCamera(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  char* time_text = a.plain();
  char* x = a.plain();
  char* y = a.plain();
  char* z = a.plain();
  char* easing = a.plain();
  char* wait = a.plain();
  int time = 0;
  if (!integer_arg(time_text, &time)) return a.result();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_move(id, block, path, wait, time, x, y, z, easing);
  });
}

char* cmd_BezierMove(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  char* time_text = a.plain();
  // The points are taken as written up to the first comma outside brackets.
  char* points = a.rest();
  char* easing = nullptr;
  char* wait = nullptr;
  if (points) {
    char* after = anim_split_points(points);
    if (after) {
      a.set_rest(after);
      easing = a.plain();
      wait = a.plain();
    }
  }
  int time = 0;
  if (!integer_arg(time_text, &time)) return a.result();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_bezier_move(id, block, path, wait, time, points ? points : "", easing);
  });
}

char* cmd_Fade(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  int time = number_arg(a.plain());
  char* opacity = a.plain();
  char* easing = a.plain();
  char* wait = a.plain();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_fade(id, block, path, wait, time, opacity, easing);
  });
}

char* cmd_Zoom(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  int time = number_arg(a.plain());
  char* horizontal = a.plain();
  char* vertical = a.plain();
  char* easing = a.plain();
  char* wait = a.plain();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_zoom(id, block, path, wait, time, horizontal, vertical, easing);
  });
}

char* cmd_Rotate(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  int time = number_arg(a.plain());
  char* x = a.plain();
  char* y = a.plain();
  char* z = a.plain();
  char* easing = a.plain();
  char* wait = a.plain();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_rotate(id, block, path, wait, time, x, y, z, easing);
  });
}

char* cmd_Shake(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  int time = number_arg(a.plain());
  int h_start = number_arg(a.plain());
  int v_start = number_arg(a.plain());
  int h_end = number_arg(a.plain());
  int v_end = number_arg(a.plain());
  int frequency = number_arg(a.plain());
  char* easing = a.plain();
  char* wait = a.plain();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_shake(id, block, path, wait, time, h_start, v_start, h_end, v_end, frequency, easing);
  });
}

char* cmd_DrawTransition(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* pattern = a.str();
  int time = number_arg(a.plain());
  int start = number_arg(a.plain());
  int end = number_arg(a.plain());
  int softness = number_arg(a.plain());
  char* easing = a.plain();
  char* rule = a.str();
  char* wait = a.plain();
  return tween_command(ctx, block, a, pattern, [&](int id, const char* path) {
    scene_draw_transition(id, block, path, wait, time, start, end, softness, rule, easing);
  });
}

// ---- Animation waits ----

char* cmd_WaitMove(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, TWEEN_MOVE);
}
char* cmd_WaitFade(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, TWEEN_FADE);
}
char* cmd_WaitZoom(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, TWEEN_ZOOM);
}
char* cmd_WaitRotate(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, TWEEN_ROTATE);
}
char* cmd_WaitShake(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, TWEEN_SHAKE);
}
char* cmd_WaitAction(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, 0);
}
char* cmd_WaitPlay(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, CB_PLAY);
}
char* cmd_WaitText(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  return wait_command(ctx, block, cursor, CB_TEXT_STEP);
}

// ---- Draw ----

// One frame for the render thread. The arguments are not read: the statement ends at its
// first ';' outside double quotes.
char* cmd_Draw(ScriptContext*, ScriptBlock* block, char* cursor) {
  if (block) {
    scene_lock();
    dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    scene_unlock();
    script_render_sync(1, block);
    engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, kDrawPassMs);
    freeze(block);
  }
  char* p = cursor;
  bool quoted = false, prev_backslash = false;
  while (*p) {
    if (*p == '"' && !prev_backslash)
      quoted = !quoted;
    else if (*p == ';' && !quoted)
      return p + 1;
    prev_backslash = *p == '\\';
    p += cp_char_len(p);
  }
  return p;
}

// ---- Wait ----

char* cmd_Wait(ScriptContext*, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  int n = 0;
  if (!block || !integer_arg(a.plain(), &n)) return a.result();
  uint32_t start = clock_ms();
  const double factor = display_speed_factor();
  int64_t remaining = factor > 0 ? int64_t(n / factor) : n;
  const int entry = g_state.load();
  // Skip or auto mode switched on ends the wait, even when the switch came just before the
  // engine wait began (its event is only counted when raised during the wait).
  const int modes_at_entry = mode_auto_or_skip();
  for (;;) {
    // The wait below is given the state seen here: a change that lands before it begins (a
    // load taking the game) ends it at once instead of being slept through.
    const int seen = g_state.load();
    if (!in_engine_range(seen) || g_quit.load()) break;
    if (paused(entry, seen)) {
      remaining -= int64_t(clock_ms() - start);
      for (int now = g_state.load(); paused(entry, now) && !g_quit.load(); now = g_state.load())
        engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, kPauseSliceMs, now);
      if (g_quit.load() || g_state.load() == STATE_LOADING) break;
      scene_resume_media();
      start = clock_ms();
      continue;
    }
    // One start on the clock: after a wake that ends nothing, only what is left is waited.
    const int64_t left = remaining - int64_t(clock_ms() - start);
    if (left <= 0) break;
    if (!modes_at_entry && mode_auto_or_skip()) break;
    script_render_sync(1, block);
    const uint32_t ms = uint32_t(left < kLongestWaitMs ? left : kLongestWaitMs);
    if (engine_wait(EW_QUIT | EW_STATE | EW_SKIP, block->event, ms, seen) != EW_STATE) break;
  }
  if (block->state.load() == BLOCK_RUNNING) freeze(block);
  return a.result();
}

// ---- WaitKey ----

char* cmd_WaitKey(ScriptContext* ctx, ScriptBlock* block, char* cursor) {
  CmdArgs a(block, cursor);
  char* text = a.plain();
  if (!ctx || !block) return a.result();
  // A negative time-out, like a missing one, waits without limit.
  int64_t timeout = -1;
  int n = 0;
  if (integer_arg(text, &n) && n >= 0) timeout = n;
  if (mode_auto_or_skip()) {
    if (g_auto_mode.load() && !g_skip_mode.load() && mode_menu_allowed()) {
      script_render_sync(1, block);
      mode_sleep(g_system.waitkey_pause.load());
    }
  } else {
    control_bar_wait_mode();
    uint32_t start = clock_ms();
    const int entry = g_state.load();
    uint32_t flags = EW_QUIT | EW_STATE | EW_VAR | EW_SKIP | EW_CLICK | EW_WHEEL_DOWN |
                     EW_SCENE_THREAD;
    auto goes_on = [&] {
      return in_engine_range(g_state.load()) && !g_quit.load() && !mode_auto_or_skip() &&
             ctx->running.load() && block->state.load() != BLOCK_ENDED;
    };
    while (goes_on()) {
      // One reading of the state decides both the pause and the input set waited on: a menu
      // entered after it ends the wait through the state event, never through the menu's keys.
      const int now = g_state.load();
      if (paused(entry, now)) {
        for (int seen = g_state.load(); paused(entry, seen) && !g_quit.load();
             seen = g_state.load())
          engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, kPauseSliceMs, seen);
        if (g_quit.load() || mode_auto_or_skip() || !ctx->running.load() ||
            block->state.load() == BLOCK_ENDED || g_state.load() == STATE_LOADING)
          break;
        scene_resume_media();
        start = clock_ms();
        // Keys from before the pause do not end the wait.
        flags &= ~uint32_t(EW_KEEP_INPUT);
        continue;
      }
      script_render_sync(1, block);
      const uint32_t ms = timeout < 0 ? WAIT_INFINITE
                                      : uint32_t(timeout < kLongestWaitMs ? timeout : kLongestWaitMs);
      // The block's event wakes the wait too, so that a process stopped meanwhile (its state
      // set to 0 first) is seen at once instead of at the next key.
      const uint32_t woke = engine_wait(flags, block->event, ms, now);
      // A key that comes while the wait goes round again (a variable changed) still counts.
      flags |= EW_KEEP_INPUT;
      if (woke != EW_STATE && woke != EW_VAR && woke != EW_SCENE_THREAD && woke != EW_HANDLE)
        break;
      if (woke == EW_SCENE_THREAD) {
        script_render_sync(1, block);
        // The render thread's handle stays signalled once it has ended: waiting on it again
        // would return at once on every pass.
        flags &= ~uint32_t(EW_SCENE_THREAD);
      }
      if (timeout >= 0) {
        const uint32_t now = clock_ms();
        timeout -= int64_t(now - start);
        start = now;
        if (timeout < 0) break;
      }
      const int state = g_state.load();
      if (!((entry == STATE_RUNNING && state == STATE_SYSTEM_SCRIPT) ||
            (in_engine_range(state) && !g_quit.load())))
        break;
    }
    control_bar_idle_mode();
  }
  if (g_text_erase.load()) mode_set_text_erase(0);
  if (!mode_auto_or_skip()) freeze(block);
  return a.result();
}
