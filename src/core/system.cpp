// The system block, the engine state and the engine wait.
#include "core/system.h"

#include <new>

#include "platform/message.h"

SystemBlock g_system;
EngineWaitSources g_wait_sources;
EngineWaitHooks g_engine_wait_hooks;
std::atomic<const std::atomic<uint32_t>*> g_render_pass_counter{nullptr};

const double PLAY_SPEED_FACTORS[PLAY_SPEED_COUNT] = {0.5, 0.75, 1, 1.5, 2, 3, 4, 5.5, 8, 12, 16, 32};

namespace {
// Input codes whose events engine_wait adds for EW_CLICK and EW_WHEEL_DOWN.
constexpr int CODE_ENTER = 257;
constexpr int CODE_LBUTTON_DOWN = 769;
constexpr int CODE_WHEEL_DOWN = 1026;
}  // namespace

void system_block_clear() {
  // Every field has a zero default; recreating the record in place clears the atomics too.
  g_system.~SystemBlock();
  new (&g_system) SystemBlock();
}

void system_block_defaults() {
  g_system.saving_enabled = 1;
  g_system.play_speed_index = 3;
  g_system.interrupt_play_speed = 3;
  g_system.text_speed = 0.5f;
  g_system.waitkey_pause = 1500;
  g_system.auto_wait_per_character = 100;
  g_system.save_thumbnail_width = 100;
  g_system.save_thumbnail_height = 75;
  g_system.text_waitkey = 1;
  g_system.text_icon_x = -32768;
  g_system.text_icon_y = -32768;
  for (int i = 0; i < PLAY_SPEED_COUNT; i++) g_system.play_speed_factors[i] = PLAY_SPEED_FACTORS[i];
  int processors = cpu_count();
  g_system.cpu_count = processors;
  g_system.render_worker_count = processors < 2 ? processors : 2;
}

int system_events_create() {
  Handle* events[] = {&g_quit_event,   &g_state_event, &g_script_gate, &g_command_lock,
                      &g_voice_event, &g_skip_event,  &g_var_changed};
  for (Handle* e : events) *e = event_create(0);
  for (Handle* e : events)
    if (*e == 0) return 0;
  event_set(g_script_gate);
  event_set(g_command_lock);
  return 1;
}

void system_events_close() {
  Handle* events[] = {&g_quit_event,   &g_state_event, &g_script_gate, &g_command_lock,
                      &g_voice_event, &g_skip_event,  &g_var_changed};
  for (Handle* e : events) {
    if (*e != 0 && *e != HANDLE_NONE) handle_close(*e);
    *e = 0;
  }
}

void engine_request_quit() {
  g_quit.store(1);
  if (g_quit_event) event_set(g_quit_event);
  engine_wake_main_thread();
}

void engine_clear_event(Handle event) {
  if (event == 0 || event == HANDLE_NONE) return;
  event_reset(event);
  // engine_request_quit sets g_quit before the event: a quit whose signal this reset took
  // is seen here and signalled again.
  if (event == g_quit_event && g_quit.load()) event_set(event);
}

void engine_wake_main_thread() { msg_wake(); }

int engine_set_state(int state) {
  g_prev_state.store(g_state.load());
  g_state.store(state);
  event_set(g_state_event);
  engine_wake_main_thread();
  return 1;
}

uint32_t engine_wait(uint32_t flags, Handle extra, uint32_t ms, int state) {
  Handle handles[12];
  uint32_t results[12];
  int count = 0;
  auto add = [&](Handle h, uint32_t result) {
    if (h == 0 || h == HANDLE_NONE) return;
    // Only a signal raised after the call counts: an event already set is reset first.
    const bool keep = ((flags & EW_KEEP_INPUT) && (result == EW_CLICK || result == EW_WHEEL_DOWN)) ||
                      ((flags & EW_KEEP_HANDLE) && result == EW_HANDLE);
    if (!keep && wait_one(h, 0) == WAIT_OBJECT_0) engine_clear_event(h);
    handles[count] = h;
    results[count] = result;
    count++;
  };
  if (flags & EW_QUIT) add(g_quit_event, EW_QUIT);
  if (flags & EW_STATE) add(g_state_event, EW_STATE);
  if (flags & EW_VAR) add(g_var_changed, EW_VAR);
  if (flags & EW_SKIP) add(g_skip_event, EW_SKIP);
  if (state < 0) state = g_state.load();
  int set = state == STATE_SYSTEM_SCRIPT ? 1 : 0;
  auto input = g_wait_sources.input_event;
  if ((flags & EW_CLICK) && input) {
    add(input(set, CODE_ENTER), EW_CLICK);
    if (g_wait_sources.enter_event) add(g_wait_sources.enter_event(set), EW_CLICK);
    Handle click = g_wait_sources.click_event ? g_wait_sources.click_event(set) : HANDLE_NONE;
    add(click != HANDLE_NONE && click != 0 ? click : input(set, CODE_LBUTTON_DOWN), EW_CLICK);
  }
  if ((flags & EW_WHEEL_DOWN) && input) add(input(set, CODE_WHEEL_DOWN), EW_WHEEL_DOWN);
  if (flags & EW_SCENE_THREAD) add(g_wait_sources.scene_thread, EW_SCENE_THREAD);
  add(extra, EW_HANDLE);
  // The quit event is reset above like every other: a quit raised before the wait (or
  // before the resets) would otherwise be lost and the wait hang.
  if ((flags & EW_QUIT) && g_quit.load()) return EW_QUIT;
  if ((flags & EW_STATE) && g_state.load() != state) return EW_STATE;
  const EngineWaitHooks hooks = g_engine_wait_hooks;
  if (hooks.before) hooks.before();
  uint32_t r = wait_any(handles, count, ms);
  if (hooks.after) hooks.after();
  if (r < uint32_t(count)) return results[r];
  return EW_TIMEOUT;
}
