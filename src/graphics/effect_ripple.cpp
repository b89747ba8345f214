// Ripple: rings running outward from the Sprite's pivot, drawn into a work image from the
// object's saved picture at most once every 32 ms.
#include <cmath>
#include <cstring>

#include "core/mem.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/effect.h"
#include "graphics/effect_records.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

namespace {

RippleRecord* record_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_RIPPLE ? static_cast<RippleRecord*>(object->effect)
                                                   : nullptr;
}

void free_all(RippleRecord* r) {
  mem_free(r->distance);
  mem_free(r->angle);
  r->distance = nullptr;
  r->angle = nullptr;
  image_release(&r->work);
  effect_eased_free(&r->head.eased);
}

bool build_tables(RippleRecord* r, const Sprite* sprite) {
  const Image* image = r->saved;
  const int w = image->width, h = image->height;
  const size_t n = size_t(w) * size_t(h);
  r->distance = static_cast<float*>(mem_alloc(n * sizeof(float)));
  r->angle = static_cast<uint8_t*>(mem_alloc(n));
  if (!r->distance || !r->angle) return false;
  r->table_width = w;
  r->table_height = h;
  const int cx = int(sprite->transform->pivot_x), cy = int(sprite->transform->pivot_y);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double dx = double(cx - x), dy = double(cy - y);
      r->distance[size_t(y) * w + x] = float(std::sqrt(dx * dx + dy * dy));
      const double a = std::atan2(double(y - cy), double(cx - x)) / 3.141592653589793 * 128.0 + 256.0;
      r->angle[size_t(y) * w + x] = uint8_t(int(a) & 255);
    }
  }
  return true;
}

// Ends the ripple: it stays at its amplitude, or gives the picture back when that is 0.
void ripple_end(SceneObject* object, RippleRecord* r) {
  effect_ripple_destroy(object, r->end_amplitude == 0 ? 1 : 0);
}

}  // namespace

void* effect_ripple_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  RippleRecord* r = nullptr;
  EasedState e{};
  if (object->on_effect_step == effect_ripple_update && (r = record_of(object))) {
    if (!effect_eased_begin(&e, object, request)) return nullptr;
    effect_eased_free(&r->head.eased);
  } else {
    effect_release_current(object);
    if (!effect_eased_begin(&e, object, request) || !object->sprite->image ||
        !object->sprite->transform || !effect_private_image(object))
      return nullptr;
    r = mem_new<RippleRecord>();
    if (!r) return nullptr;
    r->head.kind = EFFECT_KIND_RIPPLE;
    Sprite* sprite = object->sprite;
    r->work = image_copy_exact(sprite->image);
    r->saved = sprite->image;
    if (!r->work || !build_tables(r, sprite)) {
      free_all(r);
      mem_free(r);
      return nullptr;
    }
    r->work->owner = object;
    sprite->image = r->work;
    sprite->owns_image = 0;
  }
  r->head.eased = e;
  r->steps = 0;
  r->last_ripple = 0;
  r->amplitude = 0;
  r->active = 1;
  r->wave_number = int(256.0 / r->work->width * 20.0);
  r->start_amplitude = int(e.start * 0.02);
  r->end_amplitude = int(e.end * 0.02);
  effect_set_name(object, request->name);
  if (!effect_eased_table(&r->head.eased, r->end_amplitude - r->start_amplitude)) {
    // The tables and images stay with the object; without a table the ripple ends.
    r->head.eased.frame_count = 0;
  }
  object->on_effect_step = effect_ripple_update;
  object->on_effect_release = effect_ripple_destroy;
  return r;
}

int effect_ripple_update(SceneObject* object) {
  RippleRecord* r = record_of(object);
  if (!r || !object->sprite) return 0;
  EasedState& e = r->head.eased;
  if (r->active) {
    if (!effect_eased_running(&e)) {
      ripple_end(object, r);
      obj_mark_dirty(object);
      return 1;
    }
    r->amplitude = effect_eased_value(&e, r->start_amplitude, r->end_amplitude);
  }
  if (int32_t(object->last_step_time - r->last_ripple) < 32) return SLOT_EFFECT_EARLY;
  r->steps += 1;
  r->last_ripple = object->last_step_time;
  Image* work = r->work;
  const Image* saved = r->saved;
  const int w = std::min(r->table_width, work->width), h = std::min(r->table_height, work->height);
  // Every pixel of the work image is written once: a sample from the saved picture, or 0
  // where the sample falls outside it or the tables do not reach.
  const double amplitude = double(uint32_t(r->amplitude));
  const double steps = double(r->steps), wave_number = double(r->wave_number);
  const int saved_w = saved->width, saved_h = saved->height;
  for (int y = 0; y < h; ++y) {
    uint32_t* out = image_row(work, y);
    const float* distance = r->distance + size_t(y) * r->table_width;
    const uint8_t* angle = r->angle + size_t(y) * r->table_width;
    for (int x = 0; x < w; ++x) {
      const int e_index = int((double(distance[x]) - steps) * wave_number);
      const double s = double(g_sine_table[e_index & 255]) * amplitude;
      const uint8_t a = angle[x];
      const int sx = int(x + s * double(g_cosine_table[a]));
      const int sy = int(y - s * double(g_sine_table[a]));
      out[x] = sx >= 0 && sx < saved_w && sy >= 0 && sy < saved_h ? image_row(saved, sy)[sx] : 0;
    }
    if (w < work->width) std::memset(out + w, 0, size_t(work->width - w) * 4);
  }
  for (int y = h; y < work->height; ++y) std::memset(work->rows[y], 0, size_t(work->width) * 4);
  obj_mark_dirty(object);
  effect_eased_advance(&e, object);
  return 1;
}

int effect_ripple_destroy(SceneObject* object, int replaced) {
  RippleRecord* r = record_of(object);
  if (!r) return effect_reset(object, replaced);
  if (!replaced) {
    r->active = 0;
    return 1;
  }
  if (object->sprite && object->sprite->image == r->work) {
    object->sprite->image = r->saved;
    object->sprite->owns_image = 1;
  } else {
    image_release(&r->saved);
  }
  free_all(r);
  return effect_reset(object, replaced);
}

int effect_ripple_save(SceneObject* object, ByteWriter* out) {
  RippleRecord* r = record_of(object);
  return r ? effect_eased_save(&r->head.eased, out) : 1;
}

int effect_ripple_restore(SceneObject* object, ByteReader* in) {
  EasedState* e = nullptr;
  if (!effect_eased_recreate(object, in, EFFECT_KIND_RIPPLE, &e)) return 0;
  RippleRecord* r = record_of(object);
  if (e && r && r->active && !effect_eased_running(e)) {
    r->amplitude = effect_eased_value(e, r->start_amplitude, r->end_amplitude);
    ripple_end(object, r);
  }
  return 1;
}
