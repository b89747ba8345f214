// Rain: up to 128 falling streaks drawn with the rain ramp into a transparent layer that is
// the object's Sprite. LookupRain: one turned white bar in the middle of its layer.
#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "core/text.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/effect_particle.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "platform/clock.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

namespace {

// Rows of g_rain_ramp one streak spans; also how far above or below the layer a path point may lie
// and still be drawn.
constexpr int kRampLength = 196;

RainRecord* rain_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_RAIN ? static_cast<RainRecord*>(object->effect)
                                                 : nullptr;
}

LookupRainRecord* lookup_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_LOOKUPRAIN
             ? static_cast<LookupRainRecord*>(object->effect)
             : nullptr;
}

// A path ends at its first point with both x and y unset.
bool point_set(const Point3& p) { return !(p.x == PATH_UNSET && p.y == PATH_UNSET); }

// Rows are taken as packed, width * 4 bytes each; a missing image or pixel buffer does nothing.
void clear_layer(Image* image) {
  if (image && image->pixels)
    std::memset(image->pixels, 0, size_t(image->width) * 4 * size_t(image->height));
}

// A streak's column and rows [top, bottom); the ramp starts at its top row.
struct Streak {
  int x, top, bottom;
};

// Clears the layer and draws the streaks into it, later ones over earlier ones. The layer
// is done in bands of rows, each cleared and then drawn while it is in the cache: a clear
// of the whole layer first left every streak pixel to miss.
void draw_streaks(Image* layer, const Streak* streaks, int count) {
  if (!layer || !layer->pixels) return;
  constexpr int kBandRows = 16;
  const size_t pitch = size_t(layer->width) * 4;
  for (int band = 0; band < layer->height; band += kBandRows) {
    const int end = std::min(band + kBandRows, layer->height);
    std::memset(layer->pixels + pitch * size_t(band), 0, pitch * size_t(end - band));
    for (int i = 0; i < count; ++i) {
      const Streak& s = streaks[i];
      // Each streak is clipped to the band, its ramp indexed from its own top: top 10 and bottom
      // 40 in the band of rows 16 to 31 write those rows with ramp entries 6 to 21.
      const int top = std::max(s.top, band), bottom = std::min(s.bottom, end);
      for (int y = top; y < bottom; ++y) image_row(layer, y)[s.x] = g_rain_ramp[y - s.top];
    }
  }
}

int lookup_release(SceneObject* object, int replaced) {
  if (LookupRainRecord* r = lookup_of(object)) {
    sprite_release(&r->streak);
    image_release(&r->streak_image);
  }
  return effect_reset(object, replaced);
}

}  // namespace

void* effect_rain_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  // Rain is made only on an object without a Sprite: one that has a Sprite loses its effect and
  // gets null.
  if (object->sprite) {
    // The effect it had before goes by its own release.
    effect_release_current(object);
    effect_reset(object, 1);
    return nullptr;
  }
  effect_release_current(object);
  RainRecord* r = mem_new<RainRecord>();
  if (!r) return nullptr;
  r->kind = EFFECT_KIND_RAIN;
  const int w = request->params[0], h = request->params[1];
  Sprite* layer =
      effect_size_accepted(EFFECT_KIND_RAIN, w, h) ? effect_make_layer(object, w, h) : nullptr;
  if (!layer) {
    mem_free(r);
    effect_reset(object, 1);
    return nullptr;
  }
  r->layer = layer->image;
  double v = 0;
  int count = 128;
  // $SYSTEM_effect_rain_dencity overrides the default of 128, and the result is held to 0 through
  // RAIN_SLOTS.
  if (effect_var_number("$SYSTEM_effect_rain_dencity", &v)) count = to_int(v);
  r->count = std::clamp(count, 0, RAIN_SLOTS);
  int steps[12];
  const bool speed_set = effect_var_number("$SYSTEM_effect_rain_speed", &v);
  const int n = speed_set ? to_int(v) : 152;
  // Twelve speeds falling by 8, none below 1: the default 152 gives 152, 144 and so on down to 64.
  for (int k = 0; k < 12; ++k) {
    const int64_t step = int64_t(n) - 8 * k;
    steps[k] = step < 1 ? 1 : int(step);
  }
  const uint32_t number = effect_particle_number();
  // Every slot gets a path even past count, so a restore that raises count still finds paths; each
  // seed after the first mixes the previous start, the clock and the particle number in wrapping
  // unsigned sums.
  for (int i = 0; i < RAIN_SLOTS; ++i) {
    const uint32_t s =
        i == 0 ? 64u
               : uint32_t(i) * (uint32_t(r->start[i - 1].x) + uint32_t(r->start[i - 1].y) + 13u) +
                     clock_ms() + number + 1532u;
    const int d = effect_particle_draw(s);
    const int x = effect_mod(d, w);
    // The start lies above the layer: with d mod (h / 2) = 30 and s mod 128 = 20, y is -50.
    const int y = int(0u - (uint32_t(effect_mod(d, h >> 1)) + uint32_t(effect_mod(int32_t(s), 128))));
    r->start[i] = Point3{x, y, 0};
    effect_path_clear(r->path[i]);
    // The end column drifts up to 63 pixels left or right by the seed's low bit and is held inside
    // 0 through w.
    int e = (s & 1) ? x + d % 64 : x - d % 64;
    if (e > w) e = w;
    if (e <= 0) e = 0;
    line3d_walk(r->path[i], PATH_POINTS, x, y, 0, e, h, 0);
    r->counter[i] = 0;
    r->speed[i] = steps[d % 12];
  }
  effect_set_name(object, request->name);
  object->on_effect_draw = sprite_draw;
  object->on_effect_step = effect_rain_update;
  object->on_effect_release = effect_reset;
  return r;
}

int effect_rain_update(SceneObject* object) {
  RainRecord* r = rain_of(object);
  if (!r) return 0;
  const uint32_t t = object->last_step_time;
  // At most one step per 42 ms, compared as a signed wrapping difference so a clock wrap still
  // steps; a fully transparent Sprite is skipped.
  if (int32_t(t - r->advance_time) < 42 || (object->sprite && object->sprite->opacity == 0))
    return SLOT_EFFECT_EARLY;
  Image* layer = r->layer;
  r->advance_time = t;
  // Where each streak is drawn this step, in streak order.
  Streak streaks[RAIN_SLOTS];
  int drawn = 0;
  for (int i = 0; i < r->count && i < RAIN_SLOTS; ++i) {
    // The counter's high 16 bits index the path; an index past its end starts again at 0.
    uint32_t index = uint32_t(r->counter[i]) >> 16;
    if (index >= PATH_POINTS) index = 0;
    const Point3 p = r->path[i][index];
    // An unset point ends the loop, so no later streak is drawn or moved this step.
    if (!point_set(p)) break;
    // Only points in the layer's columns and within a ramp length of its rows are drawn: p.y = -50
    // on a 300-row layer draws rows 0 to 145.
    if (layer && p.x >= 0 && p.x < layer->width && p.y >= -kRampLength &&
        p.y <= layer->height + kRampLength) {
      const int top = std::max(p.y, 0), bottom = std::min(p.y + kRampLength, layer->height);
      if (top < bottom) streaks[drawn++] = Streak{p.x, top, bottom};
    }
    anim_time_step(&r->counter[i], &r->speed[i], r->advance_time);
    // The advanced counter is held at the last path index, and a streak whose point there is unset
    // starts its path again.
    if ((uint32_t(r->counter[i]) >> 16) > PATH_POINTS - 1) r->counter[i] = (PATH_POINTS - 1) << 16;
    if (!point_set(r->path[i][uint32_t(r->counter[i]) >> 16])) r->counter[i] = 0;
  }
  draw_streaks(layer, streaks, drawn);
  obj_mark_dirty(object);
  return 1;
}

int effect_rain_save(SceneObject* object, ByteWriter* out) {
  RainRecord* r = rain_of(object);
  if (!r) return 1;
  // Only count and every speed are written, not the paths or counters; 0 when the writer is
  // missing or has failed.
  bytes_put_i32(out, r->count);
  for (int v : r->speed) bytes_put_i32(out, v);
  return out && !out->failed;
}

int effect_rain_restore(SceneObject* object, ByteReader* in) {
  int32_t count = 0, speed[RAIN_SLOTS];
  // All values are read before the record is looked at, so the stream moves past them even without
  // a rain; negative speeds become 0.
  bool ok = bytes_get_i32(in, &count);
  for (int i = 0; ok && i < RAIN_SLOTS; ++i) ok = bytes_get_i32(in, &speed[i]);
  if (!ok) return 0;
  RainRecord* r = rain_of(object);
  if (!r) return 1;
  r->count = std::clamp(count, 0, RAIN_SLOTS);
  for (int i = 0; i < RAIN_SLOTS; ++i) r->speed[i] = std::max(speed[i], 0);
  return 1;
}

void* effect_lookuprain_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  if (object->sprite) {
    effect_release_current(object);
    effect_reset(object, 1);
    return nullptr;
  }
  effect_release_current(object);
  LookupRainRecord* r = mem_new<LookupRainRecord>();
  if (!r) return nullptr;
  r->kind = EFFECT_KIND_LOOKUPRAIN;
  const int w = request->params[0], h = request->params[1];
  // The streak's picture is a 1 x 16 white image; the layer is made only once it exists and the
  // size is accepted.
  r->streak_image = image_create(1, 16, 0xFFFFFFFFu, 128);
  Sprite* layer = r->streak_image && effect_size_accepted(EFFECT_KIND_LOOKUPRAIN, w, h)
                      ? effect_make_layer(object, w, h)
                      : nullptr;
  if (layer) r->streak = sprite_share_image(r->streak_image);
  if (!r->streak) {
    image_release(&r->streak_image);
    mem_free(r);
    effect_reset(object, 1);
    return nullptr;
  }
  r->layer = layer->image;
  // The streak sits at the layer's center with a random turn of 0 to 359, seeded from the clock
  // and the particle number.
  r->streak->x = w >> 1;
  r->streak->y = h >> 1;
  const uint32_t n = effect_particle_number();
  crt_srand(uint32_t(clock_unix_seconds()) + n * (n + 4u));
  r->streak->transform->rot_z = crt_rand() % 360;
  object->on_effect_step = effect_lookuprain_update;
  object->on_effect_release = lookup_release;
  return r;
}

int effect_lookuprain_update(SceneObject* object) {
  LookupRainRecord* r = lookup_of(object);
  if (!r) return 0;
  const uint32_t t = object->last_step_time;
  // At most one step per 32 ms; each step clears the layer and draws the streak again, and nothing
  // here changes its turn, so every step draws the same bar.
  if (int32_t(t - r->advance_time) < 32) return SLOT_EFFECT_EARLY;
  clear_layer(r->layer);
  r->advance_time = t;
  if (r->layer && r->streak) {
    sprite_project(r->streak->transform, nullptr, r->layer->height, r->streak->x, r->streak->y);
    sprite_render_to_image(r->layer->height, reinterpret_cast<uint32_t*>(r->layer->pixels),
                           r->layer->width, r->streak);
  }
  obj_mark_dirty(object);
  return 1;
}
