// The request record that every scene executor fills and hands to the tree walk, the wait
// test, and Delete.
#pragma once
#include <cstdint>

struct SceneObject;
struct Image;
struct ScriptContext;
struct ScriptBlock;

constexpr int REQUEST_PATTERN_BYTES = 128;

struct SceneRequest {
  int owner_id;
  int time;
  int params[25];
  const char* texts[13];
  const char* easing;
  const char* keyword;
  const char* name;
  int result;
  int all;              // apply to whole subtrees
  int from_system;      // the pattern began with '<': alias lookups search the game scene
  ScriptContext* context;
  ScriptBlock* block;
  char pattern[REQUEST_PATTERN_BYTES];
  char alias[REQUEST_PATTERN_BYTES];
  Image* image;
  SceneObject* object;
  int (*compare)(SceneObject* object);
  int (*apply)(SceneObject* object, SceneRequest* request);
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
// other deletions by the scene gates; takes the scene lock itself. 0 for an empty pattern.
int scene_delete(int owner_id, const char* pattern);
// 1 while the delete gate is closed.
int scene_delete_in_progress();
