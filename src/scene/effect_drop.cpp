// Drop: up to 256 turned copies of an image falling along paths computed at creation,
// rendered into a transparent layer that is the object's Sprite.
#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "core/text.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/effect_particle.h"
#include "graphics/image.h"
#include "graphics/span.h"
#include "graphics/sprite.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"
#include "scene/scene.h"

namespace {

// Scale each of the four drop groups gives its drops; a drop's group is its seed's draw modulo 4,
// and that group also picks its row of kSpeeds and kWeights.
constexpr int kSizes[4] = {1000, 400, 800, 200};
// Base speeds, three choices per group; the create adds kWeights times the speed variable, so with
// speed 4, group 0, choice 1 gives 3 + to_int(0.75 * 4) = 6.
constexpr int kSpeeds[4][3] = {{4, 3, 4}, {3, 2, 3}, {1, 2, 2}, {1, 1, 2}};
constexpr double kWeights[4][3] = {{1.0, 0.75, 1.0}, {0.75, 0.5, 0.75}, {0.3, 0.5, 0.5},
                                   {0.3, 0.3, 0.5}};

// Null unless the object's record is a Drop record, so every entry point below leaves another
// effect's record alone.
DropRecord* record_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_DROP ? static_cast<DropRecord*>(object->effect)
                                                 : nullptr;
}

// The variable converted by to_int, or the fallback when effect_var_number reports it missing.
int var_int(const char* name, int fallback) {
  double v = 0;
  return effect_var_number(name, &v) ? to_int(v) : fallback;
}

// Adds in unsigned arithmetic so a sum past INT_MAX wraps instead of overflowing a signed int;
// used for the rotation angles and the path height.
uint32_t add_wrap(int a, int b) { return uint32_t(a) + uint32_t(b); }

// The drop Sprites never own the shared image (owns_image 0), so the image is released once here,
// after all of them.
void release_drops(DropRecord* r) {
  for (Sprite*& s : r->drops)
    if (s) sprite_release(&s);
  image_release(&r->image);
}

// The Sprite only borrows the image; its transform is sized from the image's nominal width and
// height.
Sprite* new_drop_sprite(Image* image) {
  Sprite* s = sprite_alloc();
  if (!s) return nullptr;
  s->image = image;
  s->owns_image = 0;
  transform_init(image->nominal_width, image->nominal_height, s->transform);
  return s;
}

// A path entry counts as a point unless both coordinates are PATH_UNSET; the update restarts a
// drop whose counter lands on such an entry.
bool point_set(const Point3& p) { return !(p.x == PATH_UNSET && p.y == PATH_UNSET); }

// Drop 0 is seeded from the count, every other drop from the one before it.
uint32_t seed_of(const DropRecord* r, int i) {
  // With 256 drops, drop 0's seed is 128.
  if (i == 0) return r->count >> 1;
  // The seed reads drop i-1's size and start, so drops must be sized and planned in index order;
  // e.g. size 400 and start (10, -5) give drop 2 the seed 2 * (400 + 10 - 5 + 1) = 812, the -5
  // wrapping through uint32_t.
  return uint32_t(i) * (uint32_t(r->size[i - 1]) + uint32_t(r->start[i - 1].x) +
                        uint32_t(r->start[i - 1].y) + 1u);
}

// Seed, start point and path of drop i (the create's steps that a restore runs again).
void plan_drop(DropRecord* r, int i) {
  const int w = r->width, h = r->height;
  const uint32_t s = seed_of(r, i);
  // The start column comes from the seed's draw reduced by effect_mod to the layer width.
  const int x = effect_mod(effect_particle_draw(s), w);
  // The draw is reduced to half the height and negated, so a drop starts at or above the layer's
  // top row.
  const int y = -effect_mod(effect_particle_draw(s), h >> 1);
  r->start[i] = Point3{x, y, 0};
  effect_path_clear(r->path[i]);
  const int image_h = r->image ? r->image->height : 0;
  // The path ends twice the image height below the layer, so a drop leaves the layer entirely; a
  // 480-row layer with a 64-row image gives H = 608.
  const int H = int(add_wrap(h, 2 * image_h));
  const int spread = effect_particle_draw(s) % 128;
  const bool odd = (s & 1) != 0;
  // The end column drifts right for an odd seed and left for an even one, by the spread.
  const int m = odd ? x + spread : x - spread;
  if (r->swing == 0) {
    // No swing: a straight line from the start to (m, H).
    line3d_walk(r->path[i], PATH_POINTS, x, y, 0, m, H, 0);
  } else {
    // With swing, the two control points sit on opposite sides of the line, at a quarter and three
    // quarters of H (152 and 456 for H = 608).
    const int c1 = odd ? x - r->swing : x + r->swing;
    const int c2 = odd ? m + r->swing : m - r->swing;
    bezier_sample(r->path[i], PATH_POINTS, x, y, c1, (H >> 1) - (H >> 2), c2,
                  (H >> 1) + (H >> 2), m, H, int(int64_t(H) - y));
  }
  // Every plan starts at the path's first point; the restore keeps its saved counter aside around
  // this call.
  r->counter[i] = 0;
}

// The rows of the layer that can hold a drop's spans: those between its projected corners,
// [*top, *bottom).
void drop_rows(const Sprite* drop, int rows, int* top, int* bottom) {
  const Transform* tr = drop->transform;
  // The span table has only SPAN_ROWS rows, so rows past it are never read.
  if (rows > SPAN_ROWS) rows = SPAN_ROWS;
  // A corner count other than 3 or 4 is read as 4.
  const int corners = (tr->corner_count >= 3 && tr->corner_count <= 4) ? tr->corner_count : 4;
  int lo = tr->proj_y[0], hi = tr->proj_y[0];
  for (int i = 1; i < corners; ++i) {
    lo = std::min<int>(lo, tr->proj_y[i]);
    hi = std::max<int>(hi, tr->proj_y[i]);
  }
  *top = std::max(lo, 0);
  *bottom = std::min(hi + 1, rows);
}

// Copies one drop's projected texels into the layer, row by row over its span table, for
// rows [top, bottom). A span whose samples all fall inside the image reads its rows
// directly, any other one texel by texel with the clamp.
void render_drop(const Sprite* drop, uint32_t* layer, int width, int top, int bottom) {
  const Image* image = drop->image;
  // A drop whose image has no rows, no pixels or no area writes nothing.
  if (!image || !image->rows || !image->pixels || image->width <= 0 || image->height <= 0)
    return;
  const SpanTable& t = drop->transform->span;
  // The image's bounds in 16.16 fixed point, the format of u and v.
  const uint64_t uw = uint64_t(image->width) << 16, vh = uint64_t(image->height) << 16;
  for (int r = top; r < bottom; ++r) {
    const SpanExtent& e = t.edge[r];
    // Skips a row whose span lies wholly left or right of the layer or is empty.
    if (e.min_x >= width || e.max_x < 0 || t.length[r] == 0) continue;
    const int64_t start = std::max<int64_t>(e.min_x, 0);
    const int64_t end = std::min<int64_t>(e.max_x, width);
    if (end <= start) continue;
    const int count = int(end - start);
    const uint32_t du = uint32_t(t.du[r]), dv = uint32_t(t.dv[r]);
    // The start coordinates are advanced past the pixels clipped off the left, in wrapping
    // unsigned arithmetic; min_x = -3 clipped to 0 adds 3 * du.
    uint32_t u = uint32_t(t.start_u[r]) + du * uint32_t(start - e.min_x);
    uint32_t v = uint32_t(t.start_v[r]) + dv * uint32_t(start - e.min_x);
    uint32_t* out = layer + int64_t(r) * width + start;
    // The last sample is computed in 64 bits with the step read as signed, so a span stepping
    // backwards is checked at both ends.
    const int64_t u_last = int64_t(u) + int64_t(int32_t(du)) * (count - 1);
    const int64_t v_last = int64_t(v) + int64_t(int32_t(dv)) * (count - 1);
    // The coordinates change linearly along the span, so when its first and last samples are
    // inside the image every sample between them is too, and the rows can be read without
    // clamping.
    if (u < uw && v < vh && u_last >= 0 && uint64_t(u_last) < uw && v_last >= 0 &&
        uint64_t(v_last) < vh) {
      // With dv 0 the whole span samples one image row, fetched once.
      if (dv == 0) {
        const uint32_t* src = reinterpret_cast<const uint32_t*>(image->rows[v >> 16]);
        // A step of exactly one texel in 16.16.
        if (du == 0x10000) {
          // One texel per pixel: the row's texels as they lie.
          std::memcpy(out, src + (u >> 16), size_t(count) * 4);
          continue;
        }
        for (int i = 0; i < count; ++i, u += du) out[i] = src[u >> 16];
      } else {
        for (int i = 0; i < count; ++i, u += du, v += dv)
          out[i] = reinterpret_cast<const uint32_t*>(image->rows[v >> 16])[u >> 16];
      }
    } else {
      // Any span reaching outside the image reads each texel through span_texel_clamped.
      for (int i = 0; i < count; ++i, u += du, v += dv)
        out[i] = span_texel_clamped(image, v >> 16, u >> 16);
    }
  }
}

// Releases the drops and image, frees the record and resets the object; the previous effect is
// already released, so a failed create leaves the object with no effect.
void fail(SceneObject* object, DropRecord* r) {
  release_drops(r);
  mem_free(r);
  effect_reset(object, 1);
}

}  // namespace

void* effect_drop_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  // The current effect is released before anything is made.
  effect_release_current(object);
  DropRecord* r = mem_new<DropRecord>();
  if (!r) return nullptr;
  r->kind = EFFECT_KIND_DROP;
  r->width = request->params[0];
  r->height = request->params[1];
  char name[260] = {};
  // The image comes from the script variable when it is set and non-empty; its name is kept only
  // when the load succeeds.
  if (effect_var_text("$SYSTEM_effect_drop_image", name, sizeof name) && name[0]) {
    r->image = image_load(name);
    if (r->image) std::memcpy(r->image_name, name, sizeof name);
  }
  // Without a loaded image a 64 by 64 image is made and image_name stays empty, so a save writes
  // no name and a restore keeps this image.
  if (!r->image) r->image = image_create(64, 64, 0, 0);
  // The size is checked after the image exists, so fail releases it as well.
  if (!r->image || !effect_size_accepted(EFFECT_KIND_DROP, r->width, r->height)) {
    fail(object, r);
    return nullptr;
  }
  const uint32_t density = uint32_t(var_int("$SYSTEM_effect_drop_dencity", 256));
  // The count is capped at 256; a negative density turns into a large unsigned value and so also
  // gives 256.
  r->count = density >= 256 ? 256 : density;
  const int speed = var_int("$SYSTEM_effect_drop_speed", 0);
  r->swing = var_int("$SYSTEM_effect_drop_swing", 0);
  const uint32_t rot[3] = {uint32_t(var_int("$SYSTEM_effect_drop_rotate_x", 0)),
                           uint32_t(var_int("$SYSTEM_effect_drop_rotate_y", 0)),
                           uint32_t(var_int("$SYSTEM_effect_drop_rotate_z", 0))};
  int speeds[4][3];
  // speeds[g][k] = kSpeeds[g][k] + to_int(kWeights[g][k] * speed), e.g. 6 for group 0, choice 1
  // with speed 4.
  for (int g = 0; g < 4; ++g)
    for (int k = 0; k < 3; ++k) speeds[g][k] = kSpeeds[g][k] + to_int(kWeights[g][k] * speed);
  // Every slot gets a Sprite and a path, not only the first count.
  for (int i = 0; i < DROP_SLOTS; ++i) {
    r->drops[i] = new_drop_sprite(r->image);
    if (!r->drops[i]) {
      fail(object, r);
      return nullptr;
    }
    const uint32_t s = seed_of(r, i);
    const int group = effect_particle_draw(s) % 4;
    // The size is set before plan_drop, because the next drop's seed reads this drop's size and
    // start.
    r->size[i] = kSizes[group];
    int* steps[3] = {r->rotate_x, r->rotate_y, r->rotate_z};
    // A rotation variable r gives drop i a step of i % r + 1 per moved frame (r = 5, drop 7: 3); 0
    // means no spin.
    for (int a = 0; a < 3; ++a) steps[a][i] = rot[a] ? int(uint32_t(i) % rot[a] + 1) : 0;
    plan_drop(r, i);
    // A negative speed is clamped to 0, leaving the drop where it is.
    r->speed[i] = std::max(speeds[group][effect_particle_draw(s) % 3], 0);
  }
  // The layer of width by height becomes the object's Sprite; a failure undoes everything.
  if (!effect_make_layer(object, r->width, r->height)) {
    fail(object, r);
    return nullptr;
  }
  // The name and the slots are set only once every step has succeeded.
  effect_set_name(object, request->name);
  object->on_effect_draw = sprite_draw;
  object->on_effect_step = effect_drop_update;
  object->on_effect_release = effect_drop_destroy;
  return r;
}

int effect_drop_update(SceneObject* object) {
  DropRecord* r = record_of(object);
  Sprite* layer = object ? object->sprite : nullptr;
  if (!r) return 0;
  const uint32_t t = object->last_step_time;
  // Works at most once per 42 ms of step time; the signed difference keeps this right when the
  // clock wraps. A layer with opacity 0 is not worked either.
  if (int32_t(t - r->advance_time) < 42 || (layer && layer->opacity == 0))
    return SLOT_EFFECT_EARLY;
  r->advance_time = t;
  // Stays SLOT_EFFECT_EARLY unless at least one drop moved or changed scale.
  int result = SLOT_EFFECT_EARLY;
  const int rows = layer && layer->image ? layer->image->height : 0;
  for (uint32_t i = 0; i < r->count && i < DROP_SLOTS; ++i) {
    Sprite* drop = r->drops[i];
    if (!drop) continue;
    // The counter's upper 16 bits index the path; an index outside it is read as 0.
    uint32_t index = uint32_t(r->counter[i]) >> 16;
    if (index >= PATH_POINTS) index = 0;
    const Point3 p = r->path[i][index];
    Transform* tr = drop->transform;
    // A drop is reprojected, and its rotation advanced, only when its point or scale differs from
    // the last projection.
    if (p.x != drop->x || p.y != drop->y || r->size[i] != tr->scale_x ||
        r->size[i] != tr->scale_y) {
      drop->x = p.x;
      drop->y = p.y;
      tr->scale_x = tr->scale_y = r->size[i];
      tr->rot_x = int(add_wrap(tr->rot_x, r->rotate_x[i]));
      tr->rot_y = int(add_wrap(tr->rot_y, r->rotate_y[i]));
      tr->rot_z = int(add_wrap(tr->rot_z, r->rotate_z[i]));
      sprite_project(tr, nullptr, rows, p.x, p.y);
      result = 1;
    }
    anim_time_step(&r->counter[i], &r->speed[i], r->advance_time);
    index = uint32_t(r->counter[i]) >> 16;
    // A counter past the path's end or on an unset point wraps to 0, so the drop falls again from
    // its start.
    if (index >= PATH_POINTS || !point_set(r->path[i][index])) r->counter[i] = 0;
  }
  if (layer && layer->image && layer->image->pixels) {
    // The layer is cleared and drawn in bands of rows, each while it is in the cache (a
    // clear of the whole layer first left every drop's writes to miss); within a band the
    // drops go in their order, later ones over earlier ones.
    Image* image = layer->image;
    uint32_t* pixels = reinterpret_cast<uint32_t*>(image->pixels);
    // Each drop's rows are found once, before the bands.
    int top[DROP_SLOTS], bottom[DROP_SLOTS];
    const uint32_t count = std::min<uint32_t>(r->count, DROP_SLOTS);
    for (uint32_t i = 0; i < count; ++i) {
      top[i] = bottom[i] = 0;
      if (r->drops[i]) drop_rows(r->drops[i], image->height, &top[i], &bottom[i]);
    }
    constexpr int kBandRows = 16;
    const size_t pitch = size_t(image->width) * 4;
    // Each band of 16 rows is cleared and then drawn; a drop on rows [10, 40) is drawn as [10,
    // 16), [16, 32) and [32, 40).
    for (int band = 0; band < image->height; band += kBandRows) {
      const int end = std::min(band + kBandRows, image->height);
      std::memset(image->pixels + pitch * size_t(band), 0, pitch * size_t(end - band));
      for (uint32_t i = 0; i < count; ++i) {
        const int lo = std::max(top[i], band), hi = std::min(bottom[i], end);
        if (lo < hi) render_drop(r->drops[i], pixels, image->width, lo, hi);
      }
    }
    // The layer's area is marked for redraw after each worked step.
    dirty_rect_add_sprite(layer);
  }
  return result;
}

int effect_drop_destroy(SceneObject* object, int replaced) {
  // Releases the drops and image; effect_reset then frees the record itself.
  if (DropRecord* r = record_of(object)) release_drops(r);
  return effect_reset(object, replaced);
}

int effect_drop_save(SceneObject* object, ByteWriter* out) {
  DropRecord* r = record_of(object);
  // No Drop record: nothing is written and the save succeeds.
  if (!r) return 1;
  bytes_put_u32(out, r->count);
  bytes_put_i32(out, r->swing);
  for (int v : r->speed) bytes_put_i32(out, v);
  for (int v : r->counter) bytes_put_i32(out, v);
  // Per drop the three rotation steps are written together, the order the restore reads them in.
  for (int i = 0; i < DROP_SLOTS; ++i) {
    bytes_put_i32(out, r->rotate_x[i]);
    bytes_put_i32(out, r->rotate_y[i]);
    bytes_put_i32(out, r->rotate_z[i]);
  }
  bytes_put(out, r->image_name, strnlen(r->image_name, sizeof r->image_name));
  // The zero word after the name must stay in step with the restore's bytes_get_text followed by
  // bytes_skip(in, 3).
  bytes_put_u32(out, 0);
  // 0 for a null or failed writer.
  return out && !out->failed;
}

int effect_drop_restore(SceneObject* object, ByteReader* in) {
  // The whole block is read first: a block cut short changes nothing.
  struct Block {
    uint32_t count;
    int32_t swing;
    int32_t speed[DROP_SLOTS], counter[DROP_SLOTS], rotate[DROP_SLOTS][3];
    char name[260];
  };
  Block* b = mem_new<Block>();
  if (!b) return 0;
  // Read in the save's order; a short block stops the reading at its first failure.
  bool ok = bytes_get_u32(in, &b->count) && bytes_get_i32(in, &b->swing);
  for (int i = 0; ok && i < DROP_SLOTS; ++i) ok = bytes_get_i32(in, &b->speed[i]);
  for (int i = 0; ok && i < DROP_SLOTS; ++i) ok = bytes_get_i32(in, &b->counter[i]);
  for (int i = 0; ok && i < DROP_SLOTS; ++i)
    for (int a = 0; ok && a < 3; ++a) ok = bytes_get_i32(in, &b->rotate[i][a]);
  ok = ok && bytes_get_text(in, b->name, sizeof b->name) && bytes_skip(in, 3);
  DropRecord* r = record_of(object);
  // A complete block with no Drop record still returns 1; a short block returns 0 and changes
  // nothing.
  if (!ok || !r) {
    mem_free(b);
    return ok ? 1 : 0;
  }
  // The count is capped at DROP_SLOTS, as the create caps it at 256.
  r->count = b->count >= DROP_SLOTS ? DROP_SLOTS : b->count;
  r->swing = b->swing;
  for (int i = 0; i < DROP_SLOTS; ++i) {
    r->speed[i] = std::max(b->speed[i], 0);
    r->counter[i] = b->counter[i];
    r->rotate_x[i] = b->rotate[i][0];
    r->rotate_y[i] = b->rotate[i][1];
    r->rotate_z[i] = b->rotate[i][2];
  }
  std::memcpy(r->image_name, b->name, sizeof r->image_name);
  mem_free(b);
  // A named image is loaded again and replaces the current image and Sprites, but only the first
  // count slots get new Sprites; without a name, or when the load fails, the current image and
  // drops stay.
  if (Image* image = r->image_name[0] ? image_load(r->image_name) : nullptr) {
    release_drops(r);
    r->image = image;
    for (uint32_t i = 0; i < r->count; ++i) r->drops[i] = new_drop_sprite(image);
  }
  // Paths are planned again in index order, since each seed reads the drop before it; a saved
  // counter is kept only when it still points at a set point of the new path.
  for (uint32_t i = 0; i < r->count; ++i) {
    const int counter = r->counter[i];
    plan_drop(r, int(i));
    const uint32_t index = uint32_t(counter) >> 16;
    r->counter[i] = index < PATH_POINTS && point_set(r->path[i][index]) ? counter : 0;
  }
  return 1;
}
