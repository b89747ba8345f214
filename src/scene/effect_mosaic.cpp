// Mosaic: the object's picture coarsened into square blocks whose size eases from the start
// to the end strength (a tenth of the shorter side at 1000).
#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/effect.h"
#include "scene/effect_records.h"
#include "scene/object.h"
#include "scene/request.h"

namespace {

// Null unless the object's effect is a mosaic, so update, destroy and save never read another
// effect's record as a MosaicRecord.
MosaicRecord* record_of(SceneObject* object) {
  return effect_kind(object) == EFFECT_KIND_MOSAIC ? static_cast<MosaicRecord*>(object->effect)
                                                   : nullptr;
}

}  // namespace

// Returns 0 without a Sprite or image, and 1 with no copy when the Sprite owns its image or the
// image has no owner; otherwise the Sprite gets an exact copy owned by this object.
int effect_private_image(SceneObject* object) {
  Sprite* sprite = object->sprite;
  if (!sprite || !sprite->image) return 0;
  if (sprite->owns_image || !sprite->image->owner) return 1;
  Image* copy = image_copy_exact(sprite->image);
  if (!copy) return 0;
  copy->owner = object;
  sprite->image = copy;
  sprite->owns_image = 1;
  return 1;
}

void effect_mosaic_blocks(Image* work, const Image* saved, int s) {
  // The smaller size on each side keeps reads and writes inside both images; a partial block at
  // the right or bottom edge keeps its work pixels, e.g. w = 10 and s = 4 fill columns 0 to 7
  // only.
  const int w = std::min(work->width, saved->width), h = std::min(work->height, saved->height);
  if (s <= 0) return;
  const int n = s * s;
  for (int by = 0; by + s <= h; by += s) {
    for (int bx = 0; bx + s <= w; bx += s) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int y = by; y < by + s; ++y) {
        const uint32_t* row = image_row(saved, y);
        for (int x = bx; x < bx + s; ++x) {
          const uint32_t p = row[x];
          sum[0] += p & 255;
          sum[1] += (p >> 8) & 255;
          sum[2] += (p >> 16) & 255;
          sum[3] += p >> 24;
        }
      }
      // Each byte is averaged alone and rounded down: low bytes 10, 10, 11 and 11 sum to 42, and
      // 42 / 4 gives 10.
      const uint32_t mean = (sum[0] / n) | (sum[1] / n) << 8 | (sum[2] / n) << 16 |
                            (sum[3] / n) << 24;
      for (int y = by; y < by + s; ++y) {
        uint32_t* row = image_row(work, y);
        std::fill(row + bx, row + bx + s, mean);
      }
    }
  }
}

void* effect_mosaic_create(SceneObject* object, SceneRequest* request) {
  if (!object || !request) return nullptr;
  effect_release_current(object);
  MosaicRecord* r = mem_new<MosaicRecord>();
  if (!r) return nullptr;
  r->head.kind = EFFECT_KIND_MOSAIC;
  EasedState& e = r->head.eased;
  if (!effect_eased_begin(&e, object, request) || !object->sprite->image ||
      !effect_private_image(object)) {
    mem_free(r);
    return nullptr;
  }
  Sprite* sprite = object->sprite;
  r->work = image_copy_exact(sprite->image);
  if (!r->work) {
    mem_free(r);
    return nullptr;
  }
  const int side = std::min(sprite->image->width, sprite->image->height);
  // A 300 x 200 picture with strengths 0 and 1000 gives blocks running from 0 to 20 pixels.
  r->start_block = int(side * 0.1 * e.start / 1000);
  r->end_block = int(side * 0.1 * e.end / 1000);
  // -1 matches no block size, so the first show always draws blocks.
  r->block = -1;
  if (!effect_eased_table(&e, r->end_block - r->start_block)) {
    image_release(&r->work);
    mem_free(r);
    return nullptr;
  }
  effect_set_name(object, request->name);
  // The Sprite shows work without owning it, while saved keeps the private original for destroy to
  // hand back.
  r->work->owner = object;
  r->saved = sprite->image;
  sprite->image = r->work;
  sprite->owns_image = 0;
  object->on_effect_step = effect_mosaic_update;
  object->on_effect_release = effect_mosaic_destroy;
  return r;
}

// Shows blocks of size s: 1 when the picture changed.
static int mosaic_show(SceneObject* object, MosaicRecord* r, int s) {
  // On a 100 x 40 picture, s = 40 returns early, leaving work and block as they were.
  const Image* saved = r->saved;
  if (s == 0 || s >= saved->width || s >= saved->height) return SLOT_EFFECT_EARLY;
  // Blocks are worked out again only when the size changed; the dirty rectangle is added on every
  // call.
  if (s != r->block) effect_mosaic_blocks(r->work, saved, s);
  r->block = s;
  dirty_rect_add_sprite(object->sprite);
  return 1;
}

int effect_mosaic_update(SceneObject* object) {
  MosaicRecord* r = record_of(object);
  if (!r || !object->sprite) return 0;
  EasedState& e = r->head.eased;
  // With a nonzero end size its blocks stay and destroy with replaced 0 only stops the steps; at
  // end size 0 destroy hands the saved picture back.
  if (!effect_eased_running(&e)) {
    // The mosaic that stays shows its end blocks.
    if (r->end_block != 0) mosaic_show(object, r, r->end_block);
    Sprite* sprite = object->sprite;
    effect_mosaic_destroy(object, 0);
    dirty_rect_add_sprite(sprite);
    return 1;
  }
  const int result = mosaic_show(object, r, effect_eased_value(&e, r->start_block, r->end_block));
  effect_eased_advance(&e, object);
  return result;
}

int effect_mosaic_destroy(SceneObject* object, int replaced) {
  MosaicRecord* r = record_of(object);
  if (!r) return effect_reset(object, replaced);
  if (!replaced && r->end_block != 0) {
    object->on_effect_step = static_cast<ObjSlot>(effect_none);
    return 1;
  }
  effect_eased_free(&r->head.eased);
  // If the Sprite still shows work, saved goes back to it as owned; otherwise nothing shows saved
  // and it is released.
  if (object->sprite && object->sprite->image == r->work) {
    object->sprite->image = r->saved;
    object->sprite->owns_image = 1;
  } else {
    image_release(&r->saved);
  }
  image_release(&r->work);
  return effect_reset(object, replaced);
}

int effect_mosaic_save(SceneObject* object, ByteWriter* out) {
  MosaicRecord* r = record_of(object);
  return r ? effect_eased_save(&r->head.eased, out) : 1;
}

int effect_mosaic_restore(SceneObject* object, ByteReader* in) {
  EasedState* e = nullptr;
  if (!effect_eased_recreate(object, in, EFFECT_KIND_MOSAIC, &e)) return 0;
  // One update ends a restored mosaic whose easing had already run out, as a running one would
  // end.
  if (e && !effect_eased_running(e)) effect_mosaic_update(object);
  return 1;
}
