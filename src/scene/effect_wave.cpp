// The waves: the object's rows shifted sideways along a sine that moves down the picture,
// by changing only the span table's extents. Spiral is accepted and shows the object as it is.
#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"

namespace {

// Returns the record only while the object's current effect is a wave, otherwise null, so update,
// destroy and save fall back to a reset or do nothing.
WaveRecord* record_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_WAVE ? static_cast<WaveRecord*>(object->effect)
                                                 : nullptr;
}

// Matches by prefix: the name only has to start with a table word, so "LowWave2" gives 64; a null
// or unknown name gives 4096.
int period_of(const char* name) {
  auto is = [name](const char* row) {
    const size_t n = std::strlen(row);
    return std::strncmp(name, row, n) == 0;
  };
  if (!name) return 4096;
  if (is("LowWave")) return 64;
  if (is("MiddleWave")) return 512;
  if (is("HighWave")) return 1024;
  return 4096;
}

// Adds with saturation to the 16-bit range, e.g. 32700 shifted by 100 gives 32767, not a wrapped
// negative.
int16_t shift(int16_t value, int by) {
  return int16_t(std::clamp(int(value) + by, -32768, 32767));
}

}  // namespace

// Spreads one period over the rows in 16.16 fixed point, so phase[i] is the whole part of i *
// period / rows; e.g. 256 rows with period 512 gives step 2.0 and phases 0, 2, 4, … 510.
void effect_wave_phase(int* phase, int rows, int period) {
  if (rows <= 0) return;
  const uint32_t step = uint32_t((int64_t(period) * 65536) / rows);
  uint32_t acc = 0;
  for (int i = 0; i < rows; ++i) {
    phase[i] = int(acc >> 16);
    acc += step;
  }
}

void* effect_wave_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  WaveRecord* r = mem_new<WaveRecord>();
  if (!r) return nullptr;
  r->head.kind = EFFECT_KIND_WAVE;
  EasedState& e = r->head.eased;
  if (!effect_eased_begin(&e, object, request) || !object->sprite->image ||
      object->sprite->image->height <= 0) {
    mem_free(r);
    return nullptr;
  }
  const Image* image = object->sprite->image;
  // Start and end are thousandths of half the image width: a 640-wide image with start 500 gives
  // 320 * 500 / 1000 = 160.
  r->start_amplitude = int((image->width >> 1) * int64_t(e.start) / 1000);
  r->end_amplitude = int((image->width >> 1) * int64_t(e.end) / 1000);
  r->period = period_of(request->name);
  r->phase_rows = image->height;
  r->phase = static_cast<int*>(mem_alloc(size_t(image->height) * sizeof(int)));
  if (!r->phase || !effect_eased_table(&e, r->end_amplitude - r->start_amplitude)) {
    mem_free(r->phase);
    mem_free(r);
    return nullptr;
  }
  effect_wave_phase(r->phase, r->phase_rows, r->period);
  r->active = 1;
  r->amplitude = r->start_amplitude;
  effect_set_name(object, request->name);
  // No draw hook is set: the wave works only by editing the span table's row extents in each step.
  object->on_effect_step = effect_wave_update;
  object->on_effect_release = effect_wave_destroy;
  return r;
}

int effect_wave_update(SceneObject* object) {
  WaveRecord* r = record_of(object);
  Sprite* sprite = object ? object->sprite : nullptr;
  if (!r || !sprite || !sprite->transform) return 0;
  if (sprite->opacity == 0) return 1;
  EasedState& e = r->head.eased;
  if (r->active && !effect_eased_running(&e)) {
    effect_wave_destroy(object, 0);
    return 1;
  }
  Transform* t = sprite->transform;
  // Reprojecting every step restores the unshifted edges, so the stored offsets below are applied
  // once to fresh rows and never accumulate.
  sprite_project(t, object->camera, SPAN_ROWS, sprite->x, sprite->y);
  dirty_rect_add_sprite(sprite);
  int result = SLOT_EFFECT_EARLY;
  // Offsets are recomputed only after more than 32 time units; the signed difference stays correct
  // across a wrap of the clock. Between recomputations the old offsets are applied again.
  if (int32_t(object->last_step_time - r->last_wave) > 32) {
    if (r->active) r->amplitude = effect_eased_value(&e, r->start_amplitude, r->end_amplitude);
    const double a = r->amplitude;
    for (int row = 0; row < SPAN_ROWS; ++row) {
      const SpanExtent& x = t->span.edge[row];
      if (x.min_x < FRAME_WIDTH && x.max_x >= 0 && x.max_x > x.min_x) {
        // The row's texture v (16.16) picks the image row, clamped into the phase table; its
        // phase, masked to 0–255, indexes the sine table, then the result is scaled by the
        // amplitude and clamped to 16 bits.
        const int v = std::clamp(t->span.start_v[row] >> 16, 0, r->phase_rows - 1);
        r->offset[row] = int16_t(std::clamp(
            int(double(g_sine_table[r->phase[v] & 255]) * a), -32768, 32767));
      } else {
        r->offset[row] = 0;
      }
    }
    // Advancing every phase by one entry moves the sine along the rows, so the wave travels.
    for (int i = 0; i < r->phase_rows; ++i) r->phase[i] += 1;
    r->last_wave = object->last_step_time;
    result = 1;
  }
  DirtyRect& d = g_dirty_rect;
  for (int row = 0; row < SPAN_ROWS; ++row) {
    SpanExtent& x = t->span.edge[row];
    if (r->offset[row] == 0 || x.max_x <= x.min_x) continue;
    x.min_x = shift(x.min_x, r->offset[row]);
    x.max_x = shift(x.max_x, r->offset[row]);
    // The dirty rectangle is widened only when it already holds an area, and only to edges that
    // lie inside the frame.
    if (!d.empty) {
      if (x.min_x < d.left && x.min_x >= 0) d.left = x.min_x;
      if (x.max_x > d.right && x.max_x <= FRAME_WIDTH) d.right = x.max_x;
    }
  }
  effect_eased_advance(&e, object);
  return result;
}

// Not replaced and with a nonzero end amplitude, the wave keeps running at that amplitude with
// easing off; otherwise the record is freed and the sprite reprojected without a camera, so its
// rows stand straight again and are redrawn.
int effect_wave_destroy(SceneObject* object, int replaced) {
  WaveRecord* r = record_of(object);
  if (!r) return effect_reset(object, replaced);
  if (!replaced && r->end_amplitude != 0) {
    r->amplitude = r->end_amplitude;
    r->active = 0;
    return 1;
  }
  mem_free(r->phase);
  r->phase = nullptr;
  effect_eased_free(&r->head.eased);
  effect_reset(object, replaced);
  if (Sprite* sprite = object->sprite) {
    if (sprite->transform)
      sprite_project(sprite->transform, nullptr, SPAN_ROWS, sprite->x, sprite->y);
    dirty_rect_add_sprite(sprite);
  }
  return 1;
}

int effect_wave_save(SceneObject* object, ByteWriter* out) {
  WaveRecord* r = record_of(object);
  // Only the eased state is written; an object without a wave record counts as success with
  // nothing to write.
  return r ? effect_eased_save(&r->head.eased, out) : 1;
}

int effect_wave_restore(SceneObject* object, ByteReader* in) {
  EasedState* e = nullptr;
  if (!effect_eased_recreate(object, in, EFFECT_KIND_WAVE, &e)) return 0;
  // A restored wave whose easing has already ended settles at once, just as a finished update
  // would.
  if (e && !effect_eased_running(e)) effect_wave_destroy(object, 0);
  return 1;
}

void* effect_spiral_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  SpiralRecord* r = mem_new<SpiralRecord>();
  if (!r) return nullptr;
  r->head.kind = EFFECT_KIND_SPIRAL;
  if (!effect_eased_begin(&r->head.eased, object, request)) {
    mem_free(r);
    return nullptr;
  }
  effect_set_name(object, request->name);
  // Spiral keeps only its eased state: its step does nothing and its release is a plain reset.
  object->on_effect_step = static_cast<ObjSlot>(effect_none);
  object->on_effect_release = effect_reset;
  return r;
}
