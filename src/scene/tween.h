// The six animation records every scene object carries and the motion trail. The scene reads
// only the words below; the tween steps and the trail fill the rest.
#pragma once
#include <cstdint>

struct SceneObject;
struct Transform;

enum TweenKind : int {
  TWEEN_MOVE = 12289,
  TWEEN_FADE = 12290,
  TWEEN_ZOOM = 12291,
  TWEEN_ROTATE = 12292,
  TWEEN_SHAKE = 12293,
  TWEEN_TRANSITION = 12294,
};

// One running animation; zero while idle.
struct Tween {
  int enabled;        // set for every object by scene_enable_all; the step waits for it
  int restore;        // set by a snapshot restore, cleared by the next set-up or step
  int frame;          // 16.16 frame counter
  int rate;
  int duration_ms;
  int steps;
  double* table;      // ease table (mem_alloc block) or null
  int hold;           // a transition that ended below full level keeps its slot
};

// The afterimage copies of an object (SetBlur).
constexpr int TRAIL_MAX_COPIES = 128;
struct Trail {
  int enabled;
  int order;                    // nonzero: copies drawn under the object
  int count;
  int opacity;                  // per mille
  int interval;                 // ms
  uint32_t clocks[3];           // move, rotate, zoom
  int delays[3];
  uint8_t flags[4];             // move, rotate, zoom still catching up
  int copy_x[TRAIL_MAX_COPIES];
  int copy_y[TRAIL_MAX_COPIES];
  Transform* copies;            // 129 Transforms (mem_alloc block) or null
};

// Each frees what its tween holds, zeroes the record and puts obj_cb_idle into its slot; 1.
int tween_free_fade(SceneObject* object);
int tween_free_move(SceneObject* object);
int tween_free_zoom(SceneObject* object);
int tween_free_rotate(SceneObject* object);
int tween_free_shake(SceneObject* object);
int tween_free_transition(SceneObject* object);
