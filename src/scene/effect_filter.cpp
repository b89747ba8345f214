// The colour filters and Lens on a scene object: each puts a surface Sprite of its own in
// place of the object's, which its draw (graphics/filter.cpp) fills from the frame.
#include <cstring>

#include "core/mem.h"
#include "graphics/display.h"
#include "graphics/filter.h"
#include "graphics/image.h"
#include "graphics/span.h"
#include "graphics/sprite.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"

namespace {

// Shared by the five colour filters: the current effect is released first, then the size is
// checked before anything is allocated, so a refusal leaves the object without an effect.
void* filter_create(SceneObject* object, SceneRequest* request, int kind, EffectDrawSlot draw) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  if (!effect_size_accepted(kind, request->params[0], request->params[1])) return nullptr;
  FilterRecord* record = static_cast<FilterRecord*>(mem_alloc(128));
  if (!record) return nullptr;
  const bool plain = kind == EFFECT_KIND_PLAIN;
  record->kind = kind;
  // Only Plain sets the object's effect name here.
  if (plain) effect_set_name(object, request->name);
  record->width = request->params[0];
  record->height = request->params[1];
  Sprite* sprite = sprite_from_new_image(record->width, record->height, 0, 255);
  if (!sprite) {
    mem_free(record);
    return nullptr;
  }
  // Only the format's low byte is replaced, with FILTER_SURFACE_KIND; the other bits stay.
  sprite->image->format = (sprite->image->format & ~0xFFu) | FILTER_SURFACE_KIND;
  sprite->owner = object;
  if (plain) sprite->image->owner = object;
  // Plain starts active; effect_plain_passive clears this flag.
  record->active = plain ? 1 : 0;
  sprite_project(sprite->transform, nullptr, SPAN_ROWS, sprite->x, sprite->y);
  effect_put_sprite(object, sprite);
  object->on_effect_draw = draw;
  // The filters have no step; their release is effect_reset, which frees the record.
  object->on_effect_step = static_cast<ObjSlot>(effect_none);
  object->on_effect_release = effect_reset;
  return record;
}

}  // namespace

void* effect_plain_create(SceneObject* object, SceneRequest* request) {
  return filter_create(object, request, EFFECT_KIND_PLAIN, filter_draw_plain);
}
void* effect_negaposi_create(SceneObject* object, SceneRequest* request) {
  return filter_create(object, request, EFFECT_KIND_NEGAPOSI, filter_draw_negaposi);
}
void* effect_monochrome_create(SceneObject* object, SceneRequest* request) {
  return filter_create(object, request, EFFECT_KIND_MONOCHROME, filter_draw_monochrome);
}
void* effect_sepia_create(SceneObject* object, SceneRequest* request) {
  return filter_create(object, request, EFFECT_KIND_SEPIA, filter_draw_sepia);
}
void* effect_morvikblue_create(SceneObject* object, SceneRequest* request) {
  return filter_create(object, request, EFFECT_KIND_MORVIKBLUE, filter_draw_morvikblue);
}

int effect_plain_passive(SceneObject* object) {
  if (effect_kind(object) != EFFECT_KIND_PLAIN) return 0;
  // The flag is cleared only on a Plain record; any other kind returns 0 untouched.
  static_cast<FilterRecord*>(object->effect)->active = 0;
  return 1;
}

int effect_plain_save(SceneObject* object, ByteWriter* out) {
  // Any other kind of effect saves 0, so the block always holds one value.
  const int active =
      effect_kind(object) == EFFECT_KIND_PLAIN ? static_cast<FilterRecord*>(object->effect)->active
                                               : 0;
  return bytes_put_i32(out, active);
}

int effect_plain_restore(SceneObject* object, ByteReader* in) {
  int32_t active = 0;
  // The value is read even when the effect is not Plain, so the reader stays in step; only a short
  // read returns 0.
  if (!bytes_get_i32(in, &active)) return 0;
  if (effect_kind(object) == EFFECT_KIND_PLAIN)
    static_cast<FilterRecord*>(object->effect)->active = active;
  return 1;
}

void* effect_lens_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  // Lens is square, n by n from params[0], though params[1] is still passed to the size check.
  const int n = request->params[0];
  if (!effect_size_accepted(EFFECT_KIND_LENS, n, request->params[1])) return nullptr;
  LensRecord* record = static_cast<LensRecord*>(mem_alloc(128));
  if (!record) return nullptr;
  record->kind = EFFECT_KIND_LENS;
  record->width = record->height = n;
  double value = 0;
  // Curvature is given per mille (500 gives 0.5) and is 1.0 when the variable is missing; distance
  // is taken as it stands.
  record->curvature =
      effect_var_number("$SYSTEM_effect_lens_curvature", &value) ? value / 1000.0 : 1.0;
  record->distance = effect_var_number("$SYSTEM_effect_lens_distance", &value) ? value : 1.0;
  // The tables start null before filter_lens_build fills them.
  record->displacement = record->weights = nullptr;
  record->taps = nullptr;
  Sprite* sprite = nullptr;
  if (filter_lens_build(record)) {
    sprite = sprite_alloc();
    if (sprite) {
      sprite->image = image_create(n, n, 0, 0);
      if (!sprite->image || !transform_init(sprite->image->nominal_width,
                                            sprite->image->nominal_height, sprite->transform))
        sprite_release(&sprite);
    }
  }
  // A failed build, Sprite, image or transform frees the tables and the record.
  if (!sprite) {
    filter_lens_free(record);
    mem_free(record);
    return nullptr;
  }
  sprite->image->format = (sprite->image->format & ~0xFFu) | FILTER_SURFACE_KIND;
  effect_set_name(object, request->name);
  sprite->owner = object;
  sprite->x = object->x;
  sprite->y = object->y;
  // With a window, the Sprite is clipped to its rectangle and rows.
  if (const ClipWindow* window = object->window) {
    sprite->clip = &window->clip32;
    sprite->transform->clip_shape = window->row_range;
  }
  sprite_project(sprite->transform, nullptr, SPAN_ROWS, sprite->x, sprite->y);
  effect_put_sprite(object, sprite);
  object->on_effect_draw = filter_draw_lens;
  object->on_effect_step = effect_lens_update;
  object->on_effect_release = effect_lens_destroy;
  return record;
}

int effect_lens_update(SceneObject*) {
  const DirtyRect& d = g_dirty_rect;
  // Any non-empty dirty rectangle whose coordinates sum above 0 widens the redraw to the whole
  // frame.
  if (!d.empty && int64_t(d.left) + d.top + d.right + d.bottom > 0)
    dirty_rect_add(0, 0, FRAME_WIDTH, FRAME_HEIGHT);
  return 1;
}

int effect_lens_destroy(SceneObject* object, int replaced) {
  if (!object) return 0;
  // The lens tables are freed only for a Lens record; effect_reset then frees the record itself.
  if (effect_kind(object) == EFFECT_KIND_LENS)
    filter_lens_free(static_cast<LensRecord*>(object->effect));
  return effect_reset(object, replaced);
}
