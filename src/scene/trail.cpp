// The afterimage trail: copies of an object's Sprite that replay its move, rotate and zoom
// tweens a few frames late and converge onto it once the tween has ended. Each copy keeps
// its own Transform; drawing and projecting swap the Sprite's Transform pointer to the copy's
// and back, so no Transform is ever copied whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/mem.h"
#include "core/text.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/stencil.h"
#include "platform/clock.h"
#include "scene/object.h"
#include "scene/tween.h"

namespace {

enum TrailKind { KIND_MOVE = 0, KIND_ROTATE = 1, KIND_ZOOM = 2 };

int kind_of(int (*step)(SceneObject*)) {
  if (step == tween_step_move) return KIND_MOVE;
  if (step == tween_step_rotate) return KIND_ROTATE;
  if (step == tween_step_zoom) return KIND_ZOOM;
  return -1;
}

// The geometry of a Transform: everything before its span table, which projection rebuilds.
constexpr size_t kGeometryBytes = offsetof(Transform, span);

double ms_per_frame() {
  double ms = display_frame_period();
  return ms > 0 ? ms : 16.0;
}

// As the tweens ease: a value that does not move has a table of zeros, which is not read.
int eased(int start, int target, const double* table, int index) {
  if (start == target) return start;
  int k = trunc_to_int(table[index]);
  return target > start ? int(uint32_t(start) + uint32_t(k)) : int(uint32_t(start) - uint32_t(k));
}

double eased_double(int start, int target, const double* table, int index) {
  if (start == target) return start;
  return target > start ? start + table[index] : start - table[index];
}

int64_t span_of(int start, int target) { return std::llabs(int64_t(target) - int64_t(start)); }

// The tween's step count and current frame index for the kind; false when the tween has no
// tables to read.
bool tween_position(const SceneObject* o, int kind, int* steps, int* index) {
  switch (kind) {
    case KIND_MOVE:
      if (!o->move.table || !o->move.path || o->move.path_count < 1) return false;
      *steps = o->move.steps;
      *index = int(std::min<uint32_t>(o->move.frame >> 16, uint32_t(INT32_MAX)));
      return true;
    case KIND_ROTATE:
      if (!o->rotate.table[0] || !o->rotate.table[1] || !o->rotate.table[2]) return false;
      *steps = o->rotate.steps;
      *index = int(std::min<uint32_t>(o->rotate.frame >> 16, uint32_t(INT32_MAX)));
      return true;
    case KIND_ZOOM:
      if (!o->zoom.table_h || !o->zoom.table_v) return false;
      *steps = o->zoom.steps;
      *index = int(std::min<uint32_t>(o->zoom.frame >> 16, uint32_t(INT32_MAX)));
      return true;
  }
  return false;
}

// Puts the tween's value at `index` (0..steps) into copy i; true when the copy changed.
bool place_copy(SceneObject* o, int kind, int i, int index) {
  Trail& t = o->trail;
  Transform& c = t.copies[i];
  bool changed = false;
  switch (kind) {
    case KIND_MOVE: {
      const MoveTween& m = o->move;
      int k = std::clamp(trunc_to_int(m.table[index]), 0, m.path_count - 1);
      const Point3& p = m.path[k];
      changed = t.copy_x[i] != p.x || t.copy_y[i] != p.y;
      t.copy_x[i] = p.x;
      t.copy_y[i] = p.y;
      break;
    }
    case KIND_ROTATE: {
      const RotateTween& r = o->rotate;
      double* doubles[3] = {&c.angle_x, &c.angle_y, &c.angle_z};
      int* ints[3] = {&c.rot_x, &c.rot_y, &c.rot_z};
      for (int a = 0; a < 3; a++) {
        double value = eased_double(r.start[a], r.target[a], r.table[a], index);
        int whole = trunc_to_int(value);
        if (*doubles[a] != value || *ints[a] != whole) changed = true;
        *doubles[a] = value;
        *ints[a] = whole;
      }
      break;
    }
    case KIND_ZOOM: {
      const ZoomTween& z = o->zoom;
      int h = eased(z.start_h, z.target_h, z.table_h, index);
      // Both scales moving as far share one table's values.
      const bool same = span_of(z.start_h, z.target_h) == span_of(z.start_v, z.target_v);
      int v = eased(z.start_v, z.target_v, same ? z.table_h : z.table_v, index);
      changed = c.scale_x != h || c.scale_y != v;
      c.scale_x = h;
      c.scale_y = v;
      break;
    }
  }
  return changed;
}

// The first value of the tween: the path's first point, the start angles or scales.
bool place_first(SceneObject* o, int kind, int i) {
  if (kind != KIND_MOVE) return place_copy(o, kind, i, 0);
  Trail& t = o->trail;
  const Point3& p = o->move.path[0];
  bool changed = t.copy_x[i] != p.x || t.copy_y[i] != p.y;
  t.copy_x[i] = p.x;
  t.copy_y[i] = p.y;
  return changed;
}

void mark_copies(SceneObject* o) {
  Sprite* s = o->sprite;
  Transform* own = s->transform;
  for (int i = 0; i < o->trail.count; i++) {
    s->transform = &o->trail.copies[i];
    dirty_rect_add_sprite(s);
  }
  s->transform = own;
}

void project_copies(SceneObject* o) {
  Sprite* s = o->sprite;
  Trail& t = o->trail;
  Transform* own = s->transform;
  for (int i = 0; i < t.count; i++) {
    s->transform = &t.copies[i];
    dirty_rect_add_sprite(s);
    sprite_project(s->transform, o->camera, SPAN_ROWS, t.copy_x[i], t.copy_y[i]);
    dirty_rect_add_sprite(s);
  }
  s->transform = own;
}

// The frame rows drawn at a time when the copies go band by band.
constexpr int kBandRows = 32;

// Draws the copies (from the last to the first) band by band of the frame's rows: the
// plain draws clip each pixel row on its own, so every pixel still sees the same copies in
// the same order, while the band stays in the cache for all the copies that cross it.
// The dirty rectangle, which those draws clip to, is narrowed to each band and restored.
void draw_in_bands(SceneObject* o, EffectDrawSlot draw, uint8_t* const* mask,
                   const TransitionMap* transition, const DirtyRect& whole) {
  Sprite* s = o->sprite;
  Trail& t = o->trail;
  // The rows each copy's spans may take: within its projected corners.
  int top[TRAIL_SLOTS], bottom[TRAIL_SLOTS];
  for (int i = 0; i < t.count; i++) {
    const Transform& c = t.copies[i];
    top[i] = std::min({c.proj_y[0], c.proj_y[1], c.proj_y[2], c.proj_y[3]});
    bottom[i] = std::max({c.proj_y[0], c.proj_y[1], c.proj_y[2], c.proj_y[3]});
  }
  // Rows [first_row, end_row) of the frame; the bands are dirty rectangles of their own,
  // their bottoms exclusive as every dirty rectangle's.
  const int first_row = std::max(whole.top, 0);
  const int end_row = std::min(whole.bottom, SPAN_ROWS);
  for (int band = first_row; band < end_row; band += kBandRows) {
    const int band_end = std::min(band + kBandRows, end_row);
    // The first and last bands reach the rectangle's own edges, whatever lies past the frame.
    const int bottom_edge = band_end == end_row ? whole.bottom : band_end;
    g_dirty_rect = DirtyRect{whole.left, band == first_row ? whole.top : band, whole.right,
                             bottom_edge, 0};
    for (int i = t.count - 1; i >= 0; i--) {
      if (bottom[i] < band || top[i] >= band_end) continue;
      s->transform = &t.copies[i];
      draw(s, mask, transition, o->effect);
    }
  }
  g_dirty_rect = whole;
}

bool usable(const SceneObject* o) {
  const Trail& t = o->trail;
  return t.enabled && t.copies && o->sprite && o->sprite->transform && t.count >= 1 &&
         t.count <= TRAIL_MAX_COPIES;
}

}  // namespace

int trail_start(Trail* trail, Sprite* sprite, int count, int opacity, int interval, int order) {
  if (!trail || !sprite || !sprite->transform) return 0;
  if (count < 1 || count > TRAIL_MAX_COPIES || interval < 0 || opacity < 1 || opacity > 1000)
    return 0;
  Transform* copies = static_cast<Transform*>(mem_alloc(sizeof(Transform) * TRAIL_SLOTS));
  if (!copies) return 0;
  mem_free(trail->copies);
  trail->copies = copies;
  trail->order = order;
  trail->count = count;
  trail->opacity = opacity;
  trail->interval = interval;
  const uint32_t now = clock_ms();
  for (int k = 0; k < 3; k++) {
    trail->delays[k] = interval;
    trail->clocks[k] = now;
  }
  std::memset(trail->flags, 0, sizeof(trail->flags));
  for (int i = 0; i < TRAIL_SLOTS; i++) {
    trail->copy_x[i] = sprite->x;
    trail->copy_y[i] = sprite->y;
    std::memcpy(&copies[i], sprite->transform, kGeometryBytes);
  }
  trail->enabled = 1;
  return 1;
}

int trail_update(SceneObject* o, int (*step)(SceneObject*)) {
  const int kind = kind_of(step);
  if (!o || kind < 0 || !usable(o)) return 0;
  Trail& t = o->trail;
  int steps = 0, index = 0;
  if (!tween_position(o, kind, &steps, &index) || steps < 1) return 0;
  const uint32_t now = clock_ms();
  const double lag_unit = double(t.delays[kind]) * display_speed_factor() / ms_per_frame();
  const bool was_set = t.flags[kind] != 0;
  t.flags[kind] = 1;
  const bool ended = index >= steps;
  bool changed = false;
  for (int i = 0; i < t.count; i++) {
    const int lag = trunc_to_int(double(i + 1) * lag_unit);
    int64_t at = int64_t(ended ? steps : index) - lag;
    if (!ended && at < 0) continue;
    at = std::clamp<int64_t>(at, 0, steps);
    if (place_copy(o, kind, i, int(at))) changed = true;
  }
  bool project = changed;
  if (!ended) {
    if (!changed && !was_set) {
      for (int i = 0; i < t.count; i++)
        if (place_first(o, kind, i)) changed = true;
      project = true;
    }
  } else {
    const int64_t shrunk = int64_t(t.delays[kind]) - int64_t(uint32_t(now - t.clocks[kind]));
    t.delays[kind] = int(std::max<int64_t>(shrunk, 0));
    if (!changed) {
      mark_copies(o);
      t.flags[kind] = 0;
    }
  }
  t.clocks[kind] = now;
  if (project) project_copies(o);
  return changed ? 1 : 0;
}

void trail_reset(SceneObject* o, int (*step)(SceneObject*)) {
  const int kind = kind_of(step);
  if (!o || kind < 0) return;
  Trail& t = o->trail;
  t.flags[kind] = 0;
  t.delays[kind] = t.interval;
  const Sprite* s = o->sprite;
  if (!s || !s->transform) return;
  const Transform& own = *s->transform;
  for (int i = 0; i < TRAIL_SLOTS; i++) {
    if (kind == KIND_MOVE) {
      t.copy_x[i] = s->x;
      t.copy_y[i] = s->y;
      continue;
    }
    if (!t.copies) continue;
    Transform& c = t.copies[i];
    if (kind == KIND_ROTATE) {
      c.rot_x = own.rot_x, c.rot_y = own.rot_y, c.rot_z = own.rot_z;
      c.angle_x = own.angle_x, c.angle_y = own.angle_y, c.angle_z = own.angle_z;
    } else {
      c.scale_x = own.scale_x, c.scale_y = own.scale_y, c.scale_z = own.scale_z;
    }
  }
}

int trail_draw(SceneObject* o) {
  if (!o || !usable(o)) return 0;
  Trail& t = o->trail;
  if (!t.flags[0] && !t.flags[1] && !t.flags[2]) return 0;
  Sprite* s = o->sprite;
  const uint8_t opacity = s->opacity;
  Transform* own = s->transform;
  // In double, as the per-mille factor has always been applied: 36 at 750 gives 26.
  const int scaled = trunc_to_int(double(opacity) / 1000.0 * double(t.opacity));
  s->opacity = uint8_t(std::clamp(scaled, 0, 255));
  const EffectDrawSlot plain = sprite_draw, masked = sprite_draw_masked;
  const EffectDrawSlot draw = o->on_effect_draw ? o->on_effect_draw : plain;
  uint8_t* const* mask = o->proxy ? o->proxy->rows : nullptr;
  const TransitionMap* transition = tween_transition_map(o);
  // Smooth copies stay whole: a large one pays for a second worker, which a band does not.
  const DirtyRect whole = g_dirty_rect;
  if ((draw == plain || draw == masked) && !whole.empty &&
      !(s->blend_mode & BLEND_SMOOTH)) {
    draw_in_bands(o, draw, mask, transition, whole);
  } else {
    for (int i = t.count - 1; i >= 0; i--) {
      s->transform = &t.copies[i];
      draw(s, mask, transition, o->effect);
    }
  }
  s->transform = own;
  s->opacity = opacity;
  return 1;
}
