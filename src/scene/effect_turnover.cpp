// TurnOver: the object's picture cut into 32 x 32 tiles that flip over column by column.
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

TurnOverRecord* record_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_TURNOVER
             ? static_cast<TurnOverRecord*>(object->effect)
             : nullptr;
}

void free_tiles(TurnOverRecord* r) {
  for (Sprite*& tile : r->tiles)
    if (tile) sprite_release(&tile);
  for (auto& group : r->strips) {
    for (Transform*& strip : group) {
      mem_free(strip);
      strip = nullptr;
    }
  }
}

// A tile drawn through its own span table.
SpanPiece own_piece(const Sprite* tile) {
  const SpanTable& t = tile->transform->span;
  return SpanPiece{&t, t.used_lo, t.used_hi, 0, 0};
}

// Whether b projects as a, but for whole rows: the same corners, angles, scales and texel
// columns, its texel rows all moved alike (the span table and texture rows moved with them).
bool same_shape(const Transform& a, const Transform& b) {
  if (a.corner_count != b.corner_count || a.width != b.width || a.height != b.height) return false;
  if (a.rot_x != b.rot_x || a.rot_y != b.rot_y || a.rot_z != b.rot_z) return false;
  if (a.scale_x != b.scale_x || a.scale_y != b.scale_y || a.scale_z != b.scale_z) return false;
  if (a.pivot_x != b.pivot_x || a.pivot_y != b.pivot_y) return false;
  if (std::memcmp(a.corners, b.corners, sizeof a.corners) != 0) return false;
  for (int i = 0; i < 4; ++i) {
    if (a.tex_u[i] != b.tex_u[i]) return false;
    if (a.tex_v[i] - a.tex_v[0] != b.tex_v[i] - b.tex_v[0]) return false;
  }
  return true;
}

// The geometry a strip takes from the tile it is made for (all but the span table).
void copy_shape(Transform* strip, const Transform& t) {
  strip->corner_count = t.corner_count;
  std::memcpy(strip->corners, t.corners, sizeof t.corners);
  strip->width = t.width;
  strip->height = t.height;
  std::memcpy(strip->tex_u, t.tex_u, sizeof t.tex_u);
  std::memcpy(strip->tex_v, t.tex_v, sizeof t.tex_v);
  strip->depth = t.depth;
  strip->rot_x = t.rot_x;
  strip->rot_y = t.rot_y;
  strip->rot_z = t.rot_z;
  strip->scale_x = t.scale_x;
  strip->scale_y = t.scale_y;
  strip->scale_z = t.scale_z;
  strip->pivot_x = t.pivot_x;
  strip->pivot_y = t.pivot_y;
}

// The strips of one group in one step: which were projected, and the screen row of each
// one's row 0 (SPAN_NO_STRIP: that shape is too tall, its tiles project their own).
struct GroupStrips {
  bool made[TURNOVER_STRIPS] = {};
  int top[TURNOVER_STRIPS] = {};
};

// Projects a tile at its x and y for the group's step: through a strip of the group when one
// has its shape (made for it when a slot is free), otherwise into its own table.
void project_tile(TurnOverRecord* r, int group, int index, GroupStrips* made,
                  PieceMatrices* matrices) {
  Sprite* tile = r->tiles[index];
  Transform* t = tile->transform;
  // Rows move the strip only while every corner stays within the 16-bit screen rows.
  const bool small = !r->own_tables && tile->x > -8192 && tile->x < 8192 && tile->y > -8192 &&
                     tile->y < 8192;
  for (int k = 0; small && k < TURNOVER_STRIPS; ++k) {
    Transform*& strip = r->strips[group][k];
    if (!made->made[k]) {
      if (!strip) strip = mem_new<Transform>();
      if (!strip) break;
      copy_shape(strip, *t);
      made->made[k] = true;
      made->top[k] =
          sprite_project_strip(strip, effect_piece_matrix(t, matrices), tile->x, tile->y);
    } else if (strip->pos_x != tile->x || !same_shape(*strip, *t)) {
      continue;
    }
    const int top = made->top[k];
    if (top == SPAN_NO_STRIP) break;
    const int64_t shift = int64_t(top) + tile->y - int64_t(strip->pos_y);
    const int64_t rows = strip->span.used_hi;
    if (shift < -32768 || shift + rows > 32767) break;
    const uint32_t v_offset = uint32_t(t->tex_v[0] - strip->tex_v[0]) << 16;
    r->pieces[index] = SpanPiece{&strip->span, int(shift + strip->span.used_lo),
                                 int(shift + strip->span.used_hi), int(shift), v_offset};
    // The tile's own corners as its own projection would leave them.
    t->pos_x = tile->x;
    t->pos_y = tile->y;
    for (int i = 0; i < 4; ++i) {
      t->proj_x[i] = strip->proj_x[i];
      t->proj_y[i] = int16_t(strip->proj_y[i] + shift);
    }
    return;
  }
  sprite_project_by(t, effect_piece_matrix(t, matrices), SPAN_ROWS, tile->x, tile->y);
  r->pieces[index] = own_piece(tile);
}

}  // namespace

void* effect_turnover_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  TurnOverRecord* r = mem_new<TurnOverRecord>();
  if (!r) return nullptr;
  r->head.kind = EFFECT_KIND_TURNOVER;
  EasedState& e = r->head.eased;
  if (!effect_eased_begin(&e, object, request) || !object->sprite->image) {
    mem_free(r);
    return nullptr;
  }
  Sprite* sprite = object->sprite;
  Image* image = sprite->image;
  const int width = image->width, height = image->height;
  const int tw = width / 32 + 1, th = height / 32;
  for (int i = 0; i < 1024; ++i) r->order[i] = -1;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      const int index = row * 32 + col;
      const int x = col * tw, y = row * th;
      const int w = col == 31 ? width - 31 * tw - 1 : tw;
      const int h = row == 31 ? height - 31 * th - 1 : th;
      if (w <= 0 || h <= 0) continue;
      const int corners[4][3] = {{x, y, 0}, {x + w, y, 0}, {x + w, y + h, 0}, {x, y + h, 0}};
      Sprite* tile = effect_piece(sprite_from_quad(image, corners, w, h), sprite);
      if (!tile) {
        free_tiles(r);
        mem_free(r);
        return nullptr;
      }
      r->offset_x[index] = x;
      r->offset_y[index] = y + 1;
      tile->x = sprite->x + x;
      tile->y = sprite->y + y + 1;
      transform_set_anchor("right", "middle", tile->transform, w, h);
      sprite_project(tile->transform, nullptr, SPAN_ROWS, tile->x, tile->y);
      r->tiles[index] = tile;
      r->pieces[index] = own_piece(tile);
      r->order[col * 32 + row] = index;
    }
  }
  r->start_count = int(int64_t(e.start) * 64 / 1000);
  r->end_count = int(int64_t(e.end) * 64 / 1000);
  if (!effect_eased_table(&e, r->end_count - r->start_count)) {
    free_tiles(r);
    mem_free(r);
    return nullptr;
  }
  effect_set_name(object, request->name);
  object->on_effect_draw = effect_turnover_draw;
  object->on_effect_step = effect_turnover_update;
  object->on_effect_release = effect_turnover_destroy;
  return r;
}

int effect_turnover_update(SceneObject* object) {
  TurnOverRecord* r = record_of(object);
  Sprite* sprite = object ? object->sprite : nullptr;
  if (!r || !sprite) return 0;
  EasedState& e = r->head.eased;
  uint32_t i = effect_eased_index(&e);
  if (i > uint32_t(e.frame_count)) i = uint32_t(e.frame_count);
  const double table = e.ease ? e.ease[i] : 0.0;
  const int c = effect_eased_value(&e, r->start_count, r->end_count);
  // Count n turns group n mod 32 once more. Only a tile's last projection shows, so the
  // turns before it advance the tile's numbers alone. The tiles of a group turn alike.
  PieceMatrices matrices;
  for (int group = 0; group < 32 && group < c; ++group) {
    const int turns = (c - 1 - group) / 32 + 1;
    GroupStrips strips;
    for (int k = 0; k < 32; ++k) {
      // Each tile and its Transform lie apart in memory: those a few tiles on are fetched
      // ahead, so that their reads overlap this tile's work.
      if (k + 4 < 32) {
        const int ahead = r->order[group * 32 + k + 4];
        if (ahead >= 0 && r->tiles[ahead]) __builtin_prefetch(r->tiles[ahead]);
      }
      if (k + 2 < 32) {
        const int ahead = r->order[group * 32 + k + 2];
        if (ahead >= 0 && r->tiles[ahead]) {
          const char* header = reinterpret_cast<const char*>(r->tiles[ahead]->transform);
          for (int line = 0; line < 256; line += 64) __builtin_prefetch(header + line);
        }
      }
      const int index = r->order[group * 32 + k];
      if (index < 0 || !r->tiles[index]) continue;
      Sprite* tile = r->tiles[index];
      Transform* t = tile->transform;
      for (int turn = 0; turn < turns; ++turn) {
        if (turn == turns - 1) {
          tile->x = sprite->x + r->offset_x[index];
          tile->y = sprite->y + r->offset_y[index];
          project_tile(r, group, index, &strips, &matrices);
        }
        r->offset_x[index] += 4;
        t->rot_y = std::min(t->rot_y + 4, 180);
        t->scale_x += 4;
        t->scale_y += 4;
      }
    }
  }
  effect_eased_advance(&e, object);
  if (!effect_eased_running(&e) || table < 0) effect_turnover_destroy(object, 0);
  effect_dirty_window(object);
  return 1;
}

int effect_turnover_destroy(SceneObject* object, int replaced) {
  TurnOverRecord* r = record_of(object);
  if (!r) return effect_reset(object, replaced);
  if (!replaced) {
    object->on_effect_step = static_cast<ObjSlot>(effect_none);
    return 1;
  }
  // The area the tiles covered is drawn again, so none of them stays on the screen.
  effect_dirty_window(object);
  free_tiles(r);
  effect_eased_free(&r->head.eased);
  return effect_reset(object, replaced);
}

int effect_turnover_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap*,
                         void* effect) {
  TurnOverRecord* r = static_cast<TurnOverRecord*>(effect);
  if (!sprite || !r || r->head.kind != EFFECT_KIND_TURNOVER) return 1;
  // The tiles share their image, clip and blend mode: one draws them all.
  Sprite* first = nullptr;
  for (Sprite* tile : r->tiles) {
    if (!tile) continue;
    tile->opacity = sprite->opacity;
    if (!first) first = tile;
  }
  if (first) sprite_draw_pieces(first, r->pieces, TURNOVER_TILES, mask);
  return 1;
}
