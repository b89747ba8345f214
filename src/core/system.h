// The system block: the engine's one record of process-wide state, the engine states,
// the seven engine events and the engine wait.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/sync.h"

enum EngineState : int {
  STATE_NONE = 0,
  STATE_RESET = 1,
  STATE_RUNNING = 256,
  STATE_SYSTEM_SCRIPT = 400,
  STATE_LOAD_REQUEST = 513,
  STATE_LOADING = 514,
};

// 256..511 count as running.
inline bool engine_state_is_running(int state) { return state >= 256 && state <= 511; }

enum EngineWaitFlags : uint32_t {
  EW_QUIT = 0x1,
  EW_STATE = 0x2,
  EW_VAR = 0x4,
  EW_SKIP = 0x8,
  EW_CLICK = 0x10,
  EW_WHEEL_DOWN = 0x20,
  EW_SCENE_THREAD = 0x40,
  // Input events already signalled are kept, not reset: for the later waits of one WaitKey,
  // so that a key that came between two waits still ends it.
  EW_KEEP_INPUT = 0x80,
  // The extra handle is kept when already signalled: a manual-reset event that stays set
  // for as long as what it tells holds.
  EW_KEEP_HANDLE = 0x100,
  EW_HANDLE = 0x1000000,
  EW_TIMEOUT = 0x10000000,
};

enum OsCode : int {
  OS_WIN95 = 16,
  OS_WIN98 = 32,
  OS_WINME = 48,
  OS_NT4 = 320,
  OS_WIN2000 = 336,
  OS_XP = 352,
  OS_SERVER2003 = 368,
  OS_VISTA = 384,
  OS_WIN7 = 385,
  OS_UNKNOWN = 0xFFFF,
};

constexpr int PLAY_SPEED_COUNT = 12;

// Opaque records that other modules own; the block only holds them.
struct CursorState {
  std::atomic<int> enabled{0};
  std::atomic<int> visible{1};
  std::atomic<int> x{0}, y{0};
  Handle idle_event = 0;
  std::atomic<int> shape{0};  // the render thread sets it
  // The last press of the left button or Enter: its number and where the pointer was, in
  // game coordinates (cursor_note_press); the pointer may have moved on before a script
  // looks.
  std::atomic<uint64_t> press{0};
};

struct SystemBlock {
  std::atomic<int> initialised{0};
  void* instance = nullptr;
  void* prev_instance = nullptr;
  char** command_line = nullptr;
  int show_command = 0;
  Handle instance_mutex = 0;
  int os_code = 0;
  std::atomic<int> d3d_present_ready{0};
  char os_name[128] = {};
  char processor[128] = {};
  char display_device[512] = {};
  char directx_version[128] = {};
  char memory[128] = {};
  std::atomic<int> state{0};
  std::atomic<int> prev_state{0};
  Handle state_event = 0;
  Handle script_gate = 0;
  Handle command_lock = 0;
  Handle voice_event = 0;
  std::atomic<int> saving_enabled{0};
  std::atomic<int> auto_mode{0};
  std::atomic<int> text_auto_lock{0};
  std::atomic<int> auto_ignore_key_cancel{0};
  std::atomic<int> text_erase{0};
  std::atomic<int> quit{0};
  Handle quit_event = 0;
  std::atomic<int> play_speed_index{0};
  std::atomic<int> skip_mode{0};
  Handle skip_event = 0;
  Handle var_changed = 0;
  std::atomic<int> window_full_lock{0};
  std::atomic<int> device_reset_pending{0};
  std::atomic<int> fullscreen_fit{0};
  std::atomic<int> display_quality{0};
  std::atomic<int> keep_skip{0};
  std::atomic<int> skip_absolute{0};
  std::atomic<int> skip_lock{0};
  std::atomic<int> skip_express{0};
  std::atomic<int> skip_express_minimum_time{0};
  std::atomic<int> skip_express_start{0};
  std::atomic<int> break_play_movie{0};
  std::atomic<float> text_speed{0.0f};
  std::atomic<int> waitkey_pause{0};
  std::atomic<int> show_cursor{0};
  std::atomic<int> auto_wait_per_character{0};
  std::atomic<int> auto_text_break_voice{0};
  std::atomic<int> click_break_voice{0};
  std::atomic<int> low_thread_priority{0};
  std::atomic<int> text_erase_lock{0};
  std::atomic<int> save_thumbnail_width{0};
  std::atomic<int> save_thumbnail_height{0};
  std::atomic<int> text_waitkey{0};
  std::atomic<int> text_icon_disable{0};
  std::atomic<int> render_worker_count{0};
  std::atomic<int> express_skip_animation_fps{0};
  std::atomic<int> text_icon_x{0};
  std::atomic<int> text_icon_y{0};
  // Stored for the scripts' own use; the engine reads none of them.
  std::atomic<int> save_last_select{0};
  std::atomic<int> save_lock{0};
  std::atomic<int> load_lock{0};
  std::atomic<int> interrupt_play_speed{0};
  double play_speed_factors[PLAY_SPEED_COUNT] = {};
  char backlog_ignore_voice[512] = {};
  int cpu_count = 0;
  CursorState cursor;
};

extern SystemBlock g_system;

// The engine's names for the shared words of the block.
inline std::atomic<int>& g_state = g_system.state;
inline std::atomic<int>& g_prev_state = g_system.prev_state;
inline std::atomic<int>& g_quit = g_system.quit;
inline std::atomic<int>& g_saving_enabled = g_system.saving_enabled;
inline std::atomic<int>& g_auto_mode = g_system.auto_mode;
inline std::atomic<int>& g_text_erase = g_system.text_erase;
inline std::atomic<int>& g_play_speed_index = g_system.play_speed_index;
inline std::atomic<int>& g_skip_mode = g_system.skip_mode;
inline Handle& g_quit_event = g_system.quit_event;
inline Handle& g_state_event = g_system.state_event;
inline Handle& g_script_gate = g_system.script_gate;
inline Handle& g_command_lock = g_system.command_lock;
inline Handle& g_voice_event = g_system.voice_event;
inline Handle& g_skip_event = g_system.skip_event;
inline Handle& g_var_changed = g_system.var_changed;

extern const double PLAY_SPEED_FACTORS[PLAY_SPEED_COUNT];

// Clears the block to zero (every field, as at process start).
void system_block_clear();
// Fills the defaults that system_init gives the block.
void system_block_defaults();
// Creates the seven engine events in their initial states; 0 when one cannot be created.
int system_events_create();
void system_events_close();

// Sets g_quit and the quit event and wakes the main thread: every thread ends its wait.
void engine_request_quit();
// Clears an old signal of an engine event before a wait. A quit is never taken back: when
// the event is the quit event and g_quit is set, it is set again, so that a thread that has
// looked at g_quit and not yet begun its wait still sees the quit whoever cleared its signal.
void engine_clear_event(Handle event);
// The main thread blocks in its message queue; a state change made elsewhere wakes it.
void engine_wake_main_thread();

// Stores the old state in g_prev_state, the new one in g_state, signals g_state_event and
// wakes the main thread.
int engine_set_state(int state);

// Waits for any of the events chosen by `flags` (and `extra` unless it is HANDLE_NONE);
// events already signalled are reset first. Returns the flag of the earliest signalled
// entry, EW_TIMEOUT, or 0 for an abandoned wait. The input set is that of `state` (-1: the
// current state); with EW_STATE, a state other than `state` once the events are reset returns
// EW_STATE at once, so that a change just before the call is not lost with its signal.
uint32_t engine_wait(uint32_t flags, Handle extra, uint32_t ms, int state = -1);

// Sources of the input events and the render thread handle that engine_wait adds: the
// input and scene modules install them when they start; absent ones are skipped.
struct EngineWaitSources {
  // The event of an input code (INPUT_ENTER, INPUT_LBUTTON_DOWN, INPUT_WHEEL_DOWN) of the
  // given set (0 or 1), or HANDLE_NONE.
  Handle (*input_event)(int set, int code) = nullptr;
  // The set's click event (input_click_event): set by every left-button press and reset
  // only by the waits, so a press released before a wait looked still ends it. When absent,
  // click waits use the button-down event.
  Handle (*click_event)(int set) = nullptr;
  // The set's Enter event (input_enter_event), the same latch for the Enter key; waited on
  // beside the INPUT_ENTER event when present.
  Handle (*enter_event)(int set) = nullptr;
  // Latches of one waiter's own (input_press_watch): the click, Enter and any-input latches
  // of the set for the owner, that every press (every input) sets and only that owner
  // resets or takes; 0 when none is free. press_unwatch gives them back.
  int (*press_watch)(const void* owner, int set, Handle* click, Handle* enter, Handle* moved) = nullptr;
  void (*press_unwatch)(const void* owner) = nullptr;
  Handle scene_thread = HANDLE_NONE;
};
extern EngineWaitSources g_wait_sources;

// Called by the waiting thread around the blocking part of every engine_wait: the script
// engine lets a save take the game's moment while a script thread waits. Absent: nothing.
struct EngineWaitHooks {
  void (*before)() = nullptr;
  void (*after)() = nullptr;
};
extern EngineWaitHooks g_engine_wait_hooks;

// The render loop's pass counter: the scene module points this at the counter it keeps (the
// passes its render thread has finished) while the render thread runs, and back to null
// when it stops. Test harnesses step the render loop by it.
extern std::atomic<const std::atomic<uint32_t>*> g_render_pass_counter;
