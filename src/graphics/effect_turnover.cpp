// TurnOver: the object's picture cut into 32 x 32 tiles that flip over column by column.
#include <algorithm>

#include "core/mem.h"
#include "graphics/blend.h"
#include "graphics/display.h"
#include "graphics/effect.h"
#include "graphics/effect_records.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/object.h"
#include "scene/request.h"

namespace {

// Returns the record only when the object's current effect is a TurnOver, so the callbacks below
// leave another effect's record alone.
TurnOverRecord* record_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_TURNOVER
             ? static_cast<TurnOverRecord*>(object->effect)
             : nullptr;
}

// Releases each tile still held and skips empty slots, so a grid left half built by a failed
// create can be freed too.
void free_tiles(TurnOverRecord* r) {
  for (Sprite*& tile : r->tiles)
    if (tile) sprite_release(&tile);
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
  // tw rounds the column width up and th rounds the row height down; column and row 31 take what
  // is left, less one pixel. For a height of 480, th is 15 and row 31 gets 480 - 465 - 1 = 14
  // rows. A height below 32 gives th = 0, so only row 31 is kept.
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
      // Each tile sits one row below its cut, both in the saved offset and in its first position.
      r->offset_y[index] = y + 1;
      tile->x = sprite->x + x;
      tile->y = sprite->y + y + 1;
      transform_set_anchor("right", "middle", tile->transform, w, h);
      sprite_project(tile->transform, nullptr, SPAN_ROWS, tile->x, tile->y);
      r->tiles[index] = tile;
      // order lists the tiles column by column, so group g in the update is column g, taken row by
      // row.
      r->order[col * 32 + row] = index;
    }
  }
  // The eased start and end become counts at 64 per 1000 units: 500 becomes 32.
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
    // With c = 40, columns 0 to 7 get (39 - g) / 32 + 1 = 2 turns and columns 8 to 31 get 1.
    const int turns = (c - 1 - group) / 32 + 1;
    for (int k = 0; k < 32; ++k) {
      const int index = r->order[group * 32 + k];
      if (index < 0 || !r->tiles[index]) continue;
      Sprite* tile = r->tiles[index];
      Transform* t = tile->transform;
      for (int turn = 0; turn < turns; ++turn) {
        if (turn == turns - 1) {
          tile->x = sprite->x + r->offset_x[index];
          tile->y = sprite->y + r->offset_y[index];
          effect_piece_project(tile, &matrices, tile->x, tile->y);
        }
        // Each turn adds 4 to the offset and scales and to rot_y, capped at 180. These values stay
        // in the record, so the next update starts from them.
        r->offset_x[index] += 4;
        t->rot_y = std::min(t->rot_y + 4, 180);
        t->scale_x += 4;
        t->scale_y += 4;
      }
    }
  }
  effect_eased_advance(&e, object);
  // A negative ease entry also ends the run. Destroying with replaced 0 only stops the stepping,
  // and the tiles keep drawing.
  if (!effect_eased_running(&e) || table < 0) effect_turnover_destroy(object, 0);
  effect_dirty_window(object);
  return 1;
}

int effect_turnover_destroy(SceneObject* object, int replaced) {
  TurnOverRecord* r = record_of(object);
  if (!r) return effect_reset(object, replaced);
  // When not replaced, only the step slot is cleared; the record and tiles live on for the draw
  // callback.
  if (!replaced) {
    object->on_effect_step = static_cast<ObjSlot>(effect_none);
    return 1;
  }
  free_tiles(r);
  effect_eased_free(&r->head.eased);
  return effect_reset(object, replaced);
}

int effect_turnover_draw(Sprite* sprite, uint8_t* const* mask, const TransitionMap*,
                         void* effect) {
  TurnOverRecord* r = static_cast<TurnOverRecord*>(effect);
  if (!sprite || !r || r->head.kind != EFFECT_KIND_TURNOVER) return 1;
  for (Sprite* tile : r->tiles) {
    if (!tile) continue;
    // Each tile takes the object's current opacity before it is drawn under the mask.
    tile->opacity = sprite->opacity;
    sprite_draw_projected(tile, mask);
  }
  return 1;
}
