// Animation executors and waits: each executor starts one kind of tween on every object of a
// script context that a pattern names and, when asked, lets the render thread run and waits
// until the tweens have ended. The queries behind the script's time functions live here too.
#pragma once
#include <cstdint>

struct SceneBlock;
struct SceneObject;

// What the script and media sides lend the waits; each fills its entries when it starts.
// An empty entry has the fallback named beside it.
struct AnimateHooks {
  int (*render_sync)(int flag, SceneBlock* block);    // scene_set_live(flag)
  double (*speed_factor)();                           // display_speed_factor()
  int (*sound_remaining_ms)(const SceneObject* object);  // 0
  int (*sound_length_ms)(const SceneObject* object);     // 0
  int (*movie_duration_ms)(const SceneObject* object);   // 0
  int (*movie_position_ms)(const SceneObject* object);   // 0
};
extern AnimateHooks g_animate_hooks;

// The wait a command's wait text asks for: WAIT_NONE, WAIT_UNLIMITED, or a time-out in ms
// ("TRUE" waits without limit unless the time is 0; a nonzero integer is a time-out).
constexpr int WAIT_NONE = -2;
constexpr int WAIT_UNLIMITED = -1;
int anim_wait_timeout(const char* wait, int time);

// Executors: owner context id, calling block, qualified pattern, wait text, then their own
// arguments. 1, or 0 for an empty pattern or a refused argument (nothing started).
int scene_move(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
               int time, const char* x, const char* y, const char* z, const char* easing);
int scene_bezier_move(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
                      int time, const char* points, const char* easing);
int scene_fade(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
               int time, const char* opacity, const char* easing);
int scene_zoom(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
               int time, const char* horizontal, const char* vertical, const char* easing);
int scene_rotate(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
                 int time, const char* x, const char* y, const char* z, const char* easing);
// Refuses a frequency above 1000.
int scene_shake(int owner_id, SceneBlock* block, const char* pattern, const char* wait,
                int time, int h_start, int v_start, int h_end, int v_end, int frequency,
                const char* easing);
// Refuses a softness outside 0..1000.
int scene_draw_transition(int owner_id, SceneBlock* block, const char* pattern,
                          const char* wait, int time, int start, int end, int softness,
                          const char* rule, const char* easing);

// Waits until no object of the context that the pattern names runs what the code names
// (a TweenKind, CB_TEXT_STEP, or anything else for everything), the time-out (ms of script
// time, WAIT_UNLIMITED for none) passes, the block's event is set or the wait cannot go on.
// 0 for an empty pattern, else 1.
int scene_wait(const char* pattern, SceneBlock* block, int owner_id, int timeout, int code);

// RemainTime, DurationTime and ScrollbarValue of the object a path names (0 when none).
int obj_remaining_time(const char* path);
int obj_duration(const char* path);
double obj_scrollbar_value(const char* path);
