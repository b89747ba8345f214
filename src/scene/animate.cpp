/*
 * Starts tweens on the scene objects a pattern matches, optionally waits until they finish, and
 * answers queries on an object's remaining time, duration and scrollbar value. Each scene_*
 * starter fills a SceneRequest with its value texts or packed params and a setup callback, and
 * hands it to execute, which walks the owner's objects under the scene lock, turns the wait text
 * into a time-out and then calls scene_wait. scene_wait loops on the engine state: it waits out
 * pauses without counting them, tests the objects behind three gates, checks the time-out in
 * script time and sleeps one frame period. g_animate_hooks lets the embedder replace render sync,
 * speed and media timings; a null hook falls back to the display or to 0.
 */
#include "scene/animate.h"

#include <cstring>

#include "core/system.h"
#include "core/text.h"
#include "graphics/display.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "scene/block.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"
#include "scene/snap.h"
#include "scene/tween.h"

// Every member may be null: render_sync then falls back to scene_set_live, speed_factor to
// display_speed_factor, and each media timing to 0.
AnimateHooks g_animate_hooks{};

namespace {

// A pause (system script, or another state of the engine's range) is waited out in slices,
// so a wait tests its ending conditions again at least this often.
constexpr uint32_t kPauseSliceMs = 100;
// Pause before step 7 of scene_wait lets the render thread run again.
constexpr uint32_t kRestartDelayMs = 32;

// Both 0 and HANDLE_NONE mean no handle; an absent gate counts as open and always taken, and
// releasing it does nothing.
bool absent(Handle h) { return h == 0 || h == HANDLE_NONE; }
bool gate_open(Handle gate) { return absent(gate) || event_is_set(gate); }
bool gate_take(Handle gate) { return absent(gate) || event_try_take(gate); }
void gate_release(Handle gate) {
  if (!absent(gate)) event_set(gate);
}

int render_sync(int flag, SceneBlock* block) {
  if (g_animate_hooks.render_sync) return g_animate_hooks.render_sync(flag, block);
  return scene_set_live(flag);
}

double speed_factor() {
  return g_animate_hooks.speed_factor ? g_animate_hooks.speed_factor() : display_speed_factor();
}

// An out-of-range frame-rate index or a non-positive table entry gives 16 ms, so a frame wait
// never has a zero period.
uint32_t frame_ms() {
  int index = g_display.frame_rate_index;
  int ms = index >= 0 && index < FRAME_RATE_COUNT ? g_display.frame_ms[index] : 0;
  return ms > 0 ? uint32_t(ms) : 16u;
}

// No block counts as running, so a wait without a block ends only on the other conditions.
bool block_running(const SceneBlock* block) {
  return !block || block->state.load() == BLOCK_RUNNING;
}
bool process_block(const SceneBlock* block) {
  return block && block->mode == BLOCK_MODE_PROCESS;
}
Handle block_event(const SceneBlock* block) {
  const Handle event = block ? block->event.load() : HANDLE_NONE;
  return absent(event) ? HANDLE_NONE : event;
}

bool in_engine_range(int state) { return state >= 256 && state <= 511; }

// States 257..511 pause a wait. The system script pauses it only when the wait began in
// STATE_RUNNING, so a wait started inside a system script keeps running through it.
bool paused(int entry, int state) {
  if (entry == STATE_RUNNING && state == STATE_SYSTEM_SCRIPT) return true;
  return state >= 257 && state <= 511 && state != STATE_SYSTEM_SCRIPT;
}

bool may_go_on(const SceneBlock* block) {
  return in_engine_range(g_state.load()) && !g_quit.load() && block_running(block) &&
         g_scene_running.load();
}

// The length limit leaves room for the terminator, which the strcpy calls into r.pattern rely on.
bool pattern_ok(const char* pattern) {
  return pattern && *pattern && std::strlen(pattern) < size_t(REQUEST_PATTERN_BYTES);
}

// "TRUE" in any letter case and nothing after it.
bool is_true(const char* text) {
  // "true" and "TrUe" pass; "TRU" fails when its terminator meets 'E', and "TRUEx" fails the final
  // check.
  const char* word = "TRUE";
  for (; *word; text++, word++) {
    char c = *text;
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != *word) return false;
  }
  return *text == 0;
}

// Applies the filled request to the context's objects under the scene lock, then waits
// when the wait text asks for it.
int execute(SceneRequest& r, int owner_id, SceneBlock* block, const char* pattern,
            const char* wait, int code) {
  // Returns 0 only for a bad pattern; every other path returns 1, whether or not it waited.
  if (!pattern_ok(pattern)) return 0;
  std::strcpy(r.pattern, pattern);
  r.owner_id = owner_id;
  r.block = block;
  scene_lock();
  scene_walk(root_first_object(owner_id), &r);
  scene_unlock();
  int timeout = anim_wait_timeout(wait, r.time);
  if (timeout == WAIT_NONE) return 1;
  // The render thread is made live before the wait. Afterwards a block that is not in process mode
  // freezes it again, but only while the scene still runs.
  render_sync(1, block);
  scene_wait(pattern, block, owner_id, timeout, code);
  if (!process_block(block) && g_scene_running.load() && scene_is_live()) scene_set_live(0);
  return 1;
}

// The largest of f over the running tweens of the object.
template <typename F>
int tween_max(const SceneObject* o, F f) {
  // A tween counts as running when its slot holds a callback other than the idle or erased one.
  auto running = [](ObjSlot slot) { return slot && slot != obj_cb_idle && slot != obj_cb_erased; };
  int64_t best = 0;
  auto take = [&](ObjSlot slot, int steps, uint32_t frame, int duration) {
    if (!running(slot)) return;
    int64_t v = f(steps, frame, duration);
    if (v > best) best = v;
  };
  take(o->on_fade, o->fade.steps, o->fade.frame, o->fade.duration_ms);
  take(o->on_move, o->move.steps, o->move.frame, o->move.duration_ms);
  take(o->on_zoom, o->zoom.steps, o->zoom.frame, o->zoom.duration_ms);
  take(o->on_rotate, o->rotate.steps, o->rotate.frame, o->rotate.duration_ms);
  take(o->on_shake, o->shake.steps, o->shake.frame, o->shake.duration_ms);
  take(o->on_transition, o->transition.steps, o->transition.frame,
       o->transition.duration_ms);
  // f may exceed int range, for example with many steps left at a long frame period, so the result
  // is clamped.
  return best > INT32_MAX ? INT32_MAX : int(best);
}

// The first object a path names below the first top-level object of each root, in root
// order, that passes the test.
template <typename F>
SceneObject* find_in_roots(const char* path, F accept) {
  // Roots form a list headed by g_scene_roots; a root with no top-level object is skipped.
  for (SceneRoot* root = &g_scene_roots; root; root = root->next) {
    if (!root->root.first_child) continue;
    SceneObject* o = obj_find_path(root->root.first_child, path);
    if (o && accept(o)) return o;
  }
  return nullptr;
}

int at_least_zero(int v) { return v > 0 ? v : 0; }

}  // namespace

// For example, null gives WAIT_NONE, and "TRUE" gives WAIT_UNLIMITED with time 500 but WAIT_NONE
// with time 0. "250" gives 250, "0" gives WAIT_NONE, while "-5" and "3000000000" both give
// WAIT_UNLIMITED.
int anim_wait_timeout(const char* wait, int time) {
  if (!wait) return WAIT_NONE;
  if (is_true(wait)) return time != 0 ? WAIT_UNLIMITED : WAIT_NONE;
  if (!str_is_integer(wait)) return WAIT_NONE;
  long long n = std::strtoll(wait, nullptr, 10);
  if (n == 0) return WAIT_NONE;
  // A negative time-out never passes: the wait has no limit.
  if (n < 0 || n > INT32_MAX) return WAIT_UNLIMITED;
  return int(n);
}

int scene_move(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
               int time, const char* x, const char* y, const char* z, const char* easing) {
  SceneRequest r{};
  r.time = time;
  // Slot use by the starters: texts[0] holds opacity, texts[1..3] hold x/y/z or
  // horizontal/vertical, and texts[4] holds the bezier points.
  r.texts[1] = x;
  r.texts[2] = y;
  r.texts[3] = z;
  r.easing = easing;
  r.apply = tween_setup_move;
  return execute(r, owner_id, block, pattern, wait, TWEEN_MOVE);
}

int scene_bezier_move(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
                      int time, const char* points, const char* easing) {
  SceneRequest r{};
  r.time = time;
  r.texts[4] = points;
  r.easing = easing;
  r.apply = tween_setup_bezier;
  return execute(r, owner_id, block, pattern, wait, TWEEN_MOVE);
}

int scene_fade(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
               int time, const char* opacity, const char* easing) {
  SceneRequest r{};
  r.time = time;
  r.texts[0] = opacity;
  r.easing = easing;
  r.apply = tween_setup_fade;
  return execute(r, owner_id, block, pattern, wait, TWEEN_FADE);
}

int scene_zoom(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
               int time, const char* horizontal, const char* vertical, const char* easing) {
  SceneRequest r{};
  r.time = time;
  r.texts[1] = horizontal;
  r.texts[2] = vertical;
  r.easing = easing;
  r.apply = tween_setup_zoom;
  return execute(r, owner_id, block, pattern, wait, TWEEN_ZOOM);
}

int scene_rotate(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
                 int time, const char* x, const char* y, const char* z, const char* easing) {
  SceneRequest r{};
  r.time = time;
  r.texts[1] = x;
  r.texts[2] = y;
  r.texts[3] = z;
  r.easing = easing;
  r.apply = tween_setup_rotate;
  return execute(r, owner_id, block, pattern, wait, TWEEN_ROTATE);
}

int scene_shake(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
                int time, int h_start, int v_start, int h_end, int v_end, int frequency,
                const char* easing) {
  // Frequencies above 1000 start nothing and return 0.
  if (frequency > 1000) return 0;
  SceneRequest r{};
  r.time = time;
  // Each pair is packed horizontal-high, vertical-low; for example h_start 3 with v_start -2 gives
  // 0x0003FFFE.
  r.params[0] = int((uint32_t(h_start) << 16) | (uint32_t(v_start) & 0xFFFF));
  r.params[1] = int((uint32_t(h_end) << 16) | (uint32_t(v_end) & 0xFFFF));
  int index = g_display.frame_rate_index;
  // The rate falls back to 60 fps on a bad index. For example, frequency 500 at 60 fps gives 1000
  // / (0.5 * 60), about 33.3, before trunc_to_int.
  double fps = index >= 0 && index < FRAME_RATE_COUNT ? g_display.frame_fps[index] : 60.0;
  // A frequency of 0 divides by zero: the interval becomes the lowest int and holds no
  // swing back, as a negative one does.
  r.params[17] = trunc_to_int(1000.0 / (frequency / 1000.0 * fps));
  r.easing = easing;
  r.apply = tween_setup_shake;
  return execute(r, owner_id, block, pattern, wait, TWEEN_SHAKE);
}

int scene_draw_transition(int owner_id, SceneBlock* block, const char* pattern,
                          const char* wait, int time, int start, int end, int softness,
                          const char* rule, const char* easing) {
  // The unsigned cast makes negative softness huge, so it is rejected along with values above
  // 1000.
  if (uint32_t(softness) > 1000u) return 0;
  SceneRequest r{};
  r.time = time;
  r.params[0] = start;
  r.params[1] = end;
  r.params[17] = softness;
  r.name = rule;
  r.easing = easing;
  r.apply = tween_setup_transition;
  return execute(r, owner_id, block, pattern, wait, TWEEN_TRANSITION);
}

int scene_wait(const char* pattern, SceneBlock* block, int owner_id, int timeout, int code) {
  if (!pattern_ok(pattern)) return 0;
  SceneRequest r{};
  std::strcpy(r.pattern, pattern);
  r.owner_id = owner_id;
  r.block = block;
  // A code of 0 leaves no compare callback; otherwise the snap callback with that id is used.
  r.compare = code ? snap_callback_from_id(code) : nullptr;
  r.apply = req_wait_test;
  uint32_t start = clock_ms();
  const int entry = g_state.load();
  // When the scene is not running, the wait returns at once without testing anything.
  if (!g_scene_running.load()) return 1;
  for (;;) {
    // The frame wait below is given the state seen here: a change that lands before it
    // begins (a load taking the game) ends it at once.
    const int seen = g_state.load();
    if (!may_go_on(block)) break;
    // 1. Paused: the time spent here does not count toward the time-out.
    if (paused(entry, g_state.load())) {
      uint32_t began = clock_ms();
      for (int now = g_state.load(); paused(entry, now) && may_go_on(block);
           now = g_state.load()) {
        // Waits one slice at a time, so quit, a load or the end of the pause is noticed within 100
        // ms.
        uint32_t woke = engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, kPauseSliceMs, now);
        if (woke == EW_QUIT || g_quit.load() || g_state.load() == STATE_LOADING) return 1;
      }
      if (g_quit.load() || g_state.load() == STATE_LOADING) return 1;
      // The render list is walked under the scene lock.
      scene_lock();
      scene_resume_media();
      scene_unlock();
      // The pause is removed from the elapsed time. A 400 ms time-out with 150 ms spent before a 2
      // s pause still has 250 ms left after it.
      start += clock_ms() - began;
      if (!process_block(block)) {
        if (!g_scene_running.load()) return 1;
        if (scene_is_live()) scene_set_live(0);
      }
      continue;
    }
    // 2. Test every matching object, unless a deletion or another walk is under way.
    r.result = 1;
    r.apply = req_wait_test;
    // A deletion or a closed gate makes this round count as not idle. The request gate is taken
    // before the walk gate, it is released again if the walk gate cannot be taken, and both are
    // released after the walk.
    if (g_deleting.load() || !gate_open(g_delete_gate) || !gate_open(g_walk_gate) ||
        !gate_open(g_request_gate)) {
      r.result = 0;
    } else if (!gate_take(g_request_gate)) {
      r.result = 0;
    } else if (!gate_take(g_walk_gate)) {
      gate_release(g_request_gate);
      r.result = 0;
    } else {
      scene_lock();
      scene_walk(root_first_object(owner_id), &r);
      scene_unlock();
      gate_release(g_walk_gate);
      gate_release(g_request_gate);
    }
    // 3. A system script opened meanwhile: wait it out first.
    if (entry == STATE_RUNNING && g_state.load() == STATE_SYSTEM_SCRIPT) continue;
    // 4. Every matching object is idle.
    if (r.result == 1) return 1;
    // 5. The time-out, in script time.
    double factor = speed_factor();
    if (timeout != WAIT_UNLIMITED) {
      // Wall time is scaled by the speed factor, so 100 ms at factor 2 counts as 200 ms.
      uint32_t spent = uint32_t(int64_t(double(clock_ms() - start) * factor));
      if (spent >= uint32_t(timeout)) return 1;
    }
    // 6. One frame period, or the block's event.
    Handle event = block_event(block);
    // The event is reset before sleeping, so only a new signal during this frame ends the wait.
    if (!absent(event)) event_reset(event);
    if (g_quit.load()) return 1;
    // At factor 2 a 16 ms frame sleeps 8 ms; a factor of 0 or below uses 1.
    uint32_t period = uint32_t(int64_t(frame_ms() / (factor > 0 ? factor : 1.0)));
    // EW_HANDLE means the block's event was set, and that ends the wait.
    if (engine_wait(EW_QUIT | EW_STATE, event, period, seen) == EW_HANDLE) return 1;
    if (!g_scene_running.load()) return 1;
    // 7. The render thread was frozen by someone else: let it run again.
    if (g_state.load() == STATE_RUNNING && entry == STATE_RUNNING && !g_quit.load() &&
        block_running(block) && !scene_is_live()) {
      // The render thread is not restarted when a system script opened during the delay.
      engine_wait(EW_QUIT | EW_STATE, HANDLE_NONE, kRestartDelayMs);
      if (g_state.load() != STATE_SYSTEM_SCRIPT) render_sync(1, block);
    }
  }
  return 1;
}

int obj_remaining_time(const char* path) {
  if (!path) return 0;
  // Waits up to 1 s for a deletion to finish; if it is still under way, the result is 0.
  if (!gate_open(g_delete_gate)) {
    wait_one(g_delete_gate, 1000);
    if (!gate_open(g_delete_gate)) return 0;
  }
  scene_lock();
  int result = 0;
  SceneObject* o = find_in_roots(path, [](SceneObject*) { return true; });
  if (o) {
    const AnimateHooks& h = g_animate_hooks;
    if (o->sound) {
      result = h.sound_remaining_ms ? at_least_zero(h.sound_remaining_ms(o)) : 0;
    } else if (o->movie) {
      int duration = h.movie_duration_ms ? h.movie_duration_ms(o) : 0;
      int position = h.movie_position_ms ? h.movie_position_ms(o) : 0;
      // Clamped at 0, so a position past the duration gives 0.
      result = at_least_zero(int(int64_t(duration) - position));
    } else {
      int64_t ms = frame_ms();
      // The upper 16 bits of frame count the steps done. For example, 60 steps with frame
      // 0x000A0000 at 16 ms gives (60 - 10) * 16 = 800 ms.
      result = tween_max(o, [ms](int steps, uint32_t frame, int) {
        return (int64_t(steps) - int64_t(frame >> 16)) * ms;
      });
    }
  }
  scene_unlock();
  return result;
}

int obj_duration(const char* path) {
  if (!path) return 0;
  scene_lock();
  int result = 0;
  SceneObject* o = find_in_roots(path, [](SceneObject*) { return true; });
  if (o) {
    const AnimateHooks& h = g_animate_hooks;
    if (o->sound)
      result = h.sound_length_ms ? at_least_zero(h.sound_length_ms(o)) : 0;
    else if (o->movie)
      result = h.movie_duration_ms ? at_least_zero(h.movie_duration_ms(o)) : 0;
    else
      result = tween_max(o, [](int, uint32_t, int duration) { return int64_t(duration); });
  }
  scene_unlock();
  return result;
}

double obj_scrollbar_value(const char* path) {
  if (!path) return 0.0;
  scene_lock();
  double value = 0.0;
  // Only objects with a scrollbar qualify, so a root whose match has none is passed over. For
  // example, index 3 of last index 6 gives 0.5.
  SceneObject* o = find_in_roots(path, [](SceneObject* s) { return s->scrollbar != nullptr; });
  // A track of one point has no last index to divide by: its value is 0.
  if (o && o->scrollbar->last_index != 0)
    value = double(o->scrollbar->current_index) / double(o->scrollbar->last_index);
  scene_unlock();
  return value;
}
