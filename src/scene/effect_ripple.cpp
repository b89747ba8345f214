// Ripple: rings running outward from the Sprite's pivot, drawn into a work image from the
// object's saved picture at most once every 32 ms.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/mem.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/effect_ripple.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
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
  mem_free(r->phase);
  mem_free(r->offsets);
  mem_free(r->cosine);
  mem_free(r->sine);
  r->offsets = nullptr;
  r->cosine = nullptr;
  r->sine = nullptr;
  r->distance = nullptr;
  r->angle = nullptr;
  r->phase = nullptr;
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
  // The AVX-512 row reads the angles' cosines and sines instead of looking them up; without
  // the memory it looks them up.
  if (effect_ripple_row_wide()) {
    r->cosine = static_cast<float*>(mem_alloc(n * sizeof(float)));
    r->sine = static_cast<float*>(mem_alloc(n * sizeof(float)));
    if (!r->cosine || !r->sine) {
      mem_free(r->cosine);
      mem_free(r->sine);
      r->cosine = r->sine = nullptr;
    }
    for (size_t i = 0; r->cosine && i < n; ++i) {
      r->cosine[i] = g_cosine_table[r->angle[i]];
      r->sine[i] = g_sine_table[r->angle[i]];
    }
  }
  return true;
}

// The phase keys of the vector rows for the current wave number; without them (no memory,
// or keys past the vector limit) every row runs the scalar loop.
void build_phase(RippleRecord* r) {
  if (r->phase && r->phase_wave_number == r->wave_number) return;
  mem_free(r->phase);
  r->phase = nullptr;
  const size_t n = size_t(r->table_width) * size_t(r->table_height);
  auto* phase = static_cast<int32_t*>(mem_alloc(n * sizeof(int32_t)));
  if (!phase) return;
  for (size_t i = 0; i < n; ++i) {
    const int64_t key = effect_ripple_phase_key(r->distance[i], r->wave_number);
    if (key >= RIPPLE_VECTOR_KEY_LIMIT) {
      mem_free(phase);
      return;
    }
    phase[i] = int32_t(key);
  }
  r->phase = phase;
  r->phase_wave_number = r->wave_number;
}

// Pictures from this many pixels share their steps with the render workers: some tens of
// microseconds of work, well above what waking them costs.
constexpr int64_t kSharedPixels = 128 * 128;

// One step over the work image, rows [0, rows) drawn from the tables and the rest cleared.
struct RippleStep {
  const RippleRecord* r;
  Image* work;
  RippleRow row;  // the fields every row shares
  RippleRowKernel kernel;
  int rows;
};

void step_rows(void* context, int top, int bottom) {
  const RippleStep& job = *static_cast<const RippleStep*>(context);
  const RippleRecord* r = job.r;
  const int width = job.work->width, w = job.row.count;
  RippleRow row = job.row;
  for (int y = top; y <= bottom; ++y) {
    uint32_t* out = image_row(job.work, y);
    if (y >= job.rows) {
      std::memset(out, 0, size_t(width) * 4);
      continue;
    }
    const size_t at = size_t(y) * r->table_width;
    row.distance = r->distance + at;
    row.phase = r->phase ? r->phase + at : nullptr;
    row.angle = r->angle + at;
    row.cosine = r->cosine ? r->cosine + at : nullptr;
    row.sine = r->sine ? r->sine + at : nullptr;
    row.out = out;
    row.y = y;
    job.kernel(row);
    if (w < width) std::memset(out + w, 0, size_t(width - w) * 4);
  }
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
  build_phase(r);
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
  RippleRow row{};
  row.count = w;
  row.wave_number = r->wave_number;
  row.shift = int64_t(r->steps) * r->wave_number;
  row.amplitude = double(uint32_t(r->amplitude));
  row.saved = image_row(saved, 0);
  row.saved_width = saved->width;
  row.saved_height = saved->height;
  const bool vector = r->phase && row.shift >= 0 && row.shift < RIPPLE_VECTOR_SHIFT_LIMIT &&
                      int64_t(saved->width) * saved->height <= INT32_MAX;
  const RippleRowKernel kernel = vector ? effect_ripple_row_current() : effect_ripple_row_scalar;
  // The offset table of the amplitude, kept until the amplitude changes.
  const uint32_t amplitude = uint32_t(r->amplitude);
  if (vector && kernel == effect_ripple_row_avx2 && amplitude <= RIPPLE_OFFSET_AMPLITUDE_MAX &&
      std::max({saved->width, saved->height, r->table_width}) <= RIPPLE_OFFSET_SIDE_MAX) {
    if (!r->offsets)
      r->offsets = static_cast<int32_t*>(mem_alloc(RIPPLE_OFFSET_ENTRIES * sizeof(int32_t)));
    if (r->offsets && (!r->offsets_ready || r->offsets_amplitude != amplitude)) {
      effect_ripple_offsets(r->offsets, amplitude);
      r->offsets_amplitude = amplitude;
      r->offsets_ready = 1;
    }
    row.offsets = r->offsets;
  }
  // The rows are shared with the render workers; each writes only its own rows of the work
  // image and reads what is settled before they start. A small picture is not worth waking
  // them for.
  RippleStep job{r, work, row, kernel, h};
  if (int64_t(work->width) * work->height >= kSharedPixels) {
    render_share_rows(step_rows, &job, work->height);
  } else {
    step_rows(&job, 0, work->height - 1);
  }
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
