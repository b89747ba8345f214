// The request record that every scene executor fills and hands to the tree walk, the wait
// test, and Delete.
#pragma once
#include <cstdint>

struct SceneObject;
struct Image;
struct SceneBlock;

// A name pattern holds '@' and a whole alias (127 bytes) with its NUL; an alias 127 bytes.
constexpr int REQUEST_ALIAS_BYTES = 128;
constexpr int REQUEST_PATTERN_BYTES = REQUEST_ALIAS_BYTES + 1;
constexpr int REQUEST_PARAM_COUNT = 25;
constexpr int REQUEST_TEXT_COUNT = 13;

// Entries of `params` the executors use.
enum RequestParam : int {
  REQ_PARAM_X = 8,            // an x, y position (SetComposite's offset, a hit test's cursor)
  REQ_PARAM_Y = 9,
  REQ_PARAM_LOOP_END = 13,    // SetLoopPoint end (ms); SetBlur copy count
  REQ_PARAM_LOOP_START = 14,  // SetLoopPoint start (ms)
  REQ_PARAM_OPACITY = 15,     // SetBlur opacity (per mille)
  REQ_PARAM_CODE16 = 16,      // shade or tone code
  REQ_PARAM_INTERVAL = 17,    // swing interval, softness
  REQ_PARAM_CODE = 18,        // navigation code, script position, scroll step, fov, trail order
};
// Entries of `texts`: 0..4 the tweens' targets, 9 and 10 SetVertex's anchors.
constexpr int REQ_TEXT_ANCHOR_H = 9;
constexpr int REQ_TEXT_ANCHOR_V = 10;

// Every field starts zeroed: a request on the stack is complete once its executor fills it.
struct SceneRequest {
  int owner_id = 0;
  int time = 0;               // duration (ms) or one integer argument
  int params[REQUEST_PARAM_COUNT] = {};
  const char* texts[REQUEST_TEXT_COUNT] = {};
  const char* easing = nullptr;
  const char* keyword = nullptr;
  const char* name = nullptr;  // effect or rule image name
  int result = 0;
  int all = 0;              // apply to whole subtrees
  int from_system = 0;      // the pattern began with '<': alias lookups search the game scene
  SceneBlock* block = nullptr;
  char pattern[REQUEST_PATTERN_BYTES] = {};
  char alias[REQUEST_ALIAS_BYTES] = {};
  Image* image = nullptr;
  SceneObject* object = nullptr;  // SetScrollbar's and SetSurface's target
  int (*compare)(SceneObject* object) = nullptr;
  int (*apply)(SceneObject* object, SceneRequest* request) = nullptr;
};

// The apply callback of the waits: 1 (and the result flag cleared) when the object is busy.
int req_wait_test(SceneObject* object, SceneRequest* request);
// Delete: obj_delete(object, owner id).
int req_delete(SceneObject* object, SceneRequest* request);
// Request: the object's Request handler with the keyword.
int req_call_request(SceneObject* object, SceneRequest* request);
// SetAlias: the object's alias becomes the request's alias.
int req_set_alias(SceneObject* object, SceneRequest* request);
// The callback that does nothing; a walk whose callback becomes it stops.
int req_noop(SceneObject* object, SceneRequest* request);

// Deletes every object the pattern names in the context's tree, ordered against waits and
// other deletions by the scene gates; takes the scene lock itself (never call it holding
// LOCK_SCENE). 0 for an empty pattern, and 0 without deleting once quit is set while it
// waits for a gate.
int scene_delete(int owner_id, const char* pattern);
// 1 while the delete gate is closed.
int scene_delete_in_progress();
