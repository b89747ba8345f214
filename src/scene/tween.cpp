#include <cstring>

#include "core/mem.h"
#include "scene/object.h"

// Until the tween steps exist a record holds at most an ease table; freeing returns it to
// idle.
namespace {

int free_tween(Tween* tween, ObjSlot* slot) {
  mem_free(tween->table);
  std::memset(tween, 0, sizeof(Tween));
  *slot = obj_cb_idle;
  return 1;
}

}  // namespace

int tween_free_fade(SceneObject* o) { return free_tween(&o->fade, &o->on_fade); }
int tween_free_move(SceneObject* o) { return free_tween(&o->move, &o->on_move); }
int tween_free_zoom(SceneObject* o) { return free_tween(&o->zoom, &o->on_zoom); }
int tween_free_rotate(SceneObject* o) { return free_tween(&o->rotate, &o->on_rotate); }
int tween_free_shake(SceneObject* o) { return free_tween(&o->shake, &o->on_shake); }
int tween_free_transition(SceneObject* o) {
  return free_tween(&o->transition, &o->on_transition);
}
