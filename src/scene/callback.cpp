/*
 * Draw slots for scene objects. The idle, erased, hidden and finished slots only report their slot
 * code; all but idle also set appeared. obj_draw_image draws an object's text, or its sprite
 * through the effect draw slot with the proxy rows as mask. obj_draw_proxy passes the proxy and
 * the parent's proxy to the object's proxy renderer.
 */
#include "core/system.h"
#include "graphics/blend.h"
#include "scene/object.h"

int obj_cb_idle(SceneObject*) { return SLOT_IDLE; }

int obj_cb_erased(SceneObject* object) {
  object->appeared = 1;
  return SLOT_ERASED;
}

int obj_cb_hidden(SceneObject* object) {
  object->appeared = 1;
  return SLOT_HIDDEN;
}

int obj_cb_finished(SceneObject* object) {
  object->appeared = 1;
  return SLOT_TEXT_FINISHED;
}

int sprite_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap*, void*) {
  return sprite_draw(sprite, mask);
}

int sprite_draw_masked(Sprite* sprite, uint8_t* const* mask, const TransitionMap* transition,
                       void*) {
  // With no transition, no rule map or a zero threshold this uses the plain draw, so the masked
  // draw always gets both a map and a threshold.
  if (!transition || !transition->rule_map || !transition->threshold)
    return sprite_draw(sprite, mask);
  return sprite_draw_masked(sprite, mask, transition);
}

int obj_draw_image(SceneObject* object) {
  if (g_text_erase.load() && object->hideable) return 0;
  if (!object->drawing_enabled) return 0;
  if (object->text) return obj_draw_text(object);
  if (!object->sprite) return 0;
  EffectDrawSlot draw = object->on_effect_draw;
  if (!draw) draw = sprite_draw;
  uint8_t* const* mask = object->proxy ? object->proxy->rows : nullptr;
  // A draw that returns 0 clears appeared, but the slot still returns 1.
  if (draw(object->sprite, mask, tween_transition_map(object), object->effect) == 0)
    object->appeared = 0;
  return 1;
}

int obj_draw_proxy(SceneObject* object) {
  if (object->on_proxy_render && object->proxy)
    object->on_proxy_render(object->proxy, object->parent ? object->parent->proxy : nullptr);
  return 1;
}
