// FloatBubble: a blurred particle image put in as the object's Sprite, drawn as nothing while
// the effect is attached; the window's area is redrawn every frame.
#include "core/mem.h"
#include "core/text.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"

void* effect_floatbubble_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  FloatBubbleRecord* r = mem_new<FloatBubbleRecord>();
  if (!r) return nullptr;
  r->kind = EFFECT_KIND_FLOATBUBBLE;
  Sprite* bubble = sprite_from_file("data/particle.png");
  // The blur below writes the pixels: never those of a preloaded texture.
  if (bubble && !image_unshare(bubble->image)) sprite_release(&bubble);
  if (!bubble) {
    mem_free(r);
    effect_reset(object, 1);
    return nullptr;
  }
  Image* image = bubble->image;
  for (int i = 0; i < 8; ++i)
    box_blur3x3(reinterpret_cast<uint32_t*>(image->pixels), image->width, image->height);
  r->window = object->window;
  if (const ClipWindow* window = object->window) {
    bubble->clip = &window->clip32;
    bubble->transform->clip_shape = window->row_range;
  }
  bubble->owner = object;
  r->bubble = bubble;
  effect_put_sprite(object, bubble);
  object->on_effect_draw = effect_floatbubble_draw;
  object->on_effect_step = effect_floatbubble_update;
  object->on_effect_release = effect_floatbubble_destroy;
  return r;
}

int effect_floatbubble_update(SceneObject* object) {
  if (effect_kind(object) != EFFECT_KIND_FLOATBUBBLE) return 0;
  const FloatBubbleRecord* r = static_cast<const FloatBubbleRecord*>(object->effect);
  if (r->bubble && r->bubble == object->sprite && r->bubble->opacity == 0)
    return SLOT_EFFECT_EARLY;
  effect_dirty_window(object);
  return 1;
}

int effect_floatbubble_destroy(SceneObject* object, int replaced) {
  return effect_reset(object, replaced);
}

int effect_floatbubble_draw(Sprite*, uint8_t* const*, const TransitionMap*, void*) { return 1; }
