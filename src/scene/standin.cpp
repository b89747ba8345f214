// Entry points of scene parts that are not built yet. Each is idle: it changes nothing and
// reports an idle or empty result; the trail draw is the plain one the draw slots rely on.
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

int obj_request_generic(SceneObject*, const char*) { return 0; }
int obj_request_image(SceneObject*, const char*) { return 0; }
int obj_request_text(SceneObject*, const char*) { return 0; }
int obj_request_media(SceneObject*, const char*) { return 0; }
int obj_request_process(SceneObject*, const char*) { return 0; }
int obj_request_scrollbar(SceneObject*, const char*) { return 0; }
int choice_enter_leave(SceneObject*) { return 0; }
int choice_track_mouse(SceneObject*, SceneRequest*) { return 0; }
int choice_set_clickable(const char*, int) { return 1; }
int choice_hide_parts(const char*, int) { return 1; }
int choice_set_absolute(const char*, int) { return 1; }
void scene_clear_full_buffers() {}
int trail_update(SceneObject*, int (*)(SceneObject*)) { return 0; }
void trail_reset(SceneObject*, int (*)(SceneObject*)) {}

// The trail's copies through the object's effect draw slot, oldest first, at the trail's
// share of the Sprite's opacity; the Sprite's Transform and opacity are put back.
int trail_draw(SceneObject* object) {
  Trail& t = object->trail;
  Sprite* s = object->sprite;
  if (!s || !t.enabled || !t.copies || !(t.flags[0] || t.flags[1] || t.flags[2])) return 0;
  if (t.count < 1 || t.count > TRAIL_MAX_COPIES) return 0;
  EffectDrawSlot draw = sprite_draw;
  if (object->on_effect_draw) draw = object->on_effect_draw;
  const uint8_t opacity = s->opacity;
  Transform* own = s->transform;
  s->opacity = uint8_t(t.opacity / 1000.0 * opacity);
  for (int k = t.count - 1; k >= 0; k--) {
    s->transform = &t.copies[k];
    draw(s, object->proxy ? object->proxy->rows : nullptr, tween_transition_map(object),
         object->effect);
  }
  s->transform = own;
  s->opacity = opacity;
  return 1;
}
