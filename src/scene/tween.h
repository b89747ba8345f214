// The six animation records every scene object carries (one per kind, zero while idle), their
// set-ups, steps and frees, and the motion trail. Set-ups run under the scene lock on script
// threads; steps and frees on the render thread under the same lock.
#pragma once
#include <cstdint>

#include "core/text.h"
#include "graphics/span.h"
#include "scene/ease.h"

struct SceneObject;
struct SceneRequest;
struct Transform;
struct Sprite;

constexpr int TWEEN_EASING_BYTES = 16;        // at most 15 bytes of the name are kept
constexpr int TWEEN_RULE_NAME_BYTES = 260;
constexpr int TWEEN_MAX_STEPS = 65535;
constexpr int MOVE_PATH_POINTS = 16000;       // a longer straight line is cut; the end applies the target
constexpr int BEZIER_SEGMENT_POINTS = 1024;
constexpr int BEZIER_MAX_SEGMENTS = 255;
constexpr int TRANSITION_MAP_WIDTH = 1024;
constexpr int TRANSITION_MAP_HEIGHT = 576;
constexpr int PATH_EMPTY = -32768;            // coordinate of a path point not yet written

// Every record begins with these two words. `frame` counters are 16.16 and never wrap: the
// integer part indexes the ease table.
struct FadeTween {
  int enabled;        // set by scene_enable_all; until then the step only reports a change
  int restore;        // set by a snapshot restore; the next set-up then changes nothing
  uint32_t frame;
  int rate;
  uint8_t start, target;
  int duration_ms;
  double* table;
  int steps;
  char easing[TWEEN_EASING_BYTES];
};

struct MoveTween {
  int enabled;
  int restore;
  int start_x, start_y, start_z;
  int target_x, target_y, target_z;
  uint32_t frame;
  int rate;
  double* table;
  Point3* path;
  int steps;
  int path_count;     // points of the path in use
  // What a step reads comes before here: the first 64 bytes.
  int duration_ms;
  char* points;       // a BezierMove's point text with every coordinate resolved, or null
  char easing[TWEEN_EASING_BYTES];
};

struct ZoomTween {
  int enabled;
  int restore;
  int start_h, start_v;
  int target_h, target_v;
  uint32_t frame;
  int rate;
  int duration_ms;
  double* table_h;
  double* table_v;
  int steps;
  char easing[TWEEN_EASING_BYTES];
};

struct RotateTween {
  int enabled;
  int restore;
  int start[3];       // degrees about x, y, z
  int target[3];
  uint32_t frame;
  int rate;
  int duration_ms;
  double* table[3];
  int steps;
  char easing[TWEEN_EASING_BYTES];
};

struct ShakeTween {
  int enabled;
  int restore;
  int h_start, h_end;   // signed 16-bit amplitudes
  int v_start, v_end;   // unsigned 16-bit amplitudes
  uint32_t frame;
  int rate;
  int duration_ms;
  uint32_t last_swing;  // on the object's step clock
  int sign;
  int last_dx, last_dy;
  int interval;         // ms; a swing needs more than this since the last one
  double* table_h;
  double* table_v;
  int steps;
  char easing[TWEEN_EASING_BYTES];
};

struct TransitionTween {
  int enabled;
  int restore;
  int hold;           // ended below full level: the object stays masked at the end level
  int duration_ms;
  uint32_t frame;
  int rate;
  int start_level, end_level;  // 0..255
  int map_width, map_height;
  uint8_t* rule_map;  // map_width x map_height bytes
  uint8_t threshold[256];
  double softness;    // 255 / softness; +inf for a hard edge
  double* table;
  int steps;
  char easing[TWEEN_EASING_BYTES];
  char rule_name[TWEEN_RULE_NAME_BYTES];
  TransitionMap map;  // what the masked draw reads: the rule map and the threshold table
};

// The afterimage copies of an object (SetBlur). Every table holds one entry more than the
// largest count, all of them filled, as the snapshot stores them.
constexpr int TRAIL_MAX_COPIES = 128;
constexpr int TRAIL_SLOTS = TRAIL_MAX_COPIES + 1;
struct Trail {
  int enabled;
  int order;                    // nonzero: copies drawn under the object
  int count;
  int opacity;                  // per mille
  int interval;                 // ms
  uint32_t clocks[3];           // move, rotate, zoom
  int delays[3];
  uint8_t flags[4];             // move, rotate, zoom still catching up
  int copy_x[TRAIL_SLOTS];
  int copy_y[TRAIL_SLOTS];
  Transform* copies;            // TRAIL_SLOTS Transforms (mem_alloc block) or null
};

// Starts (or restarts) a trail of `count` copies of the Sprite, `interval` ms apart, at
// `opacity` per mille of the object's; 0 without a Sprite, for a count outside 1..128, an
// interval below 0 or an opacity outside 1..1000 (the trail is then left as it was).
int trail_start(Trail* trail, Sprite* sprite, int count, int opacity, int interval, int order);
// The trail's step hooks; the move, zoom and rotate steps call them while the object's Trail
// is enabled. trail_update returns 1 when a copy changed.
int trail_update(SceneObject* object, int (*step)(SceneObject*));
// Starts (or restarts) the afterimage trail of a Sprite: 1, or 0 when there is no Sprite,
// more than 128 copies or an opacity outside 1..1000.
int trail_start(Trail* trail, Sprite* sprite, int count, int opacity, int interval, int order);
void trail_reset(SceneObject* object, int (*step)(SceneObject*));
// Draws the copies, the oldest first, through the object's effect draw slot while any of
// them is still catching up; 1 when it drew.
int trail_draw(SceneObject* object);

// Set-ups: the apply callbacks of the animation executors; each returns 1 so the walk goes
// on, whether or not a tween started.
int tween_setup_move(SceneObject* object, SceneRequest* request);
int tween_setup_bezier(SceneObject* object, SceneRequest* request);
int tween_setup_fade(SceneObject* object, SceneRequest* request);
int tween_setup_zoom(SceneObject* object, SceneRequest* request);
int tween_setup_rotate(SceneObject* object, SceneRequest* request);
int tween_setup_shake(SceneObject* object, SceneRequest* request);
int tween_setup_transition(SceneObject* object, SceneRequest* request);

// Steps, called once per frame by the render thread: 1 when the object changed (or the tween
// is not enabled yet), 0 when nothing changed.
int tween_step_fade(SceneObject* object);
int tween_step_move(SceneObject* object);
int tween_step_zoom(SceneObject* object);
int tween_step_rotate(SceneObject* object);
int tween_step_shake(SceneObject* object);
int tween_step_transition(SceneObject* object);

// Each frees what its tween holds, zeroes the record and puts obj_cb_idle into its slot; 1.
int tween_free_fade(SceneObject* object);
int tween_free_move(SceneObject* object);
int tween_free_zoom(SceneObject* object);
int tween_free_rotate(SceneObject* object);
int tween_free_shake(SceneObject* object);
int tween_free_transition(SceneObject* object);

// Frames of a tween of `time` ms at the current frame rate: 1 to 65,535.
int tween_steps(int time);
// The transition map an object's draw passes on: its running transition's, or null.
const TransitionMap* tween_transition_map(const SceneObject* object);
// Relative targets name variables through this hook, which the script side fills: 1 with the
// variable's number (and its text, for a text variable, or null) when it exists.
struct TweenHooks {
  int (*var_value)(const char* name, double* number, const char** text);
};
extern TweenHooks g_tween_hooks;
