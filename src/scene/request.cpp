#include "scene/request.h"

#include <cstring>

#include "core/system.h"
#include "core/thread.h"
#include "scene/block.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"

namespace {

// A scroll bar's step slots only re-choose its draw slot each frame: nothing runs there, so
// a wait or a deferred deletion does not wait for them forever.
bool idle(ObjSlot slot) {
  return slot == obj_cb_idle || slot == obj_cb_erased || slot == obj_choose_draw;
}

bool gate_absent(Handle gate) { return gate == 0 || gate == HANDLE_NONE; }

Handle quit_handle() { return gate_absent(g_quit_event) ? HANDLE_NONE : g_quit_event; }

// A gate is waited for in slices of real time, so that a quit raised without its event
// still ends the wait.
constexpr uint32_t kGateSliceMs = 50;

// Waits until the gate is set; with `take`, resets it in the same step. 0 when quit is set
// while the gate is closed.
int gate_wait(Handle gate, bool take) {
  for (;;) {
    if (gate_absent(gate)) return 1;
    if (take ? event_try_take(gate) : event_is_set(gate)) return 1;
    if (g_quit.load()) return 0;
    Handle handles[2] = {gate, quit_handle()};
    if (wait_any_real(handles, 2, kGateSliceMs) == WAIT_FAILED) return 0;
  }
}

void gate_open(Handle gate) {
  if (!gate_absent(gate)) event_set(gate);
}

// Whether the object still does something a wait without a target waits for.
bool busy_any(const SceneObject* o) {
  const SceneHooks& h = g_scene_hooks;
  if (!idle(o->on_fade) || !idle(o->on_move) || !idle(o->on_zoom) || !idle(o->on_rotate) ||
      !idle(o->on_shake))
    return true;
  if (!idle(o->on_transition) && !o->transition.hold) return true;
  if (!idle(o->on_effect_step)) return true;
  if (!idle(o->on_text) && o->on_text != obj_cb_finished) return true;
  if (o->text && h.text_voice && h.sound_is_playing) {
    SoundChannel* voice = h.text_voice(o->text);
    if (voice && h.sound_is_playing(voice)) return true;
  }
  if (o->sound && h.sound_is_playing && h.sound_is_playing(o->sound)) return true;
  if (o->process && o->process->block) {
    int state = o->process->block->state.load();
    if (state != BLOCK_PROCESS_FINISHED && state != BLOCK_PROCESS_PARKED) return true;
  }
  if (o->movie && !idle(o->on_movie)) return true;
  return false;
}

// Whether the slot that holds the compared step function is still running.
bool busy_on(const SceneObject* o, int (*compare)(SceneObject*)) {
  if (idle(compare)) return false;
  if (o->on_transition == compare) return !o->transition.hold;
  const ObjSlot slots[] = {o->on_fade,        o->on_move,  o->on_zoom, o->on_rotate,
                           o->on_shake,       o->on_text,  o->on_movie, o->on_draw,
                           o->on_effect_step, o->on_activate};
  for (ObjSlot slot : slots)
    if (slot == compare) return true;
  return false;
}

}  // namespace

int req_wait_test(SceneObject* object, SceneRequest* request) {
  bool busy = request->compare ? busy_on(object, request->compare) : busy_any(object);
  if (!busy) return 0;
  request->result = 0;
  return 1;
}

int req_delete(SceneObject* object, SceneRequest* request) {
  return obj_delete(object, request->owner_id);
}

int req_call_request(SceneObject* object, SceneRequest* request) {
  if (!object->on_request) return 0;
  return object->on_request(object, request->keyword);
}

int req_set_alias(SceneObject* object, SceneRequest* request) {
  std::memset(object->alias, 0, sizeof(object->alias));
  std::memcpy(object->alias, request->alias, strnlen(request->alias, sizeof(object->alias) - 1));
  return 1;
}

int req_noop(SceneObject*, SceneRequest*) { return 0; }

int scene_delete(int owner_id, const char* pattern) {
  if (!pattern || !*pattern) return 0;
  if (std::strlen(pattern) >= size_t(REQUEST_PATTERN_BYTES)) return 0;
  if (!gate_wait(g_request_gate, true)) return 0;
  if (!gate_wait(g_delete_gate, true)) {
    gate_open(g_request_gate);
    return 0;
  }
  if (!gate_wait(g_walk_gate, false)) {
    gate_open(g_delete_gate);
    gate_open(g_request_gate);
    return 0;
  }
  scene_lock();
  SceneRequest request{};
  request.owner_id = owner_id;
  std::strcpy(request.pattern, pattern);
  request.apply = req_delete;
  scene_walk(root_first_object(owner_id), &request);
  gate_open(g_request_gate);
  gate_open(g_delete_gate);
  scene_unlock();
  return 1;
}

int scene_delete_in_progress() {
  return !gate_absent(g_delete_gate) && !event_is_set(g_delete_gate) ? 1 : 0;
}
